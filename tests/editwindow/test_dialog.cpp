// The dialog offscreen: texts, progress, buttons and timer per state, Retry,
// Cancel, the close handling, the About box and the application's start.
#include <array>
#include <set>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "editwindow/WardleEditWindowApp.h"
#include "editwindow/WardleEditWindowDlg.h"
#include "tests/editwindow/EditTaskFixture.h"

using edittest::EditFixture;
using edittest::native;

namespace {

// The tests call OnEditTimer themselves instead of waiting for the Qt timer, so each tick is one
// exact step and the timer is only inspected for its interval and whether it runs.
class DialogTest : public EditFixture {
 protected:
  // Leaves the task in its first state: the download is requested by the first tick, so a test can
  // still script the proxy after this call. The parameters have to be set before OnInitDialog,
  // which acts on them.
  void start(int64_t fileId = 101, const std::wstring& name = L"report.txt") {
    EditTaskParams params;
    params.fileId = fileId;
    params.ownerId = 202;
    params.parentId = 303;
    params.fileName = name;
    params.userType = 4;
    dialog_.SetTaskParams(params);
    dialog_.OnInitDialog();
  }
  QString text(const wchar_t* t) { return QString::fromWCharArray(t); }
  // Ticks until the task reaches `state` (at most `ticks` times).
  void tickUntil(int state, int ticks = 40) {
    // The null check comes first because the dialog drops its task when it closes. Running out of
    // ticks is not reported here, so a test that depends on the state has to check it.
    for (int i = 0; i < ticks && dialog_.task() != nullptr && dialog_.task()->state() != state; ++i)
      dialog_.OnEditTimer();
  }

  // As a member of the derived class it is destroyed before the fixture's proxy, drives and
  // message boxes, which it may still use until then.
  CWardleEditWindowDlg dialog_;
};

}  // namespace

TEST_F(DialogTest, StartShowsTheOpeningTextInTheBottomRightCorner) {
  start();
  EXPECT_TRUE(dialog_.isVisible());
  EXPECT_TRUE(dialog_.windowFlags().testFlag(Qt::Tool));
  EXPECT_EQ(dialog_.statusText(), text(L"正在打开......"));
  EXPECT_EQ(dialog_.progress(), 0);
  EXPECT_FALSE(dialog_.buttonsVisible());
  EXPECT_TRUE(dialog_.timer().isActive());
  EXPECT_EQ(dialog_.timer().interval(), 500);
  // The available area leaves out task bars and docks, and frameGeometry includes the window
  // frame, so it is the outer corner that has to touch.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(dialog_.frameGeometry().bottomRight(), area.bottomRight());
  EXPECT_EQ(dialog_.aboutAction()->text(), text(L"关于 WardleEditWindow(&A)..."));
}

TEST_F(DialogTest, RefusedValuesLeaveTheDialogIdle) {
  // The first pair is refused for its negative id, the second for a name that would lead out of
  // the cache folder.
  for (const auto& refused : std::vector<std::pair<int64_t, std::wstring>>{{-1, L"a.txt"}, {5, L"../a.txt"}}) {
    // A dialog for each case, so nothing left by the first refusal can hide a fault in the second.
    CWardleEditWindowDlg dialog;
    EditTaskParams params;
    params.fileId = refused.first;
    params.ownerId = 2;
    params.parentId = 3;
    params.fileName = refused.second;
    dialog.SetTaskParams(params);
    dialog.OnInitDialog();
    EXPECT_FALSE(dialog.timer().isActive());
    EXPECT_FALSE(dialog.buttonsVisible());
    EXPECT_EQ(dialog.statusText(), text(L"正在打开......"));
    dialog.close();
  }
  EXPECT_EQ(proxy_.handler().count("downloadFile"), 0);
  // The refusal has to come before the cache folder is created, not only before the request.
  EXPECT_FALSE(vendrel::test::nativeExists(drives_.root('C') + "/.LocalClientEditCache"));
}

