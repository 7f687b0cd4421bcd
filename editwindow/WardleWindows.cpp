// The edit task: download, open, watch, upload, release.
#include "editwindow/WardleWindows.h"

#include <cstdlib>
#include <memory>

#include "editwindow/MessageBoxes.h"
#include "editwindow/WardleWindowClient.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/OpenFiles.h"
#include "platform/ShellOpen.h"
#include "platform/StartProgram.h"
#include "platform/Window.h"

namespace {

constexpr const char* kLogCategory = "WardleWindows";

const wchar_t kCacheFolderName[] = L".LocalClientEditCache";

// The pause after the download request and between attempts to get the
// file from the editor.
constexpr uint32_t kDownloadPauseMs = 1000;
constexpr uint32_t kRetryPauseMs = 1000;
// How long OpenEditFile waits for a finished download's file to appear.
constexpr uint64_t kFileArrivalWaitMs = 10000;
// Passes in state 2 without the editor's window before giving up on it.
constexpr int kWindowPassLimit = 20;
// What an upload still in the service's list reports at most: its commit
// has not been answered, so the save is not done.
constexpr int kUploadListedPercent = 99;
// Window titles are read into a buffer of 256 characters.
constexpr size_t kTitleBufferSize = 256;

// A new task group: a GUID in upper case.
std::string newGroup() {
  char* guid = Utility::createGuidString();
  if (guid == nullptr) return std::string();
  std::string group = Utility::toUpper(guid);
  std::free(guid);
  return group;
}

// True for a name that stays one plain entry of the cache folder.
bool isPlainFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

// The system's debug output of the edit task; kept in the log's trace level.
void debugOutput(const char* function, const std::string& text) {
  VD_LOG_AS(function, LEVEL_TRACE, 0, "%s", text.c_str());
}

}  // namespace

WardleWindows::WardleWindows() : settings_(EditWindowSettings::load()) {}

WardleWindows::~WardleWindows() = default;

int WardleWindows::CreateWardleTask(int64_t fileId, int64_t ownerId, int64_t parentId, const std::wstring& fileName,
                                    int32_t userType) {
  if (fileId == -1 || ownerId == -1 || parentId == -1) {
    VD_LOG_AS("WardleWindows::CreateWardleTask", LEVEL_TRACE, RC_FAILED,
              "WardleWindows::CreateWardleTask: invalid param!");
    return RC_FAILED;
  }
  if (!isPlainFileName(fileName)) {
    // The name becomes a path below the cache folder: it must stay one entry.
    VD_LOG_AS("WardleWindows::CreateWardleTask", LEVEL_ERROR, RC_FAILED,
              "WardleWindows::CreateWardleTask: invalid file name! name:%s", Utility::wideToAnsi(fileName).c_str());
    return RC_FAILED;
  }
  fileId_ = fileId;
  ownerId_ = ownerId;
  parentId_ = parentId;
  fileName_ = fileName;
  userType_ = userType;
  localPath_.clear();
  baselineTime_ = 0;
  return RC_OK;
}

int WardleWindows::Download() {
  const std::string group = newGroup();
  const std::wstring drive = Utility::getMaxFreeSpaceDrive();
  int result = RC_FAILED;
  std::wstring folder;
  if (drive.empty()) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "no drive for the edit cache");
  } else {
    folder = drive + kCacheFolderName + L"\\" + std::to_wstring(Utility::getCurrentFileTime());
    if (!Utility::pathExists(folder)) {
      int created = Utility::createDirectories(folder);
      if (created != 0)
        VD_LOG(LEVEL_ERROR, created, "cannot create the cache folder %s", Utility::wideToAnsi(folder).c_str());
    }
    result = WardleWindowClient().downloadFile(fileId_, ownerId_, Utility::wideToUtf8(fileName_),
                                               Utility::wideToUtf8(folder), group);
    if (result != RC_OK)
      VD_LOG(LEVEL_ERROR, result, "download request failed, fileid:%lld group:%s", static_cast<long long>(fileId_),
             group.c_str());
    localPath_ = folder + L"\\" + fileName_;
  }
  downloadGroup_ = group;
  uploadGroup_.clear();
  uploadFailed_ = false;

  platform::currentClock().sleepMs(kDownloadPauseMs);
  debugOutput("WardleWindows::Download", Utility::wideToUtf8(localPath_));
  int64_t time = 0;
  if (readLastWriteTime(time)) {
    baselineTime_ = time;
    debugOutput("WardleWindows::Download", "--------------------------------GetFileAttributesEx success");
  } else {
    debugOutput("WardleWindows::Download", "--------------------------------GetFileAttributesEx failed");
  }
  debugOutput("WardleWindows::Download",
              Utility::formatString("--------------------------WardleWindows::Download modfytime : %d, error : %d",
                                    static_cast<int>(static_cast<uint32_t>(baselineTime_)),
                                    static_cast<int>(platform::GetLastError())));
  state_ = EDIT_TASK_DOWNLOADING;
  return result;
}

int WardleWindows::GetTaskProgress() {
  if (state_ == EDIT_TASK_SAVING && uploadFailed_) return RC_FAILED;
  const std::string& group = state_ == EDIT_TASK_SAVING ? uploadGroup_ : downloadGroup_;
  const bool saving = state_ == EDIT_TASK_SAVING && !group.empty();
  WardleTaskInfo info;
  int result = WardleWindowClient().getTask(group, info);
  if (result != RC_OK) {
    if (!saving) return result;
    // The service is away (restarting, say): the upload goes on or resumes
    // in it, and only its own answer ends the save. Keep waiting.
    VD_LOG(LEVEL_WARNING, result, "upload group %s not read; waiting for the service", group.c_str());
    return savingPercent_;
  }
  if (info.errorCode != 0) {
    VD_LOG(LEVEL_ERROR, info.errorCode, "task group %s failed", group.c_str());
    return RC_FAILED;
  }
  if (state_ == EDIT_TASK_SAVING && !group.empty()) {
    if (!info.group.empty()) {
      // Still listed: the server has not answered the commit yet, however
      // many bytes were sent. The upload is over only once the service has
      // taken it off its list.
      if (info.transedSize >= info.size) uploadSeenComplete_ = true;
      int percent = kUploadListedPercent;
      if (info.size > 0)
        percent = static_cast<int>(static_cast<float>(info.transedSize) / static_cast<float>(info.size) * 100.0f);
      savingPercent_ = percent < kUploadListedPercent ? percent : kUploadListedPercent;
      return savingPercent_;
    }
    // An empty answer also comes from a service that has no user logged in
    // yet (just started): only "not found" means the group has left.
    const int exists = WardleWindowClient().isTaskExist(group);
    if (exists != RC_TASK_NOT_FOUND) {
      VD_LOG(LEVEL_WARNING, exists, "upload group %s not answered; waiting for the service", group.c_str());
      return savingPercent_;
    }
    if (!uploadSeenComplete_ && !uploadVanishedLogged_) {
      uploadVanishedLogged_ = true;
      VD_LOG(LEVEL_WARNING, RC_TASK_NOT_FOUND,
             "upload group %s is no longer listed and was not seen complete (deleted in the transfer list?); "
             "the edited file is kept: %s",
             group.c_str(), Utility::wideToAnsi(localPath_).c_str());
    }
    return 100;
  }
  if (info.size <= 0) return 100;
  return static_cast<int>(static_cast<float>(info.transedSize) / static_cast<float>(info.size) * 100.0f);
}

int WardleWindows::OpenEditFile() {
  // A finished download's file may still be on its way into place: wait for
  // it a little, then give up through the dialog's failure path.
  platform::Clock& clock = platform::currentClock();
  const uint64_t start = clock.tickMs();
  while (localPath_.empty() || !Utility::pathExists(localPath_)) {
    if (clock.tickMs() - start >= kFileArrivalWaitMs) {
      VD_LOG(LEVEL_ERROR, RC_FAILED, "the downloaded file is missing: %s", Utility::wideToAnsi(localPath_).c_str());
      return RC_FAILED;
    }
    clock.sleepMs(kRetryPauseMs);
  }
  // The download is complete now: this is the time the edit is compared with.
  int64_t time = 0;
  if (readLastWriteTime(time)) baselineTime_ = time;

  std::string native;
  if (!platform::nativePathOf(localPath_, native)) {
    VD_LOG(LEVEL_ERROR, RC_FAILED, "no native path for %s", Utility::wideToAnsi(localPath_).c_str());
    return RC_FAILED;
  }
  platform::DWORD opened = platform::shellOpen(native);
  if (opened == platform::ERROR_SUCCESS) {
    state_ = EDIT_TASK_WAIT_WINDOW;
    return RC_OK;
  }
  VD_LOG(LEVEL_WARNING, static_cast<int>(opened), "the desktop could not open %s", native.c_str());
  if (!settings_.openWithProgram.empty() &&
      platform::startProgram(settings_.openWithProgram, {native}) == platform::ERROR_SUCCESS) {
    state_ = EDIT_TASK_WAIT_WINDOW;
    return RC_OK;
  }
  showMessageBox(L"文件打开失败！请重试！", kMessageCaption, MessageButtons::kOk);
  return RC_FAILED;
}

