// The edit task of the edit window: one cloud file carried through local
// editing. It downloads the file into a cache folder through the proxy,
// reports the progress of the current transfer, starts the file in its
// editor, watches the windows for one whose title shows the file's name,
// waits for the editor to let go of the file, uploads it when it changed and
// releases the server's edit lock. The dialog's timer calls one step per
// tick and moves the task through its states together with it.
//
// Every call runs on the UI thread and may block it (remote calls, the
// pause after the download request, the wait for the editor).
#pragma once

#include <cstdint>
#include <string>

#include "editwindow/EditWindowSettings.h"

// States of an edit task.
enum EditTaskState {
  EDIT_TASK_START = 0,          // the next tick requests a download
  EDIT_TASK_DOWNLOADING = 1,    // polling the download until it reports 100
  EDIT_TASK_WAIT_WINDOW = 2,    // the file was started; no window with its name seen yet
  EDIT_TASK_EDITING = 3,        // a window showing the name exists (or is assumed to)
  EDIT_TASK_SAVING = 4,         // the upload step ran; polling the upload
  EDIT_TASK_DONE = 5,           // the lock is released; the dialog closes
  EDIT_TASK_WINDOW_UNSEEN = 6,  // no editor window seen within the limit (transient)
};

class WardleWindows {
 public:
  WardleWindows();
  virtual ~WardleWindows();

  // Stores the file's values. Returns 0, or -1 (nothing stored) when an id
  // is -1 or the name is not a plain file name (empty, "." or "..", or
  // holding "/", "\" or NUL).
  int CreateWardleTask(int64_t fileId, int64_t ownerId, int64_t parentId, const std::wstring& fileName,
                       int32_t userType);

  // Requests the download into a new cache folder under a new task group and
  // moves to state 1 (also when the request failed). Returns the request's
  // result (0 when queued).
  int Download();

  // Polls the current task group (the upload's in state 4, else the
  // download's). Returns -1 for a failed task (and for a failed upload
  // request, or a refused commit), a negative code when the proxy could not
  // be asked, otherwise the percentage (100 for an empty or unknown group:
  // the service answers a finished group and one the user deleted alike).
  // An upload the service still lists reports at most 99: its last byte may
  // be sent, but the server has not answered its commit. While saving, a
  // service that cannot be asked, or cannot tell whether it lists the group
  // (no user logged in), is waited for: the last percentage is returned. An upload answered
  // with its transferred size equal to its size counts as seen complete
  // once it has left the list.
  int GetTaskProgress();

  // Starts the cached file in its editor (the desktop's opener, else the
  // configured "open with" program) and moves to state 2. Returns 0, or -1
  // when the file did not arrive or nothing could start it.
  int OpenEditFile();

  // One pass over the window titles; counts the passes in state 2 without a
  // match and moves to state 6 on the 21st.
  void FindEditWindow();

  // Waits (bounded) for the editor to let go of the file, requests the
  // upload when it changed, moves to state 4. Returns the request's result,
  // 0 when none was needed, -1 when the wait ran out.
  int Upload();

  // Releases the server's edit lock; with `moveToDone`, a successful release
  // moves to state 5. Returns 0 or the release's failure.
  int ReleaseEditLock(bool moveToDone);

  // In state 4: resumes the upload task group, or requests the upload again
  // when the request (or the wait before it) failed.
  void ResumeUpload();

  // Deletes the download task group. Returns the request's result.
  int CancelDownload();

  // True when deleting the cached copy loses nothing: editing has not
  // begun, the file is unchanged (no upload was needed), or its upload sent
  // every byte and then left the service's list (the commit was answered).
  // An upload group that left the list without being seen complete may have
  // been deleted by the user: the copy stays.
  bool CanDeleteLocalCopy();

  int state() const { return state_; }
  void setState(int state) { state_ = state; }
  int tickCount() const { return tickCount_; }
  void setTickCount(int count) { tickCount_ = count; }
  bool notFound() const { return notFound_; }
  const std::wstring& localPath() const { return localPath_; }
  const std::wstring& fileName() const { return fileName_; }
  const std::string& downloadGroup() const { return downloadGroup_; }
  const std::string& uploadGroup() const { return uploadGroup_; }
  int64_t baselineTime() const { return baselineTime_; }

 private:
  // Reads the last-write time of the cached copy; false when unreadable.
  bool readLastWriteTime(int64_t& time) const;
  // Requests the upload when the file changed; stores the group and whether
  // the request failed.
  int requestUpload();

  int64_t fileId_ = 0;
  int64_t ownerId_ = 0;
  int64_t parentId_ = 0;
  std::wstring fileName_;
  std::wstring localPath_;
  int32_t userType_ = 0;
  int64_t baselineTime_ = 0;  // FILETIME
  bool notFound_ = false;
  std::string downloadGroup_;
  std::string uploadGroup_;
  int state_ = EDIT_TASK_START;
  int tickCount_ = 0;
  bool uploadFailed_ = false;        // the upload request, or the wait before it, failed
  bool uploadSeenComplete_ = false;  // a poll saw the upload's transferred size reach its size
  bool uploadVanishedLogged_ = false;
  int savingPercent_ = 0;  // the upload's last percentage seen (at most 99)
  EditWindowSettings settings_;
};
