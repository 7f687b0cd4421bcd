// The dialog on a real X server (run under Xvfb with QT_QPA_PLATFORM=xcb):
// a screenshot shows its texts, and the titles of X windows are found.
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "editwindow/WardleEditWindowDlg.h"
#include "platform/Window.h"
#include "tests/editwindow/EditWindowTestSupport.h"

namespace {

bool onX11() { return QGuiApplication::platformName() == "xcb"; }

// Handles window-system events until `pred` holds (or the timeout passes).
bool processUntil(const std::function<bool()>& pred) {
  return vendrel::test::waitUntil([&] {
    QApplication::processEvents();
    return pred();
  });
}

// Pixels of `image` inside `rect` that are much darker than the background.
int darkPixels(const QImage& image, const QRect& rect) {
  int dark = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (qGray(image.pixel(x, y)) < 100) ++dark;
  return dark;
}

// Opens the dialog on a Chinese file name and runs its first step by hand
// (its own timer stopped, so the test decides when it moves on).
void startDialog(CWardleEditWindowDlg& dialog) {
  EditTaskParams params;
  params.fileId = 1;
  params.ownerId = 2;
  params.parentId = 3;
  params.fileName = L"季度报告.docx";
  dialog.SetTaskParams(params);
  dialog.OnInitDialog();
  dialog.timer().stop();
  dialog.OnEditTimer();
}

}  // namespace

TEST(XvfbTest, ScreenshotShowsTheStatusTextAndProgress) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (the Xvfb run)";
  vendrel::test::TestDrives drives("C", false);
  vendrel::test::ScopedEnv programEnv("VENDREL_PROGRAM_DIR", edittest::makeProgramDir(drives));
  platform::ManualClock clock(edittest::kTestFileTime);
  edittest::ClockPump pump(clock);
  edittest::FakeProxy proxy;
  proxy.handler().scriptDownload({{2, 5, 0}}, "");

  CWardleEditWindowDlg dialog;
  startDialog(dialog);
  dialog.timer().stop();
  ASSERT_EQ(dialog.progress(), 40);
  ASSERT_TRUE(processUntil([&] { return dialog.isVisible() && dialog.windowHandle()->isExposed(); }));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();

  QScreen* screen = QGuiApplication::primaryScreen();
  const QImage shot = screen->grabWindow(0).toImage();
  ASSERT_FALSE(shot.isNull());
  EXPECT_TRUE(shot.save(VENDREL_TEST_SCREENSHOT));
  const QRect window = dialog.frameGeometry();
  EXPECT_EQ(window.bottomRight(), screen->availableGeometry().bottomRight());

  // The status text is drawn: dark pixels where the label lies, none in the
  // empty band above it.
  QLabel* status = dialog.findChild<QLabel*>("status");
  ASSERT_NE(status, nullptr);
  const QRect label(status->mapToGlobal(QPoint(0, 0)), status->size());
  EXPECT_GT(darkPixels(shot, label), 40);
  EXPECT_EQ(darkPixels(shot, QRect(dialog.mapToGlobal(QPoint(0, 0)), QSize(dialog.width(), 8))), 0);
  dialog.close();
}

// A failed download request under a real X server: Retry and Cancel drawn,
// the bar busy; Cancel's question with its buttons in the dialog's language.
// Both screens are saved beside the first screenshot.
TEST(XvfbTest, AFailureShowsTheButtonsABusyBarAndTheQuestionInTheDialogsLanguage) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (the Xvfb run)";
  vendrel::test::TestDrives drives("C", false);
  vendrel::test::ScopedEnv programEnv("VENDREL_PROGRAM_DIR", edittest::makeProgramDir(drives));
  platform::ManualClock clock(edittest::kTestFileTime);
  edittest::ClockPump pump(clock);
  edittest::FakeProxy proxy;
  proxy.handler().downloadResult = -2;
  const std::string shots = VENDREL_TEST_SCREENSHOT;

  CWardleEditWindowDlg dialog;
  startDialog(dialog);
  ASSERT_TRUE(dialog.buttonsVisible());
  ASSERT_TRUE(dialog.progressBusy());
  ASSERT_TRUE(processUntil([&] { return dialog.isVisible() && dialog.windowHandle()->isExposed(); }));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  QScreen* screen = QGuiApplication::primaryScreen();
  const QImage failed = screen->grabWindow(0).toImage();
  EXPECT_TRUE(failed.save(QString::fromStdString(shots + ".failed.png")));
  for (const char* name : {"retry", "cancel"}) {
    QPushButton* button = dialog.findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr);
    EXPECT_GT(darkPixels(failed, QRect(button->mapToGlobal(QPoint(0, 0)), button->size())), 20) << name;
  }

  QStringList labels;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    processUntil([&] { return box->windowHandle() != nullptr && box->windowHandle()->isExposed(); });
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    const QImage question = screen->grabWindow(0).toImage();
    EXPECT_TRUE(question.save(QString::fromStdString(shots + ".question.png")));
    for (QAbstractButton* button : box->buttons()) {
      labels << button->text();
      EXPECT_GT(darkPixels(question, QRect(button->mapToGlobal(QPoint(0, 0)), button->size())), 20);
    }
    box->button(QMessageBox::No)->click();
  });
  dialog.OnBnClickedCancel();
  labels.sort();
  EXPECT_EQ(labels, QStringList({QString::fromWCharArray(L"否(&N)"), QString::fromWCharArray(L"是(&Y)")}));
  EXPECT_TRUE(dialog.isVisible());  // No: nothing happens
  dialog.close();
}

TEST(XvfbTest, WindowTitlesOfTheDisplayAreFound) {
  if (!onX11()) GTEST_SKIP() << "needs an X server (the Xvfb run)";
  QWidget editor;
  editor.setWindowTitle(QString::fromUtf8("季度报告.docx - Editor"));
  editor.resize(200, 100);
  editor.show();
  const std::string title = "季度报告.docx - Editor";
  ASSERT_TRUE(processUntil([&] {
    for (const std::string& t : platform::windowTitles())
      if (t == title) return true;
    return false;
  }));

  vendrel::test::TestDrives drives("C", false);
  vendrel::test::ScopedEnv programEnv("VENDREL_PROGRAM_DIR", edittest::makeProgramDir(drives));
  WardleWindows task;
  ASSERT_EQ(task.CreateWardleTask(1, 2, 3, L"季度报告.docx", 0), 0);
  task.setState(EDIT_TASK_WAIT_WINDOW);
  task.FindEditWindow();
  EXPECT_EQ(task.state(), EDIT_TASK_EDITING);

  editor.hide();  // hidden windows count too
  QApplication::processEvents();
  task.FindEditWindow();
  EXPECT_FALSE(task.notFound());
}
