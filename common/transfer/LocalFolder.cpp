// A folder on a local disk.
#include "common/transfer/LocalFolder.h"

#include "common/transfer/LocalFile.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/FileInfo.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"

namespace {

// Carries out operations on the one folder that localPath names, and lists what it holds. The
// changing methods share one path: check the path and name, call a Utility function, then log any
// failure and pass its code through failWith, which also stores it in lastError. Listing takes one
// of two routes, a find enumeration for a drive root and a directory handle for other folders.
// Both routes put sub-folders straight into the caller's list and files into a second list, which
// listFolder appends at the end. The cached info supplies the parent id of listed entries and is
// refreshed by getProperty.
const char kLogCategory[] = "LocalFolder";

// -9009: the object does not exist.
constexpr int kObjectMissing = RC_CONFIG_MISSING;

// The size of one batch of directory records.
constexpr size_t kListBufferSize = 1024;

std::string utf8(const std::wstring& text) { return Utility::wideToUtf8(text); }

int lastPlatformError() { return static_cast<int>(platform::GetLastError()); }

bool isDotEntry(const std::wstring& name) { return name == L"." || name == L".."; }

}  // namespace

LocalFolder::LocalFolder(const FileObjectId& id, UserContext* context, uint32_t excludedAttributes)
    : IFolder(id), context_(context), excludedAttributes_(excludedAttributes) {}

LocalFolder::~LocalFolder() = default;

