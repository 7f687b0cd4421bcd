#pragma once
// One cloud file opened for local editing: where its copy lies in the edit
// cache, where it lives in the cloud and how far its edit has come. Built by
// the shell-integration proxy, kept by LocalEditMgr and mirrored into the
// local-edit database.
#include <cstdint>
#include <string>

// The state of one edit. Values 2 and 3 are not used.
enum LOCALlEDITSTATUS : int32_t {
  LOCALEDIT_ADDED = 0,     // registered; the download into the edit cache is queued or running
  LOCALEDIT_EDITING = 1,   // open in an editor; the monitor watches the copy
  LOCALEDIT_COMPLETE = 4,  // the changed copy was queued for upload, or the edit ended
  LOCALEDIT_ERROR = 5,     // the upload of the changed copy failed
};

struct LocalEditInfo {
  // Monitor passes of grace a fresh record gets before an unchanged copy
  // that nobody holds counts as closed.
  static constexpr int kRetryPasses = 50;

  LocalEditInfo() = default;
  // A copy starts with the full grace, whatever the source has left.
  LocalEditInfo(const LocalEditInfo& other) { *this = other; retry = kRetryPasses; }
  // Moving (a list growing) keeps every field, the grace left included.
  LocalEditInfo(LocalEditInfo&& other) noexcept = default;
  LocalEditInfo& operator=(const LocalEditInfo& other) = default;
  LocalEditInfo& operator=(LocalEditInfo&& other) noexcept = default;

  int64_t ownerId = 0;   // owner (user or space) of the cloud file
  int64_t parentId = 0;  // cloud folder that holds the file
  int64_t id = -1;       // cloud id of the file; -1: no file
  std::wstring name;     // file name as shown in the cloud
  int32_t type = 0;      // node kind reported by the client (1: file); stored only
  int64_t ctime = 0;     // FILETIME; stored only
  int64_t mtime = 0;     // FILETIME; stored only
  int64_t size = 0;      // bytes; stored only
  std::wstring localPath;  // the copy in the edit cache: the record's key
  std::wstring opTime;     // when the last upload of the copy was queued (text)
  LOCALlEDITSTATUS status = LOCALEDIT_ADDED;
  // Last-write time (FILETIME) of the copy when it was last downloaded or
  // queued for upload: a later last-write time means the user changed it.
  int64_t modifyTime = 0;
  bool conflict = false;  // given by the client; kept in the database only
  int32_t retry = kRetryPasses;
};
