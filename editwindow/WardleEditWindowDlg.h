// The edit window's dialog: a small tool window in the bottom-right corner
// of the screen with a status text, a progress bar and the Retry and Cancel
// buttons. Its timer drives the edit task one step per tick: every 500 ms,
// every 3000 ms while the editor's window is watched.
#pragma once

#include <memory>
#include <string>

#include <QDialog>
#include <QEventLoop>
#include <QIcon>
#include <QTimer>

#include "editwindow/EditTaskParams.h"
#include "editwindow/WardleWindows.h"

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;

// The About box.
class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

class CWardleEditWindowDlg : public QDialog {
 public:
  explicit CWardleEditWindowDlg(QWidget* parent = nullptr);
  ~CWardleEditWindowDlg() override;

  // Takes the five values of the command line.
  void SetTaskParams(const EditTaskParams& params);

  // Shows the dialog and starts the edit task (see OnInitDialog), then runs
  // until the dialog has closed.
  void DoModal();

  // Places and shows the window, hides the buttons, creates the edit task
  // and, when it accepts the values, starts the timer at 500 ms.
  bool OnInitDialog();

  // One tick of the edit task.
  void OnEditTimer();

  // Retry: a new download before the save, or the save again.
  void OnBnClickedRetry();

  // Cancel: asks whether to close, and closes on Yes.
  void OnBnClickedCancel();

  // Opens the About box modally.
  void OnAbout();

  // What the tests look at.
  WardleWindows* task() { return task_.get(); }
  QTimer& timer() { return timer_; }
  QString statusText() const;
  int progress() const;
  // The bar shows a busy state (no percentage): while the file is started,
  // and after a failure.
  bool progressBusy() const;
  bool buttonsVisible() const;
  QAction* aboutAction() { return aboutAction_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  void stopTimer();
  void startTimer(int periodMs);
  void showButtons(bool visible);
  void setStatus(const std::wstring& text);
  void setProgress(int percent);
  void setBusy();
  std::wstring withName(const wchar_t* format) const;
  void placeBottomRight();

  QIcon icon_;
  std::unique_ptr<WardleWindows> task_;
  EditTaskParams params_;
  QProgressBar* progress_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* retry_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QAction* aboutAction_ = nullptr;
  QTimer timer_;
  QEventLoop loop_;
};