int LocalFolder::create() {
  if (localPath.empty()) return failWith(RC_INVALID_PARAM);
  // A drive root is exempt from the name check, because its last path component is not an ordinary
  // entry name.
  if (!Utility::isDriveRoot(localPath) && !isPlainEntryName(Utility::getFileName(localPath))) {
    VD_LOG(LEVEL_ERROR, RC_NAME_FILTERED, "create local folder %s failed, invalid name.", utf8(localPath).c_str());
    return failWith(RC_NAME_FILTERED);
  }
  // Testing first gives an existing path its own code, RC_NAME_CONFLICT. A path that appears after
  // this test is reported with whatever createDirectory returns.
  if (Utility::pathExists(localPath)) {
    VD_LOG(LEVEL_ERROR, RC_NAME_CONFLICT, "create local folder %s failed, folder already exist.",
           utf8(localPath).c_str());
    return failWith(RC_NAME_CONFLICT);
  }
  int rc = Utility::createDirectory(localPath);
  if (rc != 0) {
    // The platform code alone does not prove that the parent is absent, so the parent is probed
    // before the code is replaced. In other cases the original code goes to the caller.
    if (rc == static_cast<int>(platform::ERROR_PATH_NOT_FOUND) &&
        !Utility::pathExists(Utility::getParentPath(localPath))) {
      rc = RC_PARENT_MISSING;
    }
    VD_LOG(LEVEL_ERROR, rc, "create local folder %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  FILE_DIR_INFO refreshed;
  // Called for its side effect of filling the cached info. The folder already exists by now, so a
  // failure here does not change the result of 0, though it does set lastError.
  getProperty(refreshed, FileInfoMaskAll);
  return 0;
}

int LocalFolder::remove() {
  if (localPath.empty()) return failWith(RC_INVALID_PARAM);
  if (!Utility::pathExists(localPath)) {
    VD_LOG(LEVEL_ERROR, kObjectMissing, "remove local folder %s failed, folder not exist.", utf8(localPath).c_str());
    return failWith(kObjectMissing);
  }
  int rc = Utility::deleteFileOrEmptyDir(localPath);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "remove local folder %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  return 0;
}

int LocalFolder::rename(const std::wstring& newName) {
  if (localPath.empty() || newName.empty()) return failWith(RC_INVALID_PARAM);
  if (!isPlainEntryName(newName)) {
    VD_LOG(LEVEL_ERROR, RC_NAME_FILTERED, "rename local folder %s failed, invalid name.", utf8(localPath).c_str());
    return failWith(RC_NAME_FILTERED);
  }
  // The comparison is exact, so renaming "Docs" to "docs" passes it and reaches moveFile. A
  // different entry that already has the new name is not looked for here; that outcome is left to
  // moveFile.
  if (Utility::getFileName(localPath) == newName) {
    VD_LOG(LEVEL_ERROR, RC_NAME_CONFLICT, "rename local folder %s failed, same path exist.", utf8(localPath).c_str());
    return failWith(RC_NAME_CONFLICT);
  }
  int rc = Utility::moveFile(localPath, Utility::getParentPath(localPath) + L"\\" + newName);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "rename local folder %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  // Updated only after the move succeeded, so a failed rename keeps the old cached name.
  info.name = newName;
  return 0;
}

int LocalFolder::move(const FileObjectId& targetFolder, int /*flag*/) {
  if (localPath.empty() || targetFolder.localPath.empty()) return failWith(RC_INVALID_PARAM);
  std::wstring name = Utility::getFileName(localPath);
  if (!isPlainEntryName(name)) {
    VD_LOG(LEVEL_ERROR, RC_NAME_FILTERED, "move local folder %s failed, invalid name.", utf8(localPath).c_str());
    return failWith(RC_NAME_FILTERED);
  }
  // Compares the two paths as text: another spelling of the same parent, such as one with a
  // trailing backslash, does not match and goes on to moveFile.
  if (Utility::getParentPath(localPath) == targetFolder.localPath) {
    VD_LOG(LEVEL_ERROR, RC_NAME_CONFLICT, "move local folder %s failed, same path exist.", utf8(localPath).c_str());
    return failWith(RC_NAME_CONFLICT);
  }
  int rc = Utility::moveFile(localPath, targetFolder.localPath + L"\\" + name);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "move local folder %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  return 0;
}

// False covers both an empty path and an absent folder. Only the empty path sets lastError; an
// absent folder leaves the earlier value in place.
bool LocalFolder::isExist() {
  if (localPath.empty()) {
    lastError = RC_INVALID_PARAM;
    return false;
  }
  return Utility::pathExists(localPath);
}

int LocalFolder::getProperty(FILE_DIR_INFO& out, const int& mask) {
  if (localPath.empty()) return failWith(RC_INVALID_PARAM);
  // Read into a local first, so that a failure leaves both the caller's record and the cached info
  // untouched.
  FILE_DIR_INFO found;
  int rc = LocalFile::getPropertyByPath(localPath, found);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "failed to get property of %s.", utf8(localPath).c_str());
    return failWith(rc);
  }
  // The type is copied whatever the mask says. Each field below is copied to both records only
  // when its bit is set, and otherwise keeps its previous value.
  out.type = info.type = found.type;
  if (mask & FileInfoMaskId) out.id = info.id = found.id;
  if (mask & FileInfoMaskCreatedAt) out.createdAt = info.createdAt = found.createdAt;
  if (mask & FileInfoMaskModifiedAt) out.modifiedAt = info.modifiedAt = found.modifiedAt;
  return 0;
}

int LocalFolder::listFolder(std::list<FILE_DIR_INFO>& out) {
  out.clear();
  if (localPath.empty()) return failWith(RC_INVALID_PARAM);
  if (!Utility::pathExists(localPath)) {
    VD_LOG(LEVEL_ERROR, kObjectMissing, "list local folder %s failed, folder is not exist.", utf8(localPath).c_str());
    return failWith(kObjectMissing);
  }
  // Files wait here until the enumeration ends. Entries met as b.txt, A, c.txt, D come out as A,
  // D, b.txt, c.txt. The splice runs after a failure too, so the entries gathered before it stay
  // in the result; callers must check the return code.
  std::list<FILE_DIR_INFO> files;
  int rc = Utility::isDriveRoot(localPath) ? listDriveRoot(out, files) : listFromHandle(out, files);
  out.splice(out.end(), files);
  return rc;
}

