// A file on a local disk.
#include "common/transfer/LocalFile.h"

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/FileInfo.h"
#include "platform/LastError.h"

namespace {

const char kLogCategory[] = "LocalFile";

// -9009: the object does not exist.
constexpr int kObjectMissing = RC_CONFIG_MISSING;

// The error code SetFilePointerEx gives for a position before the start.
constexpr int kNegativeSeek = 131;

std::string utf8(const std::wstring& text) { return Utility::wideToUtf8(text); }

// Callers copy this into a local before they log, because a later platform call may replace the
// last error.
int lastPlatformError() { return static_cast<int>(platform::GetLastError()); }

// The result of an open or look-up of `path` that failed with `code`:
// -9021 when the path's folder is missing, else the code itself.
int openFailure(const std::wstring& path, int code) {
  // The parent is looked up only after a path-not-found failure. Opening C:\a\b.txt while C:\a is
  // missing gives -9021; if C:\a exists, or the failure was another one such as access denied, the
  // platform's code is returned unchanged.
  if (code == static_cast<int>(platform::ERROR_PATH_NOT_FOUND) && !Utility::pathExists(Utility::getParentPath(path))) {
    return RC_PARENT_MISSING;
  }
  return code;
}

}  // namespace

LocalFile::LocalFile(const FileObjectId& id, UserContext* context) : IFile(id), context_(context) {}

LocalFile::~LocalFile() = default;

int LocalFile::remove() {
  if (localPath.empty()) return failWith(RC_INVALID_PARAM);
  // Testing first gives a missing file its own result, -9009, instead of whatever code the delete
  // would report.
  if (!Utility::pathExists(localPath)) {
    VD_LOG(LEVEL_ERROR, kObjectMissing, "remove local file %s failed, file not exist.", utf8(localPath).c_str());
    return failWith(kObjectMissing);
  }
  int rc = Utility::deleteFileOrEmptyDir(localPath);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "remove local file %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  return 0;
}

int LocalFile::rename(const std::wstring& newName) {
  if (localPath.empty() || newName.empty()) return failWith(RC_INVALID_PARAM);
  // The new name is appended to the parent path below, so it has to be a plain entry name for the
  // file to stay in its folder.
  if (!isPlainEntryName(newName)) {
    VD_LOG(LEVEL_ERROR, RC_NAME_FILTERED, "rename local file %s failed, invalid name.", utf8(localPath).c_str());
    return failWith(RC_NAME_FILTERED);
  }
  // The comparison is exact, so renaming a.txt to a.txt is a conflict, while a.txt to A.txt goes
  // on to the move and can change the case.
  if (Utility::getFileName(localPath) == newName) {
    VD_LOG(LEVEL_ERROR, RC_NAME_CONFLICT, "rename local file %s failed, same path exist.", utf8(localPath).c_str());
    return failWith(RC_NAME_CONFLICT);
  }
  int rc = Utility::moveFile(localPath, Utility::getParentPath(localPath) + L"\\" + newName);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "rename local file %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  info.name = newName;
  return 0;
}

int LocalFile::move(const FileObjectId& targetFolder, int /*flag*/) {
  if (localPath.empty() || targetFolder.localPath.empty()) return failWith(RC_INVALID_PARAM);
  std::wstring name = Utility::getFileName(localPath);
  if (!isPlainEntryName(name)) {
    VD_LOG(LEVEL_ERROR, RC_NAME_FILTERED, "move local file %s failed, invalid name.", utf8(localPath).c_str());
    return failWith(RC_NAME_FILTERED);
  }
  // The parent path is compared as text with the target. For C:\a\x.txt the target C:\a is a
  // conflict, and the target C:\b moves the file to C:\b\x.txt.
  if (Utility::getParentPath(localPath) == targetFolder.localPath) {
    VD_LOG(LEVEL_ERROR, RC_NAME_CONFLICT, "move local file %s failed, same path exist.", utf8(localPath).c_str());
    return failWith(RC_NAME_CONFLICT);
  }
  int rc = Utility::moveFile(localPath, targetFolder.localPath + L"\\" + name);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "move local file %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  return 0;
}

