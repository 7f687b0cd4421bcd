// A folder on the cloud server, named by its owner id and node id: creation
// (from the cached parent id and name), removal, renaming, copies, moves,
// existence, the whole listing and single pages, its information, the
// look-up of an entry by name, a free name, a user's permission bits, zip
// listings and extraction, and a download counter. Every server call borrows
// its own REST client from the network manager of the context it was
// made in, taken once when it is made.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/transfer/FileObject.h"

class NetworkMgr;

struct DownloadTimesInfo;

// The cached information of a server record, every field the server gives
// (ids, owner, name, type, size, times, versions, object id, modifier name
// and id, fingerprint, extra type, lock status, status, permissions, the
// set-author flag and the flag bits).
VDCOMMON_API FILE_DIR_INFO fileItemToDirInfo(const FileItem& item);

// The next candidate of a free-name search: `name` without a trailing
// "(<digits>)" and with "(<counter>)" appended ("a.txt" -> "a.txt(2)",
// "b(2)" -> "b(3)", "report (final).docx" -> "report (final).docx(2)").
VDCOMMON_API std::wstring nextFreeNameCandidate(const std::wstring& name, int64_t counter);

class VDCOMMON_API RestFolder : public IFolder {
 public:
  RestFolder(const FileObjectId& id, UserContext* context);
  ~RestFolder() override;

  // Creates the folder named by the cached parent id and name; -9008 when
  // the name is taken. The cache then holds the new folder.
  int create(int extraType, bool autoMerge) override;
  int create() override;
  int remove() override;
  int rename(const std::wstring& newName) override;
  int copy(const FileObjectId& targetFolder, int flag) override;
  int move(const FileObjectId& targetFolder, int flag) override;
  // True when the folder exists; lastError holds 0, -9009 or the server's code.
  bool isExist() override;
  // Replaces `out` with every entry, asked for in pages of 1000.
  int listFolder(std::list<FILE_DIR_INFO>& out) override;
  int getProperty(FILE_DIR_INFO& out, const int& mask) override;

  // Slot 13: appends one page of entries; `total` receives the entry count.
  virtual int listPage(std::list<FILE_DIR_INFO>& out, const PageParam& page, int64_t& total);
  // Slot 14: the entry of `object`'s name and type in its parent folder; 0
  // with `out` untouched when there is none, -9008 when only an entry of the
  // other type has the name.
  virtual int getRemoteInfoByName(const FileObjectId& object, FILE_DIR_INFO& out);
  // Slot 15: turns `name` into a name that is free in `object`'s parent.
  virtual int getNewName(const FileObjectId& object, std::wstring& name);
  // Slot 16: a user's permission bits on `object`.
  virtual int getFilePermissions(const FileObjectId& object, const int64_t& userId, int& permissions);
  // Slot 17: one page of the entries of a zip file below its entry `parentId`.
  virtual int listZipFileItem(int64_t fileId, int64_t ownerId, std::string parentId, int pageSize, int offset,
                              std::list<FILE_DIR_INFO>& out);
  // Slot 18: extracts entries of a zip file (all for empty `ids`) into `parent`.
  virtual int UnzipOnlineFile(int64_t fileId, int64_t ownerId, int64_t parent, std::string password, std::string ids);
  // Slot 19: a user's download counter.
  virtual int getDownloadNumber(int64_t accountId, int64_t userId, DownloadTimesInfo& out);

 private:
  int failWith(int code) {
    lastError = code;
    return code;
  }
  bool ownerOrIdMissing() const { return ownerId == -1 || info.id == -1; }

  UserContext* context_;  // not owned
  NetworkMgr* network_;   // the context's, taken when made; not owned
};
