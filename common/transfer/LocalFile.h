// A file on a local disk: remove, rename, move, existence, reads and writes
// at an offset through one open handle, and its id, size and times; with the
// two path operations that need no object (create at a size, read a path's
// id, size and times). The block threads of a transfer read or write it at
// once; its owner opens and closes it around them.
#pragma once

#include "common/transfer/FileObject.h"
#include "foundation/ThreadAnnotations.h"
#include "platform/File.h"

class VDCOMMON_API LocalFile : public IFile {
 public:
  LocalFile(const FileObjectId& id, UserContext* context);
  ~LocalFile() override;

  int remove() override;
  // Renames the file within its folder. -9008 for the name it already has
  // (compared exactly), -9403 for a name that is no plain entry name.
  int rename(const std::wstring& newName) override;
  // Moves the file into `targetFolder` (its localPath) under its name; -9008
  // when the file already lies there. `flag` is not used.
  int move(const FileObjectId& targetFolder, int flag) override;
  bool isExist() override;
  // Opens the file: mode 1 for reading and writing, any other for reading.
  int open(int mode) override;
  int close() override;
  // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
  int read(const int64_t& offset, int size, void* buffer) override EXCLUDES(mutex_);
  // Writes `size` bytes at `offset`.
  int write(const void* data, int size, const int64_t& offset) override EXCLUDES(mutex_);
  // Refreshes the type and the masked id, size and times from the file.
  int getProperty(FILE_DIR_INFO& out, const int& mask) override;
  // With both time bits in `mask`, sets the file's times from `info`
  // (creating an empty file when it is missing); else does nothing.
  int setProperty(const FILE_DIR_INFO& info, const int& mask) override;

  // Creates the file `path` (or opens an existing one) and makes it exactly
  // `size` bytes long. -9021 when its folder is missing.
  static int create(const std::wstring& path, const int64_t& size);

  // Reads the id, size, creation and modification times of `path` into
  // `out`; its type becomes 0 for a folder or a drive root and stays as it
  // was otherwise. -9021 when the parent folder is missing.
  static int getPropertyByPath(const std::wstring& path, FILE_DIR_INFO& out);

 protected:
  // Stores `code` in lastError and returns it.
  int failWith(int code) {
    lastError = code;
    return code;
  }

  UserContext* context_;  // not owned
  platform::File file_;
  // Orders the reads and writes of the block threads, one at a time; it
  // guards no member (the handle is opened and closed around them).
  locking::Mutex mutex_;
};