TEST_F(DialogTest, ChangedFileRunsFromDownloadToClose) {
  start();
  // One answer is used up per tick: 0 of 4, 2 of 4 and 4 of 4 give 0, 50 and 100 percent. The last
  // one also makes the proxy write "text" into the requested folder, without which there would be
  // nothing to open.
  proxy_.handler().scriptDownload({{0, 4, 0}, {2, 4, 0}, {4, 4, 0}}, "text");
  dialog_.OnEditTimer();  // state 0: the download request, then the first poll
  ASSERT_EQ(dialog_.task()->state(), EDIT_TASK_DOWNLOADING);
  EXPECT_TRUE(dialog_.isVisible());
  EXPECT_EQ(dialog_.statusText(), text(L"正在打开report.txt......"));
  EXPECT_EQ(dialog_.progress(), 0);
  dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.progress(), 50);
  EXPECT_EQ(dialog_.timer().interval(), 500);
  dialog_.OnEditTimer();  // 100: the file is started, the window hidden
  ASSERT_EQ(dialog_.task()->state(), EDIT_TASK_WAIT_WINDOW);
  EXPECT_FALSE(dialog_.isVisible());
  EXPECT_EQ(dialog_.progress(), 0);
  EXPECT_TRUE(dialog_.timer().isActive());
  EXPECT_EQ(dialog_.timer().interval(), 500);
  // Read now, because the task is gone once the dialog has closed and the path is needed for the
  // last check.
  const std::string file = native(dialog_.task()->localPath());

  // A window counts as the editor as soon as its title contains the file name. Finding it starts
  // the editing state and slows the timer from 500 to 3000 ms.
  windows_.create(77);
  windows_.setTitle(77, "report.txt - Editor");
  dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.task()->state(), EDIT_TASK_EDITING);
  EXPECT_EQ(dialog_.timer().interval(), 3000);
  dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.timer().interval(), 3000);
  EXPECT_FALSE(dialog_.isVisible());

  // The later write time is what marks the copy as edited. It has to be set before the window
  // goes, since the next tick decides whether to upload.
  edittest::touchLater(file, 5);
  windows_.destroy(77);
  // Every byte sent but still listed counts as 99; the size of -1 then answers as for a group no
  // longer listed, which ends the save.
  proxy_.handler().scriptUpload({{4, 4, 0}, {-1, -1, 0}});
  dialog_.OnEditTimer();  // the editor has gone: upload, poll; every byte sent, the commit not answered yet
  EXPECT_EQ(proxy_.handler().count("upload"), 1);
  EXPECT_EQ(dialog_.task()->state(), EDIT_TASK_SAVING);
  EXPECT_EQ(dialog_.progress(), 99);
  EXPECT_TRUE(dialog_.isVisible());
  // The lock has to outlive the upload: releasing it at 99 would let go of a file whose new
  // content is not yet accepted.
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 0);
  dialog_.OnEditTimer();  // the upload has left the list: release, close
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 1);
  EXPECT_EQ(dialog_.task(), nullptr);
  EXPECT_FALSE(dialog_.isVisible());
  EXPECT_FALSE(dialog_.timer().isActive());
  EXPECT_FALSE(vendrel::test::nativeExists(file));  // uploaded: the copy goes
}

TEST_F(DialogTest, WithoutAnEditorWindowTheUnchangedFileIsReleasedAndRemoved) {
  start();
  // Complete at the first poll, so a single tick requests, polls and opens the file.
  proxy_.handler().scriptDownload({{4, 4, 0}}, "text");
  tickUntil(EDIT_TASK_WAIT_WINDOW);
  const std::string file = native(dialog_.task()->localPath());
  for (int pass = 0; pass < 20; ++pass) dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.task()->state(), EDIT_TASK_WAIT_WINDOW);
  // The pump moves the manual clock on whenever the dialog sleeps, so the pause takes no real time
  // but can be measured. The clock moves in whole steps, hence the check for at least 5000 ms.
  const uint64_t before = clock_.tickMs();
  dialog_.OnEditTimer();  // 21st miss: state 6, the pause, state 3
  EXPECT_GE(clock_.tickMs() - before, 5000u);
  EXPECT_EQ(dialog_.task()->state(), EDIT_TASK_EDITING);
  EXPECT_EQ(dialog_.timer().interval(), 500);
  dialog_.OnEditTimer();  // still no window: the save runs at once
  // The copy was never touched, so there is nothing to send: the save goes straight to the release
  // and the copy can go.
  EXPECT_EQ(proxy_.handler().count("upload"), 0);
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 1);
  EXPECT_EQ(dialog_.task(), nullptr);
  EXPECT_FALSE(vendrel::test::nativeExists(file));
}

TEST_F(DialogTest, FailedDownloadRequestShowsTheButtonsAndRetryStartsAgain) {
  start();
  // The request itself fails, so no poll follows and the opening text stays without the file name.
  proxy_.handler().downloadResult = -2;
  dialog_.OnEditTimer();
  EXPECT_TRUE(dialog_.buttonsVisible());
  EXPECT_FALSE(dialog_.timer().isActive());
  EXPECT_EQ(dialog_.statusText(), text(L"正在打开......"));
  dialog_.OnBnClickedRetry();
  EXPECT_FALSE(dialog_.buttonsVisible());
  EXPECT_TRUE(dialog_.timer().isActive());
  EXPECT_EQ(dialog_.timer().interval(), 500);
  // Retry only goes back to the first state; the request is repeated by the next tick, which makes
  // the second downloadFile below.
  EXPECT_EQ(dialog_.task()->state(), EDIT_TASK_START);
  proxy_.handler().downloadResult = 0;
  proxy_.handler().scriptDownload({{1, 4, 0}}, "");
  dialog_.OnEditTimer();
  EXPECT_EQ(proxy_.handler().count("downloadFile"), 2);
  EXPECT_EQ(dialog_.progress(), 25);
}

TEST_F(DialogTest, FailedDownloadTaskReleasesTheLock) {
  start();
  // Here the request is accepted and the error arrives in the polled record. Unlike a refused
  // request, this changes the text and gives the lock back at once.
  proxy_.handler().scriptDownload({{1, 4, -9201}}, "");
  dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.statusText(), text(L"文件打开失败！请重新打开！"));
  EXPECT_TRUE(dialog_.buttonsVisible());
  EXPECT_FALSE(dialog_.timer().isActive());
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 1);
  EXPECT_EQ(dialog_.task()->state(), EDIT_TASK_DOWNLOADING);
  EXPECT_TRUE(dialog_.progressBusy());
}

// While the downloaded file is started the bar is busy, not full, and it
// stays busy after the start failed; the next download shows its
// percentage again.
TEST_F(DialogTest, TheBarIsBusyWhileTheFileIsStartedAndAfterItFailed) {
  // The command "false" exits with a failure, so the download completes but starting the file does
  // not succeed.
  vendrel::test::ScopedEnv failingOpener("VENDREL_OPEN_PROGRAM", "false");
  start();
  bool busyWhileStarting = false;
  // The box is shown in the middle of the tick, so this hook sees the bar while the file is being
  // opened, which the test could not observe between two ticks.
  boxes_.onShow = [&] { busyWhileStarting = dialog_.progressBusy(); };
  proxy_.handler().scriptDownload({{2, 4, 0}, {4, 4, 0}}, "text");
  dialog_.OnEditTimer();
  EXPECT_FALSE(dialog_.progressBusy());
  dialog_.OnEditTimer();  // 100: the file is started, and that fails
  ASSERT_EQ(boxes_.shown(), std::vector<std::wstring>{L"文件打开失败！请重试！"});
  EXPECT_TRUE(busyWhileStarting);
  EXPECT_EQ(dialog_.statusText(), text(L"文件打开失败！请重新打开！"));
  EXPECT_TRUE(dialog_.progressBusy());
  EXPECT_TRUE(dialog_.buttonsVisible());

  // The retried download is at 1 of 4, so a bar that has left the busy mode shows 25.
  dialog_.OnBnClickedRetry();
  proxy_.handler().scriptDownload({{1, 4, 0}}, "");
  dialog_.OnEditTimer();
  EXPECT_FALSE(dialog_.progressBusy());
  EXPECT_EQ(dialog_.progress(), 25);
}

