// The file-system manager: builds the object of the call's kind for one call,
// forwards to it, logs a failure and destroys the object. Any thread of the
// context calls it.
#pragma once

#include <string>

#include "common/transfer/SyncFileSystemMgr.h"
#include "foundation/ThreadAnnotations.h"

class FilterMgr;
class SysConfigureMgr;

class SyncFileSystemMgrImpl : public SyncFileSystemMgr {
 public:
  // The context whose nodes it handles, and that context's name filter and
  // server settings (either may be null: nothing is filtered or excluded).
  SyncFileSystemMgrImpl(UserContext* context, FilterMgr* filter, SysConfigureMgr* sysConfigure);
  ~SyncFileSystemMgrImpl() override;

  int create(const FileObjectId& parent, const std::wstring& name, FILE_DIR_INFO& out, int kind, int extraType,
             int autoMerge) override;
  int create(const FileObjectId& parent, const std::wstring& name, FILE_DIR_INFO& out, int kind) override;
  int remove(const FileObjectId& object, int kind) override;
  int move(const FileObjectId& object, const FileObjectId& targetFolder, int flag, int kind) override;
  int copy(const FileObjectId& object, const FileObjectId& targetFolder, int flag, int kind) override;
  int rename(const FileObjectId& object, const std::wstring& newName, int kind) override;
  int getProperty(const FileObjectId& object, FILE_DIR_INFO& out, int kind) override;
  int isExist(const FileObjectId& object, int kind) override;
  int listFolder(const FileObjectId& folder, std::list<FILE_DIR_INFO>& out, int kind) override;
  int listPage(const FileObjectId& folder, std::list<FILE_DIR_INFO>& out, const PageParam& page,
               int64_t& total) override;
  int listFileVersion(const FileObjectId& file, std::vector<FileVersionRecord>& out, int kind) override;
  int getRemoteInfoByName(const FileObjectId& object, FILE_DIR_INFO& out) override;
  int getNewName(const FileObjectId& object, std::wstring& name) override;
  int getFilePermissions(const FileObjectId& object, const int64_t& userId, int& permissions) override;
  int getOnlineEditUri(const FileObjectId& file, int64_t userId, std::wstring& uri, const int& mode,
                       int& sizeMax) override EXCLUDES(typeListsMutex_);
  int listZipFileItem(const FileObjectId& folder, int64_t fileId, int64_t ownerId, std::string parentId, int pageSize,
                      int offset, std::list<FILE_DIR_INFO>& out) override;
  int unZipRemoteFile(const FileObjectId& folder, int64_t fileId, int64_t ownerId, int64_t parent, std::string password,
                      std::string ids) override;
  int getDownloadNumber(const FileObjectId& object, int64_t accountId, int64_t userId, DownloadTimesInfo& out) override;
  int GetEditFileLock(const FileObjectId& file, std::wstring& lockInfo) override;
  int SetEditFileLock(const FileObjectId& file) override;
  int ReleaseEditFileLock(const FileObjectId& file) override;

  // The user's level for the online use of `file` (-1 none, 0 viewing, 1
  // editing), from the type lists of the last check and the permission bits.
  int onlineEditLevel(const FileObjectId& file, int64_t userId) EXCLUDES(typeListsMutex_);

 private:
  // -9403 when `name` holds "\" or "/" or the context's name filter refuses it.
  int checkName(const std::wstring& name);
  // The attribute bits that the server's system configuration keeps out of
  // local listings.
  uint32_t excludedAttributes();

  UserContext* context_;       // not owned
  FilterMgr* const filter_;    // not owned
  SysConfigureMgr* const sysConfigure_;  // not owned
  locking::Mutex typeListsMutex_;
  std::wstring previewTypes_ GUARDED_BY(typeListsMutex_);
  std::wstring preeditTypes_ GUARDED_BY(typeListsMutex_);
};
