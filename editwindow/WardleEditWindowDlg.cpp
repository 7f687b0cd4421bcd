// The edit window's dialog.
#include "editwindow/WardleEditWindowDlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include "editwindow/MessageBoxes.h"
#include "foundation/LogAssist.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace {

constexpr const char* kLogCategory = "WardleWindows";

constexpr int kTickMs = 500;
constexpr int kWatchTickMs = 3000;
constexpr uint32_t kUnseenPauseMs = 5000;
// The status text is formatted into a buffer of this many characters.
constexpr size_t kStatusBufferSize = 1024;

const wchar_t kOpeningText[] = L"正在打开......";
const wchar_t kOpeningFormat[] = L"正在打开%s......";
const wchar_t kOpenFailedText[] = L"文件打开失败！请重新打开！";
const wchar_t kSavingFormat[] = L"正在保存%s......";
const wchar_t kSaveFailedText[] = L"文件保存失败！请重试！";
const wchar_t kSeeTransferListText[] = L"文件回传进度请进传输列表中查看！";
const wchar_t kCloseQuestionText[] = L"是否关闭？（是/否）";
const wchar_t kAboutMenuText[] = L"关于 WardleEditWindow(&A)...";

// The layout is given in dialog units: a quarter of the font's average
// character width across, an eighth of its height down.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font) {
    QFontMetrics metrics(font);
    x_ = metrics.averageCharWidth();
    y_ = metrics.height();
  }
  // With an average character width of 7 and a height of 15 pixels, the main dialog's 207 by 78
  // units become 362 by 146 pixels. Multiplying before the integer division loses less than one
  // pixel per value.
  QRect rect(int x, int y, int width, int height) const {
    return QRect(x * x_ / 4, y * y_ / 8, width * x_ / 4, height * y_ / 8);
  }
  QSize size(int width, int height) const { return QSize(width * x_ / 4, height * y_ / 8); }

 private:
  int x_ = 7;
  int y_ = 15;
};

// A static text on one line that ends in "..." when it does not fit.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  // The text is shortened only while painting, so text() keeps the whole status. QLabel's own
  // painting is not used, and a file name that looks like markup is drawn as plain characters.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }
};

QFont dialogFont(const QFont& base) {
  QFont font = base;
  font.setPointSize(9);
  return font;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QString());
  setFont(dialogFont(font()));
  DialogUnits units(font());
  setFixedSize(units.size(170, 62));
  QLabel* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(32, 32));
  icon->setGeometry(units.rect(14, 14, 21, 20));
  QLabel* version = new QLabel(QString::fromWCharArray(L"WardleEditWindow，1.0 版"), this);
  version->setObjectName("version");
  version->setGeometry(units.rect(42, 14, 114, 8));
  QLabel* notice = new QLabel(QString::fromWCharArray(L"版权所有 (C) Brellmark"), this);
  notice->setGeometry(units.rect(42, 26, 114, 8));
  QPushButton* ok = new QPushButton(QString::fromWCharArray(L"确定"), this);
  ok->setObjectName("ok");
  ok->setDefault(true);
  ok->setGeometry(units.rect(113, 41, 50, 14));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