// False has two meanings: for an empty path lastError is set to RC_INVALID_PARAM, while for a file
// that is simply absent lastError is left as it was.
bool LocalFile::isExist() {
  if (localPath.empty()) {
    lastError = RC_INVALID_PARAM;
    return false;
  }
  return Utility::pathExists(localPath);
}

int LocalFile::open(int mode) {
  if (localPath.empty()) return failWith(RC_INVALID_PARAM);
  // A second open keeps the current handle and ignores `mode`; the access chosen by the first open
  // holds until close.
  if (file_.isOpen()) return 0;
  // The create flag is absent on purpose of access only: opening a missing file fails here,
  // whereas create and setProperty pass that flag.
  unsigned flags = platform::kFileRead | (mode == 1 ? platform::kFileWrite : 0u);
  if (!file_.open(longPathOf(localPath), flags)) {
    int rc = lastPlatformError();
    VD_LOG(LEVEL_ERROR, rc, "open file of %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  return 0;
}

// Takes no lock, so it must not run while a block thread is still inside read or write.
int LocalFile::close() {
  file_.close();
  return 0;
}

int LocalFile::read(const int64_t& offset, int size, void* buffer) {
  locking::MutexLock guard(mutex_);
  if (!file_.isOpen()) return failWith(RC_FILE_NOT_OPEN);
  if (buffer == nullptr || size < 0) return failWith(RC_INVALID_PARAM);
  // This must come before the cast to unsigned below, where an offset of -1 would turn into
  // 18446744073709551615.
  if (offset < 0) {
    VD_LOG(LEVEL_ERROR, kNegativeSeek, "seek file of %s failed.", utf8(localPath).c_str());
    return failWith(kNegativeSeek);
  }
  size_t got = 0;
  if (!file_.readAt(buffer, static_cast<size_t>(size), static_cast<uint64_t>(offset), &got)) {
    int rc = lastPlatformError();
    VD_LOG(LEVEL_ERROR, rc, "read file of %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  // The count can be smaller than `size` at the end of the file: reading 4096 bytes at offset 4096
  // of a 5000-byte file gives 904.
  return static_cast<int>(got);
}

int LocalFile::write(const void* data, int size, const int64_t& offset) {
  locking::MutexLock guard(mutex_);
  if (!file_.isOpen()) return failWith(RC_FILE_NOT_OPEN);
  if (data == nullptr || size < 0) return failWith(RC_INVALID_PARAM);
  if (offset < 0) {
    VD_LOG(LEVEL_ERROR, kNegativeSeek, "seek file of %s failed.", utf8(localPath).c_str());
    return failWith(kNegativeSeek);
  }
  if (!file_.writeAt(data, static_cast<size_t>(size), static_cast<uint64_t>(offset))) {
    int rc = lastPlatformError();
    VD_LOG(LEVEL_ERROR, rc, "write file of %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  // writeAt hands back no byte count, so its success stands for the whole block and `size` is
  // returned; a write of 0 bytes returns 0.
  return size;
}

int LocalFile::getProperty(FILE_DIR_INFO& out, const int& mask) {
  if (localPath.empty()) return failWith(RC_INVALID_PARAM);
  // The look-up fills a local record, so a failure leaves both `out` and the cached `info`
  // untouched.
  FILE_DIR_INFO found;
  int rc = getPropertyByPath(localPath, found);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "get property of %s failed.", utf8(localPath).c_str());
    return rc;
  }
  // The type is copied whatever the mask says. Each assignment below updates the cached `info` and
  // the caller's record together, so the two agree on the requested fields.
  out.type = info.type = found.type;
  if (mask & FileInfoMaskId) out.id = info.id = found.id;
  if (mask & FileInfoMaskSize) out.size = info.size = found.size;
  if (mask & FileInfoMaskCreatedAt) out.createdAt = info.createdAt = found.createdAt;
  if (mask & FileInfoMaskModifiedAt) out.modifiedAt = info.modifiedAt = found.modifiedAt;
  return 0;
}

int LocalFile::setProperty(const FILE_DIR_INFO& in, const int& mask) {
  const int times = FileInfoMaskCreatedAt | FileInfoMaskModifiedAt;
  // Both time bits are required: a mask with just one of them returns 0 without touching the disk.
  if ((mask & times) != times) return 0;
  // The two times are written together, so one that is zero or negative refuses the call before
  // the file is opened or created.
  if (in.createdAt <= 0 || in.modifiedAt <= 0) return RC_INVALID_PARAM;
  // A separate handle is used because `file_` may be closed, or open for reading only.
  platform::File file;
  if (!file.open(longPathOf(localPath), platform::kFileRead | platform::kFileWrite | platform::kFileCreate)) {
    int rc = lastPlatformError();
    VD_LOG(LEVEL_ERROR, rc, "CreateFile %s failed.", utf8(localPath).c_str());
    return rc;
  }
  if (!platform::setFileTimes(file, in.createdAt, in.modifiedAt)) {
    int rc = lastPlatformError();
    VD_LOG(LEVEL_ERROR, rc, "set local file of %s attributes failed.", utf8(localPath).c_str());
    return rc;
  }
  return 0;
}

int LocalFile::create(const std::wstring& path, const int64_t& size) {
  if (path.empty() || size < 0) return RC_INVALID_PARAM;
  // Only the last part of the path is checked here; the folders before it are taken as the caller
  // gives them.
  if (!isPlainEntryName(Utility::getFileName(path))) {
    VD_LOG(LEVEL_ERROR, RC_NAME_FILTERED, "CreateFile %s failed, invalid name.", utf8(path).c_str());
    return RC_NAME_FILTERED;
  }
  platform::File file;
  if (!file.open(longPathOf(path), platform::kFileRead | platform::kFileWrite | platform::kFileCreate)) {
    int rc = openFailure(path, lastPlatformError());
    VD_LOG(LEVEL_ERROR, rc, "CreateFile %s failed.", utf8(path).c_str());
    return rc;
  }
  // Setting the size works both ways: an existing file of 10 MiB created at 4 MiB loses its tail,
  // a shorter one grows, and size 0 empties it.
  if (!platform::setFileSize(file, static_cast<uint64_t>(size))) {
    int rc = lastPlatformError();
    VD_LOG(LEVEL_ERROR, rc, "SetEndOfFile %s failed.", utf8(path).c_str());
    return rc;
  }
  return 0;
}

int LocalFile::getPropertyByPath(const std::wstring& path, FILE_DIR_INFO& out) {
  if (path.empty()) return RC_INVALID_PARAM;
  // The type is written before the look-up that can fail, so `out` may be changed even on an
  // error; getProperty avoids this with its local record. For a plain file the caller's own value
  // of type remains.
  if (Utility::isDriveRoot(path) || Utility::isDirectory(path)) out.type = FILE_TYPE_DIR;
  platform::FileInformation fi;
  // Works from the path rather than an open handle, so it needs no LocalFile object and no earlier
  // open.
  if (!platform::getFileInformationByPath(longPathOf(path), &fi)) {
    int rc = openFailure(path, lastPlatformError());
    VD_LOG(LEVEL_ERROR, rc, "get id %s failed, open handle failed.", utf8(path).c_str());
    return rc;
  }
  out.id = static_cast<int64_t>(fi.fileId);
  // The times are copied without conversion, in the unit the platform layer uses; setProperty
  // hands the same two fields back to that layer unconverted.
  out.createdAt = fi.creationTime;
  out.modifiedAt = fi.lastWriteTime;
  out.size = static_cast<int64_t>(fi.size);
  return 0;
}