TEST_F(DialogTest, FailedUploadKeepsTheEditedFileAndRetryAsksAgain) {
  start();
  proxy_.handler().scriptDownload({{4, 4, 0}}, "text");
  tickUntil(EDIT_TASK_WAIT_WINDOW);
  const std::string file = native(dialog_.task()->localPath());
  // An edited copy and the editing state set by hand stand in for a whole editor session; as no
  // window carries the name, the next tick starts the save.
  edittest::touchLater(file, 5);
  dialog_.task()->setState(EDIT_TASK_EDITING);
  // The service refuses the request, so no upload is queued that could be resumed later.
  proxy_.handler().uploadResult = -1500;
  dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.task()->state(), EDIT_TASK_SAVING);
  EXPECT_TRUE(dialog_.isVisible());
  EXPECT_EQ(dialog_.statusText(), text(L"文件保存失败！请重试！"));
  EXPECT_TRUE(dialog_.progressBusy());
  EXPECT_TRUE(dialog_.buttonsVisible());
  EXPECT_FALSE(dialog_.timer().isActive());
  // A failed save keeps the lock, as the user's changes are still only in the local copy.
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 0);

  // Retry asks again; it fails again and the text comes back.
  dialog_.OnBnClickedRetry();
  EXPECT_FALSE(dialog_.buttonsVisible());
  // Unlike the retry of a download, this one sends its request at once; the tick after it only
  // brings the failure text back.
  EXPECT_EQ(proxy_.handler().count("upload"), 2);
  dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.statusText(), text(L"文件保存失败！请重试！"));

  // Closing while saving: the message, and the edited copy stays.
  dialog_.close();
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0], L"文件回传进度请进传输列表中查看！");
  EXPECT_EQ(boxes_.captions()[0], L"KOVAR");
  EXPECT_EQ(dialog_.task(), nullptr);
  EXPECT_TRUE(vendrel::test::nativeExists(file));
  // Closing during a save must not remove any transfer, as the message has just sent the user to
  // the transfer list.
  EXPECT_EQ(proxy_.handler().count("delTask"), 0);
}

// The service answers a finished upload group and one the user deleted in
// the transfer list alike (an empty record): the lock is released either
// way, but the edited copy goes only when a poll saw the upload complete.
TEST_F(DialogTest, TheEditedCopyIsDeletedOnlyWhenItsUploadWasSeenComplete) {
  // ticks is the number of polls a case needs until the dialog closes, and deleted says whether
  // the copy is gone by then.
  struct Case {
    const char* what;
    std::vector<std::array<int64_t, 3>> upload;  // the polls of the upload group
    int ticks;
    bool deleted;
  };
  // Each case ends with the group off the list and differs only in what was seen before: nothing,
  // 1 of 4 bytes, or all 4. Only the last proves that the service had the whole file.
  const std::vector<Case> cases = {
      {"gone at the first poll", {{-1, -1, 0}}, 1, false},
      {"gone after a part", {{1, 4, 0}, {-1, -1, 0}}, 2, false},
      {"seen complete", {{4, 4, 0}, {-1, -1, 0}}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case ends with its dialog closed and its task dropped, so the next one needs a dialog
    // of its own.
    CWardleEditWindowDlg dialog;
    EditTaskParams params;
    params.fileId = 101;
    params.ownerId = 202;
    params.parentId = 303;
    params.fileName = L"report.txt";
    dialog.SetTaskParams(params);
    dialog.OnInitDialog();
    proxy_.handler().scriptDownload({{4, 4, 0}}, "text");
    // The limit keeps a download that never completes from looping forever; the check after the
    // loop reports it.
    for (int i = 0; i < 5 && dialog.task()->state() != EDIT_TASK_WAIT_WINDOW; ++i) dialog.OnEditTimer();
    ASSERT_EQ(dialog.task()->state(), EDIT_TASK_WAIT_WINDOW);
    const std::string file = native(dialog.task()->localPath());
    edittest::touchLater(file, 5);
    dialog.task()->setState(EDIT_TASK_EDITING);
    proxy_.handler().scriptUpload(c.upload);
    // The cases share one proxy, which keeps all its recorded calls, so only the increase over
    // these counts belongs to this case.
    const int releases = proxy_.handler().count("ReleaseFileLockStatus");
    const int uploads = proxy_.handler().count("upload");
    for (int i = 0; i < c.ticks; ++i) dialog.OnEditTimer();
    EXPECT_EQ(proxy_.handler().count("upload"), uploads + 1);
    EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), releases + 1);
    EXPECT_EQ(dialog.task(), nullptr);  // closed
    // The lock is released in all three cases; only the fate of the copy differs.
    EXPECT_EQ(!c.deleted, vendrel::test::nativeExists(file));
  }
}

// The last byte is sent but the server has not answered the commit: the
// dialog stays (99), the lock stays held and the copy stays. A commit the
// server refuses shows the failure and Retry, as a failed upload does;
// Retry resumes the upload, and only once it has left the service's list is
// the lock released and the copy deleted.
TEST_F(DialogTest, TheSaveIsDoneOnlyWhenTheCommitIsAnswered) {
  start();
  proxy_.handler().scriptDownload({{4, 4, 0}}, "text");
  tickUntil(EDIT_TASK_WAIT_WINDOW);
  const std::string file = native(dialog_.task()->localPath());
  edittest::touchLater(file, 5);
  dialog_.task()->setState(EDIT_TASK_EDITING);
  // The first two answers hold the bar at 99. The third has every byte sent as well, but its error
  // code outweighs the full count.
  proxy_.handler().scriptUpload({{4, 4, 0}, {4, 4, 0}, {4, 4, -9109}});
  for (int tick = 0; tick < 2; ++tick) {
    dialog_.OnEditTimer();
    EXPECT_EQ(dialog_.task()->state(), EDIT_TASK_SAVING);
    EXPECT_EQ(dialog_.progress(), 99);
    EXPECT_TRUE(dialog_.timer().isActive());
  }
  dialog_.OnEditTimer();  // the commit is refused
  EXPECT_EQ(dialog_.statusText(), text(L"文件保存失败！请重试！"));
  EXPECT_TRUE(dialog_.buttonsVisible());
  EXPECT_FALSE(dialog_.timer().isActive());
  // A refused commit counts as a failed save, so neither the lock nor the copy may be given up.
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 0);
  EXPECT_TRUE(vendrel::test::nativeExists(file));

  // Scripted before Retry because the last answer repeats: otherwise the next poll would report
  // the refusal again.
  proxy_.handler().scriptUpload({{4, 4, 0}, {-1, -1, 0}});
  dialog_.OnBnClickedRetry();
  // The service had accepted this upload, so Retry resumes its group. A second upload is requested
  // only when the first request was refused.
  EXPECT_EQ(proxy_.handler().count("resumeTask"), 1);
  EXPECT_EQ(proxy_.handler().count("upload"), 1);
  dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.progress(), 99);
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 0);
  dialog_.OnEditTimer();
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 1);
  EXPECT_EQ(dialog_.task(), nullptr);
  EXPECT_FALSE(vendrel::test::nativeExists(file));
}