CWardleEditWindowDlg::CWardleEditWindowDlg(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  icon_ = style()->standardIcon(QStyle::SP_FileIcon);
  setWindowTitle(QString());
  // The font is set before the units are measured from it; the other way round the layout would
  // not fit the text.
  setFont(dialogFont(font()));
  DialogUnits units(font());
  setFixedSize(units.size(207, 78));

  progress_ = new QProgressBar(this);
  progress_->setObjectName("progress");
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);
  progress_->setGeometry(units.rect(7, 34, 194, 14));

  status_ = new ElidedLabel(QString::fromWCharArray(kOpeningText), this);
  status_->setObjectName("status");
  status_->setGeometry(units.rect(9, 16, 191, 12));

  retry_ = new QPushButton(QString::fromWCharArray(L"重试"), this);
  retry_->setObjectName("retry");
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
  // Retry or Cancel.
  retry_->setAutoDefault(false);
  retry_->setGeometry(units.rect(94, 57, 50, 14));
  cancel_ = new QPushButton(QString::fromWCharArray(L"取消"), this);
  cancel_->setObjectName("cancel");
  cancel_->setAutoDefault(false);
  cancel_->setGeometry(units.rect(151, 57, 50, 14));
  connect(retry_, &QPushButton::clicked, this, [this] { OnBnClickedRetry(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { OnBnClickedCancel(); });

  // The window menu of the desktop cannot be extended from here: the About
  // item is the dialog's context menu.
  aboutAction_ = new QAction(QString::fromWCharArray(kAboutMenuText), this);
  connect(aboutAction_, &QAction::triggered, this, [this] { OnAbout(); });
  addAction(aboutAction_);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  timer_.setSingleShot(false);
  connect(&timer_, &QTimer::timeout, this, [this] { OnEditTimer(); });
}

CWardleEditWindowDlg::~CWardleEditWindowDlg() = default;

void CWardleEditWindowDlg::SetTaskParams(const EditTaskParams& params) { params_ = params; }

void CWardleEditWindowDlg::DoModal() {
  OnInitDialog();
  // Hiding the window while the file is edited must not end the run: the
  // dialog keeps its own loop, which only the close handling ends.
  loop_.exec();
}

bool CWardleEditWindowDlg::OnInitDialog() {
  setWindowIcon(icon_);
  show();
  // Placed after show(), because frameGeometry() leaves out the title bar and borders of a window
  // that has not been shown.
  placeBottomRight();
  setProgress(0);
  showButtons(false);
  if (!task_) task_.reset(new WardleWindows());
  // A result other than 0 leaves the timer stopped, and the window keeps its opening text until
  // the user closes it.
  if (task_->CreateWardleTask(params_.fileId, params_.ownerId, params_.parentId, params_.fileName, params_.userType) ==
      0)
    startTimer(kTickMs);
  return true;
}

void CWardleEditWindowDlg::placeBottomRight() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = frameGeometry();
  move(area.x() + area.width() - frame.width(), area.y() + area.height() - frame.height());
}

// The state is read anew at each test, so one tick can pass through several steps: a download
// started here can have its progress read in the same tick. Branches that return early settle the
// timer themselves. Failures leave it stopped until Retry, and a started editor sets it to 500 ms.
// The other paths reach the last line, which restarts the timer with the period chosen on the way.
void CWardleEditWindowDlg::OnEditTimer() {
  if (!task_) return;
  int period = kTickMs;

  if (task_->state() == EDIT_TASK_START) {
    if (task_->Download() != 0) {
      stopTimer();
      setBusy();
      showButtons(true);
      return;
    }
    show();
    stopTimer();
  }

  if (task_->state() == EDIT_TASK_DOWNLOADING) {
    setStatus(withName(kOpeningFormat));
    int percent = task_->GetTaskProgress();
    // A negative progress means failure. The lock is released with false, where a finished save
    // passes true, and nothing moves until Retry sets the task back to EDIT_TASK_START.
    if (percent < 0) {
      setStatus(kOpenFailedText);
      setBusy();
      task_->ReleaseEditLock(false);
      stopTimer();
      showButtons(true);
      return;
    }
    if (percent < 100) {
      setProgress(percent);
    } else if (percent == 100) {
      // The file is being started (which may take a while): a busy bar, not
      // a finished one.
      setBusy();
      if (task_->OpenEditFile() != 0) {
        setStatus(kOpenFailedText);
        showButtons(true);
        stopTimer();
        return;
      }
      // The window stays hidden while the file is edited; the upload step shows it again.
      hide();
      stopTimer();
      startTimer(kTickMs);
      setProgress(0);
      return;
    }
  }

  if (task_->state() == EDIT_TASK_WAIT_WINDOW || task_->state() == EDIT_TASK_EDITING) {
    task_->FindEditWindow();
    // The state is read again after the search, so finding the task in EDIT_TASK_EDITING slows the
    // next tick to 3000 ms at once.
    period = task_->state() == EDIT_TASK_EDITING ? kWatchTickMs : kTickMs;
  }

  if (task_->notFound() && task_->state() == EDIT_TASK_EDITING) {
    task_->Upload();
    show();
    stopTimer();
    period = kTickMs;
  }

  if (task_->state() == EDIT_TASK_SAVING) {
    setStatus(withName(kSavingFormat));
    int percent = task_->GetTaskProgress();
    // The lock is not released here: the state is still EDIT_TASK_SAVING, and Retry resumes the
    // same upload.
    if (percent < 0) {
      setStatus(kSaveFailedText);
      setBusy();
      showButtons(true);
      stopTimer();
      return;
    }
    if (percent <= 100) {
      setProgress(percent);
      // Full progress releases the lock but does not close the window; that waits for
      // EDIT_TASK_DONE, which the next test can already see in this tick.
      if (percent == 100) task_->ReleaseEditLock(true);
    }
  }

  if (task_->state() == EDIT_TASK_DONE) {
    stopTimer();
    // close() runs closeEvent() before it returns, and that destroys the task. Without the return,
    // the next test would use a null task_.
    close();
    return;
  }

  if (task_->state() == EDIT_TASK_WINDOW_UNSEEN) {
    platform::currentClock().sleepMs(kUnseenPauseMs);
    task_->setState(EDIT_TASK_EDITING);
    stopTimer();
  }

  startTimer(period);
}

