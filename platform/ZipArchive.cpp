// ZIP archives through libzip: the folder is walked with lstat, so links are
// never followed, and libzip writes the archive beside its final name and
// renames it into place when it is closed.
#include "platform/ZipArchive.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace platform {

namespace {

// The Windows code that stands for a libzip error.
DWORD zipErrorToWin32(int zipError, int systemError) {
  switch (zipError) {
    case ZIP_ER_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_RENAME:
    case ZIP_ER_REMOVE:
    case ZIP_ER_CLOSE:
    case ZIP_ER_TMPOPEN:
      // These libzip errors come from a failed system call, so the errno kept beside them gives
      // the more precise code; when it is 0 the general failure is reported. The other cases
      // ignore systemError.
      return systemError != 0 ? errnoToWin32(systemError) : ERROR_GEN_FAILURE;
    case ZIP_ER_NOENT:
      return ERROR_FILE_NOT_FOUND;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// The error is stored inside the archive object, so callers must fetch it before zip_discard frees
// that object.
DWORD archiveError(zip_t* archive) {
  zip_error_t* error = zip_get_error(archive);
  return zipErrorToWin32(zip_error_code_zip(error), zip_error_code_system(error));
}

// Adds the content of the native folder `dir` under the entry prefix
// `prefix` (empty or ending in "/"). Returns ERROR_SUCCESS or the code.
DWORD addFolder(zip_t* archive, const std::string& dir, const std::string& prefix) {
  // The names are collected and the handle closed before any subfolder is entered, so the
  // recursion holds one directory handle at a time, however deep the tree is.
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return errnoToWin32(errno);
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(handle);
  // readdir promises no order; sorting by bytes makes the entry order repeatable.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    // With prefix "logs/" the subfolder UserData becomes the entry "logs/UserData", and its own
    // files are then added under "logs/UserData/".
    const std::string entryName = prefix + name;
    if (S_ISDIR(st.st_mode)) {
      if (zip_dir_add(archive, entryName.c_str(), ZIP_FL_ENC_UTF_8) < 0) return archiveError(archive);
      DWORD rc = addFolder(archive, path, entryName + "/");
      if (rc != ERROR_SUCCESS) return rc;
    } else if (S_ISREG(st.st_mode)) {
      // Start 0 and length -1 take the whole file. The content is read only at zip_close, so the
      // files must stay in place until then.
      zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
      if (source == nullptr) return archiveError(archive);
      if (zip_file_add(archive, entryName.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
        // A successful zip_file_add hands the source over to the archive; after a failure it still
        // belongs to this function.
        zip_source_free(source);
        return archiveError(archive);
      }
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD zipFolderW(const std::wstring& folder, const std::wstring& archivePath, const std::string& root) {
  std::string nativeFolder;
  std::string nativeArchive;
  if (!toNativePath(folder, nativeFolder) || !toNativePath(archivePath, nativeArchive)) {
    DWORD rc = GetLastError();
    // A failure must not be returned as ERROR_SUCCESS, hence the fallback code.
    return rc != ERROR_SUCCESS ? rc : ERROR_PATH_NOT_FOUND;
  }
  struct stat st;
  // Unlike lstat in addFolder, stat follows links, so the top folder may itself be a link to a
  // directory.
  if (::stat(nativeFolder.c_str(), &st) != 0) return setLastErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return ERROR_DIRECTORY;
  }

  int openError = 0;
  // ZIP_TRUNCATE ignores the entries of an existing archive, and nothing is written to the final
  // name before zip_close.
  zip_t* archive = zip_open(nativeArchive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
  if (archive == nullptr) {
    DWORD rc = zipErrorToWin32(openError, errno);
    SetLastError(rc);
    return rc;
  }
  std::string prefix = root;
  if (!prefix.empty()) {
    if (zip_dir_add(archive, prefix.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
      DWORD rc = archiveError(archive);
      zip_discard(archive);
      SetLastError(rc);
      return rc;
    }
    prefix += "/";
  }
  DWORD rc = addFolder(archive, nativeFolder, prefix);
  if (rc != ERROR_SUCCESS) {
    zip_discard(archive);
    SetLastError(rc);
    return rc;
  }
  if (zip_close(archive) != 0) {
    rc = archiveError(archive);
    // A failed zip_close leaves the archive object allocated, so it still has to be discarded,
    // after its error was read.
    zip_discard(archive);
    ::unlink(nativeArchive.c_str());
    SetLastError(rc);
    return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform
