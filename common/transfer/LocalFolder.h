// A folder on a local disk: create one level, remove an empty folder,
// rename, move, existence, its id and times, and its listing (sub-folders
// before files, entries with excluded attributes left out).
#pragma once

#include <cstdint>

#include "common/transfer/FileObject.h"

class VDCOMMON_API LocalFolder : public IFolder {
 public:
  // `excludedAttributes`: the attribute bits of entries that the listing
  // leaves out (the server's backup-disable attribute mask; 0 leaves out
  // nothing).
  LocalFolder(const FileObjectId& id, UserContext* context, uint32_t excludedAttributes = 0);
  ~LocalFolder() override;

  using IFolder::create;
  // Creates the one folder localPath (its parent must exist); -9008 when the
  // path exists, -9021 when the parent is missing.
  int create() override;
  // Removes the folder when it is empty.
  int remove() override;
  int rename(const std::wstring& newName) override;
  int move(const FileObjectId& targetFolder, int flag) override;
  bool isExist() override;
  // Replaces `out` with the folder's entries: sub-folders first, then files,
  // each in the file system's order. -9009 for a missing folder.
  int listFolder(std::list<FILE_DIR_INFO>& out) override;
  // Refreshes the type and the masked id and times (no size) from the folder.
  int getProperty(FILE_DIR_INFO& out, const int& mask) override;

 private:
  int failWith(int code) {
    lastError = code;
    return code;
  }
  bool excluded(uint32_t attributes) const { return (attributes & excludedAttributes_) != 0; }
  int listDriveRoot(std::list<FILE_DIR_INFO>& out, std::list<FILE_DIR_INFO>& files);
  int listFromHandle(std::list<FILE_DIR_INFO>& out, std::list<FILE_DIR_INFO>& files);

  UserContext* context_;  // not owned
  uint32_t excludedAttributes_;
};