void CWardleEditWindowDlg::OnBnClickedRetry() {
  if (task_) {
    // Compares by the order of the enumerators: a state before EDIT_TASK_SAVING starts over with a
    // download, while EDIT_TASK_SAVING itself only resumes the upload, so the edited copy is not
    // fetched again. Moving an enumerator changes what Retry does.
    if (task_->state() < EDIT_TASK_SAVING) {
      task_->setState(EDIT_TASK_START);
      task_->setTickCount(0);
    } else if (task_->state() == EDIT_TASK_SAVING) {
      task_->ResumeUpload();
    }
  }
  stopTimer();
  startTimer(kTickMs);
  showButtons(false);
}

void CWardleEditWindowDlg::OnBnClickedCancel() {
  if (showMessageBox(kCloseQuestionText, kMessageCaption, MessageButtons::kYesNo) == MessageAnswer::kYes) close();
}

void CWardleEditWindowDlg::OnAbout() {
  CAboutDlg about(this);
  about.exec();
}

void CWardleEditWindowDlg::closeEvent(QCloseEvent* event) {
  if (task_) {
    if (task_->state() == EDIT_TASK_SAVING) {
      // The upload goes on in the transfer service (or waits for a retry):
      // the cached copy and the lock stay as they are.
      showMessageBox(kSeeTransferListText, kMessageCaption, MessageButtons::kOk);
    } else {
      // The download is cancelled before its file is deleted, and the task itself decides whether
      // the copy may go, so this has to come before task_.reset().
      task_->CancelDownload();
      const std::wstring& path = task_->localPath();
      if (!path.empty() && Utility::pathExists(path)) {
        if (task_->CanDeleteLocalCopy()) {
          platform::DeleteFileW(path);
        } else {
          VD_LOG_AS("CWardleEditWindowDlg::WindowProc", LEVEL_EVENT, 0,
                    "the edited file was not uploaded and is kept: %s", Utility::wideToAnsi(path).c_str());
        }
      }
    }
    task_.reset();
  }
  stopTimer();
  // QDialog::closeEvent() is not called, since it would call reject(), which leads back to
  // close(). Quitting loop_ is what lets DoModal() return.
  event->accept();
  hide();
  loop_.quit();
}

void CWardleEditWindowDlg::reject() {
  // Escape goes through the close handling like the window's close button.
  close();
}

QString CWardleEditWindowDlg::statusText() const { return status_->text(); }

int CWardleEditWindowDlg::progress() const { return progress_->value(); }

// setBusy() sets the range to 0..0, which Qt shows as a bar without a percentage, and
// setProgress() restores 0..100, so the maximum tells the two modes apart.
bool CWardleEditWindowDlg::progressBusy() const { return progress_->maximum() == 0; }

// isHidden() looks at the button's own flag, so the answer does not depend on whether the dialog
// is shown.
bool CWardleEditWindowDlg::buttonsVisible() const { return !retry_->isHidden() && !cancel_->isHidden(); }

void CWardleEditWindowDlg::stopTimer() { timer_.stop(); }

void CWardleEditWindowDlg::startTimer(int periodMs) { timer_.start(periodMs); }

void CWardleEditWindowDlg::showButtons(bool visible) {
  retry_->setVisible(visible);
  cancel_->setVisible(visible);
}

void CWardleEditWindowDlg::setStatus(const std::wstring& text) { status_->setText(QString::fromStdWString(text)); }

void CWardleEditWindowDlg::setProgress(int percent) {
  if (progress_->maximum() != 100) progress_->setRange(0, 100);
  progress_->setValue(percent);
}

void CWardleEditWindowDlg::setBusy() {
  progress_->setRange(0, 0);
  // Drawn now: the UI thread may block in the step that follows.
  if (progress_->isVisible()) progress_->repaint();
}

std::wstring CWardleEditWindowDlg::withName(const wchar_t* format) const {
  std::wstring text = format;
  const std::wstring& name = task_->fileName();
  size_t at = text.find(L"%s");
  // The name is inserted as text and not passed to a formatter, so a percent sign in it has no
  // effect. The result is cut to 1023 characters, leaving room for a terminator in a buffer of
  // 1024.
  if (at != std::wstring::npos) text.replace(at, 2, name);
  if (text.size() > kStatusBufferSize - 1) text.resize(kStatusBufferSize - 1);
  return text;
}
