// The file-system manager of a context: every module works on single local
// or remote files and folders through it, naming the target with a
// FileObjectId and, for most operations, a FileObjectKind (0 local file,
// 1 remote file, 2 local folder, 3 remote folder). Obtained from the context
// (UserContext::getSyncFileSystemMgr) and never deleted by its users. Other
// modules call it through its virtual slots, so their order never changes:
// new operations go at the end. Every operation returns 0 or a result code.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/VDCommonExport.h"
#include "common/transfer/RestFile.h"

struct DownloadTimesInfo;

class VDCOMMON_API SyncFileSystemMgr {
 public:
  SyncFileSystemMgr();
  SyncFileSystemMgr(const SyncFileSystemMgr&);
  SyncFileSystemMgr& operator=(const SyncFileSystemMgr&);
  virtual ~SyncFileSystemMgr();  // slot 0

  // 1: creates the remote folder `name` under `parent` (kind 3 only) with an
  // extra type and the server's merge of an existing folder of that name.
  virtual int create(const FileObjectId& parent, const std::wstring& name, FILE_DIR_INFO& out, int kind, int extraType,
                     int autoMerge) = 0;
  // 2: creates the folder `name` under `parent` (kinds 2 and 3).
  virtual int create(const FileObjectId& parent, const std::wstring& name, FILE_DIR_INFO& out, int kind) = 0;
  virtual int remove(const FileObjectId& object, int kind) = 0;                                            // 3
  virtual int move(const FileObjectId& object, const FileObjectId& targetFolder, int flag, int kind) = 0;  // 4
  virtual int copy(const FileObjectId& object, const FileObjectId& targetFolder, int flag, int kind) = 0;  // 5
  virtual int rename(const FileObjectId& object, const std::wstring& newName, int kind) = 0;               // 6
  virtual int getProperty(const FileObjectId& object, FILE_DIR_INFO& out, int kind) = 0;                   // 7
  // 8: 0 when the object exists, else -9009 or the server's code.
  virtual int isExist(const FileObjectId& object, int kind) = 0;
  virtual int listFolder(const FileObjectId& folder, std::list<FILE_DIR_INFO>& out, int kind) = 0;  // 9
  // 10: one page of a remote folder's entries.
  virtual int listPage(const FileObjectId& folder, std::list<FILE_DIR_INFO>& out, const PageParam& page,
                       int64_t& total) = 0;
  // 11: the versions of a remote file (kind 1 only).
  virtual int listFileVersion(const FileObjectId& file, std::vector<FileVersionRecord>& out, int kind) = 0;
  // 12 to 14: remote look-up by name, a free name, a user's permission bits.
  virtual int getRemoteInfoByName(const FileObjectId& object, FILE_DIR_INFO& out) = 0;
  virtual int getNewName(const FileObjectId& object, std::wstring& name) = 0;
  virtual int getFilePermissions(const FileObjectId& object, const int64_t& userId, int& permissions) = 0;
  // 15: the online viewing (mode 0) or editing (mode 1) address of a remote
  // file, when `userId` may use that mode; 0 with `uri` unchanged otherwise.
  virtual int getOnlineEditUri(const FileObjectId& file, int64_t userId, std::wstring& uri, const int& mode,
                               int& sizeMax) = 0;
  // 16 to 18: zip listings and extraction on the server, a download counter.
  virtual int listZipFileItem(const FileObjectId& folder, int64_t fileId, int64_t ownerId, std::string parentId,
                              int pageSize, int offset, std::list<FILE_DIR_INFO>& out) = 0;
  virtual int unZipRemoteFile(const FileObjectId& folder, int64_t fileId, int64_t ownerId, int64_t parent,
                              std::string password, std::string ids) = 0;
  virtual int getDownloadNumber(const FileObjectId& object, int64_t accountId, int64_t userId,
                                DownloadTimesInfo& out) = 0;
  // 19 to 21: the edit lock of a remote file.
  virtual int GetEditFileLock(const FileObjectId& file, std::wstring& lockInfo) = 0;
  virtual int SetEditFileLock(const FileObjectId& file) = 0;
  virtual int ReleaseEditFileLock(const FileObjectId& file) = 0;

  // A new manager for the context (owned by the context that asked for it).
  static SyncFileSystemMgr* create(UserContext* context);
};