TEST_F(DialogTest, SavingShowsTheUploadProgress) {
  start();
  proxy_.handler().scriptDownload({{4, 4, 0}}, "text");
  tickUntil(EDIT_TASK_WAIT_WINDOW);
  edittest::touchLater(native(dialog_.task()->localPath()), 5);
  dialog_.task()->setState(EDIT_TASK_EDITING);
  // The three polls give 25, 99 and 100 percent, one for each tick.
  proxy_.handler().scriptUpload({{1, 4, 0}, {4, 4, 0}, {-1, -1, 0}});
  // Fails the first release only, so the dialog has to stay open for one more tick.
  proxy_.handler().releaseFailures = 1;
  dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.statusText(), text(L"正在保存report.txt......"));
  EXPECT_EQ(dialog_.progress(), 25);
  EXPECT_EQ(dialog_.timer().interval(), 500);
  dialog_.OnEditTimer();  // every byte sent, still listed: 99
  EXPECT_EQ(dialog_.progress(), 99);
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 0);
  dialog_.OnEditTimer();  // gone from the list: 100, but the release fails: try again next tick
  EXPECT_EQ(dialog_.progress(), 100);
  EXPECT_EQ(dialog_.task()->state(), EDIT_TASK_SAVING);
  EXPECT_TRUE(dialog_.timer().isActive());
  dialog_.OnEditTimer();
  EXPECT_EQ(dialog_.task(), nullptr);
  // The failed attempt and the successful one are both recorded, so 2 means exactly one
  // repetition.
  EXPECT_EQ(proxy_.handler().count("ReleaseFileLockStatus"), 2);
}

TEST_F(DialogTest, CancelAsksAndYesWhileDownloadingDeletesTheGroupAndTheFile) {
  start();
  // The repeated 2 of 4 keeps the download unfinished, and such a record makes the proxy write no
  // file; the test puts the partial one there itself.
  proxy_.handler().scriptDownload({{2, 4, 0}}, "");
  dialog_.OnEditTimer();
  const std::string file = native(dialog_.task()->localPath());
  // Path and group are read before the cancel, which drops the task that holds them.
  const std::string group = dialog_.task()->downloadGroup();
  vendrel::test::writeFile(file, "pa");  // the part that has arrived

  // Answering No must change nothing: the task, the timer and the transfer all go on.
  boxes_.answer = MessageAnswer::kNo;
  dialog_.OnBnClickedCancel();
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0], L"是否关闭？（是/否）");
  EXPECT_EQ(boxes_.captions()[0], L"KOVAR");
  EXPECT_NE(dialog_.task(), nullptr);
  EXPECT_TRUE(dialog_.timer().isActive());
  EXPECT_EQ(proxy_.handler().count("delTask"), 0);

  boxes_.answer = MessageAnswer::kYes;
  dialog_.OnBnClickedCancel();
  EXPECT_EQ(dialog_.task(), nullptr);
  ASSERT_EQ(proxy_.handler().count("delTask"), 1);
  // The download group has to be the one that is deleted, or the service would go on writing into
  // the folder.
  EXPECT_EQ(proxy_.handler().calls("delTask")[0].group, group);
  EXPECT_FALSE(vendrel::test::nativeExists(file));
  EXPECT_FALSE(dialog_.isVisible());
}

TEST_F(DialogTest, ClosingWhileTheEditedFileIsNotUploadedKeepsIt) {
  start();
  proxy_.handler().scriptDownload({{4, 4, 0}}, "text");
  tickUntil(EDIT_TASK_WAIT_WINDOW);
  const std::string file = native(dialog_.task()->localPath());
  // The window search has not ended yet, but the file has already changed. Closing must go by the
  // write time and not by the state, or the edit would be lost.
  edittest::touchLater(file, 5);
  dialog_.close();
  EXPECT_EQ(dialog_.task(), nullptr);
  EXPECT_TRUE(vendrel::test::nativeExists(file));
}