void WardleWindows::FindEditWindow() {
  notFound_ = true;
  const std::string name = Utility::wideToAnsi(fileName_);
  for (std::string title : platform::windowTitles()) {
    if (title.size() > kTitleBufferSize - 1) title.resize(kTitleBufferSize - 1);
    if (title.empty() || name.empty() || title.find(name) == std::string::npos) continue;
    if (state_ == EDIT_TASK_WAIT_WINDOW) {
      state_ = EDIT_TASK_EDITING;
      tickCount_ = 0;
    }
    notFound_ = false;
  }
  if (state_ == EDIT_TASK_WAIT_WINDOW) {
    if (tickCount_ >= kWindowPassLimit) {
      state_ = EDIT_TASK_WINDOW_UNSEEN;
      tickCount_ = 0;
    } else {
      ++tickCount_;
    }
  }
}

int WardleWindows::Upload() {
  platform::Clock& clock = platform::currentClock();
  const uint64_t start = clock.tickMs();
  for (;;) {
    platform::DWORD access = platform::checkExclusiveAccess(localPath_);
    if (access == platform::ERROR_SUCCESS) break;
    VD_LOG_AS("WardleWindows::Upload", LEVEL_TRACE, 0, "WardleWindows::upload: open file failed! error=%d name:%s",
              static_cast<int>(access), Utility::wideToAnsi(fileName_).c_str());
    if (clock.tickMs() - start >= settings_.editorWaitMs) {
      // The editor never let go, or the file is gone: keep everything as it
      // is and let the user try again.
      VD_LOG_AS("WardleWindows::Upload", LEVEL_ERROR, RC_FAILED, "gave up waiting for %s after %u ms; the file is kept",
                Utility::wideToAnsi(localPath_).c_str(), settings_.editorWaitMs);
      uploadFailed_ = true;
      state_ = EDIT_TASK_SAVING;
      return RC_FAILED;
    }
    clock.sleepMs(kRetryPauseMs);
  }
  int result = requestUpload();
  state_ = EDIT_TASK_SAVING;
  return result;
}

int WardleWindows::requestUpload() {
  int64_t newTime = 0;
  if (!readLastWriteTime(newTime)) newTime = baselineTime_;
  debugOutput("WardleWindows::Upload",
              Utility::formatString("--------------------------WardleWindows::Upload modfytime : %d",
                                    static_cast<int>(static_cast<uint32_t>(newTime))));
  uploadFailed_ = false;
  uploadSeenComplete_ = false;
  uploadVanishedLogged_ = false;
  savingPercent_ = 0;
  if (fileId_ == -1 || newTime <= baselineTime_) return RC_OK;
  const std::string group = newGroup();
  int result = WardleWindowClient().upload(Utility::wideToUtf8(localPath_), parentId_, ownerId_, userType_, group);
  uploadGroup_ = group;
  if (result != RC_OK) {
    VD_LOG_AS("WardleWindows::Upload", LEVEL_ERROR, result, "upload request failed, group:%s; the file is kept",
              group.c_str());
    uploadFailed_ = true;
  }
  return result;
}

int WardleWindows::ReleaseEditLock(bool moveToDone) {
  if (fileId_ == -1 || ownerId_ == -1) return RC_OK;
  int result = WardleWindowClient().ReleaseFileLockStatus(fileId_, ownerId_, parentId_, fileName_);
  if (result == RC_OK && moveToDone) state_ = EDIT_TASK_DONE;
  return result;
}

void WardleWindows::ResumeUpload() {
  if (state_ != EDIT_TASK_SAVING) return;
  if (uploadFailed_) {
    Upload();
    return;
  }
  WardleWindowClient().resumeTask(uploadGroup_);
}

int WardleWindows::CancelDownload() { return WardleWindowClient().delTask(downloadGroup_); }

bool WardleWindows::CanDeleteLocalCopy() {
  if (state_ == EDIT_TASK_START || state_ == EDIT_TASK_DOWNLOADING) return true;
  // An editor that has the file open again would save into nothing.
  const platform::DWORD access = platform::checkExclusiveAccess(localPath_);
  if (access != platform::ERROR_SUCCESS && access != platform::ERROR_FILE_NOT_FOUND &&
      access != platform::ERROR_PATH_NOT_FOUND)
    return false;
  if (state_ == EDIT_TASK_DONE) return uploadGroup_.empty() || uploadSeenComplete_;
  if (state_ == EDIT_TASK_SAVING) return false;
  int64_t time = 0;
  return readLastWriteTime(time) && time <= baselineTime_;
}

bool WardleWindows::readLastWriteTime(int64_t& time) const {
  if (localPath_.empty()) return false;
  platform::FileAttributeData data;
  if (!platform::GetFileAttributesExW(localPath_, &data)) return false;
  time = data.lastWriteTime;
  return true;
}