// A drive root: a find-first / find-next enumeration, each entry read on
// its own path.
int LocalFolder::listDriveRoot(std::list<FILE_DIR_INFO>& out, std::list<FILE_DIR_INFO>& files) {
  std::wstring folder = localPath;
  // The separator matters on a bare drive: "D:" must become "D:\" before the star is added, since
  // "D:*" would search the current directory of that drive.
  if (folder.back() != L'\\' && folder.back() != L'/') folder += L"\\";
  platform::FileFinder finder;
  platform::FindData entry;
  if (!finder.findFirst(folder + L"*", entry)) {
    // Fetched before anything else runs, because a later platform call could overwrite the
    // thread's last error.
    int rc = lastPlatformError();
    // A root with nothing in it has nothing to list.
    if (rc == static_cast<int>(platform::ERROR_FILE_NOT_FOUND)) return 0;
    VD_LOG(LEVEL_ERROR, rc, "list local folder %s failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  do {
    // In this do-while loop, continue jumps to the findNext condition, so a skipped entry still
    // advances the search. With an exclusion mask of 0x6, attributes 0x22 share bit 0x2 and the
    // entry is left out.
    if (isDotEntry(entry.name) || excluded(entry.attributes)) continue;
    std::wstring path = folder + entry.name;
    FILE_DIR_INFO item;
    int rc = LocalFile::getPropertyByPath(path, item);
    // One entry whose properties cannot be read ends the whole listing with its code.
    if (rc != 0) {
      VD_LOG(LEVEL_ERROR, rc, "failed to get property of %s.", utf8(path).c_str());
      return failWith(rc);
    }
    // The parent is the cached id of this folder, which listing does not refresh.
    item.parent = info.id;
    item.name = entry.name;
    (item.type == FILE_TYPE_DIR ? out : files).push_back(std::move(item));
  } while (finder.findNext(entry));
  // findNext returns false both at the end and on an error; the last error tells the two apart.
  int rc = lastPlatformError();
  if (rc == static_cast<int>(platform::ERROR_NO_MORE_FILES) || rc == 0) return 0;
  VD_LOG(LEVEL_ERROR, rc, "list folder of %s faild.", utf8(localPath).c_str());
  return failWith(rc);
}

// Any other folder: its directory records read in batches from one handle.
int LocalFolder::listFromHandle(std::list<FILE_DIR_INFO>& out, std::list<FILE_DIR_INFO>& files) {
  platform::DirectoryReader reader;
  if (!reader.open(longPathOf(localPath))) {
    int rc = lastPlatformError();
    VD_LOG(LEVEL_ERROR, rc, "list folder of %s faild, open handle failed.", utf8(localPath).c_str());
    return failWith(rc);
  }
  std::vector<platform::DirectoryEntry> batch;
  // Only selects the log text: it stays true when the very first batch fails.
  bool first = true;
  while (reader.readBatch(batch, kListBufferSize)) {
    first = false;
    for (platform::DirectoryEntry& e : batch) {
      if (isDotEntry(e.name) || excluded(e.attributes)) continue;
      FILE_DIR_INFO item;
      item.id = static_cast<int64_t>(e.fileId);
      item.parent = info.id;
      // The name is moved out of the batch record, so the dot-entry test has to come before this.
      item.name = std::move(e.name);
      item.type = (e.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ? FILE_TYPE_DIR : FILE_TYPE_FILE;
      item.size = static_cast<int64_t>(e.size);
      item.createdAt = e.creationTime;
      item.modifiedAt = e.lastWriteTime;
      (item.type == FILE_TYPE_DIR ? out : files).push_back(std::move(item));
    }
  }
  // As with findNext, a false readBatch may mean the end or a failure, and the last error decides.
  int rc = lastPlatformError();
  if (rc == static_cast<int>(platform::ERROR_NO_MORE_FILES) || rc == 0) return 0;
  if (first) {
    VD_LOG(LEVEL_ERROR, rc, "list folder faild, get parent information of %s failed.", utf8(localPath).c_str());
  } else {
    VD_LOG(LEVEL_ERROR, rc, "list folder of %s faild.", utf8(localPath).c_str());
  }
  return failWith(rc);
}