TEST_F(DialogTest, TheAboutBoxShowsTheVersionAndClosesWithOk) {
  start();
  // Filled while the box is open and checked after it has closed, so a box without the label fails
  // as an empty text.
  QString version;
  // Queued before the action is triggered, because the trigger returns only when the modal box has
  // closed; the box's own event loop runs this.
  QTimer::singleShot(0, [&] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    QLabel* label = box->findChild<QLabel*>("version");
    if (label != nullptr) version = label->text();
    QPushButton* ok = box->findChild<QPushButton*>("ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QString::fromWCharArray(L"确定"));
    ok->click();
  });
  dialog_.aboutAction()->trigger();
  EXPECT_EQ(version, QString::fromWCharArray(L"WardleEditWindow，1.0 版"));
}

// The message boxes' own buttons speak the language of the texts they show.
TEST(EditWindowMessageBoxTest, StandardButtonsAreLabelledInTheDialogsLanguage) {
  // press is the button the test clicks, answer what the call has to return for it, and labels the
  // texts of all the buttons shown.
  struct Case {
    MessageButtons buttons;
    QMessageBox::StandardButton press;
    MessageAnswer answer;
    std::set<QString> labels;
  };
  const std::vector<Case> cases = {
      {MessageButtons::kYesNo, QMessageBox::Yes, MessageAnswer::kYes, {"是(&Y)", "否(&N)"}},
      {MessageButtons::kYesNo, QMessageBox::No, MessageAnswer::kNo, {"是(&Y)", "否(&N)"}},
      {MessageButtons::kOk, QMessageBox::Ok, MessageAnswer::kOk, {"确定"}},
  };
  for (const Case& c : cases) {
    // A set, because the order of the buttons depends on the platform's style.
    std::set<QString> labels;
    QString caption;
    // Has to be queued first: showMessageBox blocks until a button is clicked, and this click is
    // what ends it.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      caption = box->windowTitle();
      for (QAbstractButton* button : box->buttons()) labels.insert(button->text());
      box->button(c.press)->click();
    });
    EXPECT_EQ(showMessageBox(L"是否关闭？（是/否）", kMessageCaption, c.buttons), c.answer);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(caption, QString("KOVAR"));
  }
}

TEST(EditWindowAppTest, ArgumentsAreReadFromTheirStart) {
  // Reading stops at the first character that does not belong to the number, so "123abc" gives
  // 123, and the blank before -7 is skipped. The parent id is the largest 64-bit value, which a
  // narrower conversion would damage. Values after the fifth are ignored.
  EditTaskParams params = CWardleEditWindowApp::ParseArguments(
      {"WardleEditWindow", "123abc", " -7", "9223372036854775807", "my file.docx", "16", "ignored"});
  EXPECT_EQ(params.fileId, 123);
  EXPECT_EQ(params.ownerId, -7);
  EXPECT_EQ(params.parentId, INT64_MAX);
  EXPECT_EQ(params.fileName, L"my file.docx");
  EXPECT_EQ(params.userType, 16);
  // Text without leading digits gives 0 rather than an error.
  EXPECT_EQ(CWardleEditWindowApp::ParseArguments({"p", "x", "1", "2", "n", "t"}).fileId, 0);
}

TEST(EditWindowAppTest, FewerThanFiveValuesShowNoDialog) {
  vendrel::test::TestDrives drives("C", false);
  vendrel::test::ScopedEnv programEnv("VENDREL_PROGRAM_DIR", edittest::makeProgramDir(drives));
  CWardleEditWindowApp app;
  // The program name does not count, so these are four values and the user type is lacking.
  EXPECT_FALSE(app.InitInstance({"WardleEditWindow", "1", "2", "3", "name"}));
  // Hidden widgets are listed too, so visibility is checked and not the number of widgets.
  for (QWidget* widget : QApplication::topLevelWidgets()) EXPECT_FALSE(widget->isVisible());
}
