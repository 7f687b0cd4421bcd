#include "transboost/LogExport.h"

#include <vector>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/OwnerOnlyFile.h"
#include "platform/PrivateFolder.h"
#include "platform/ZipArchive.h"

namespace {

using platform::DWORD;

const char* const kLogCategory = "VendrelThransService";
const char* const kExportFunction = "VendrelTransThriftService::ExportLog";

const wchar_t* const kExportName = L"Vendrel_Log";
// The archive's entries lie under this folder, as in the staging folder.
const char* const kArchiveRoot = "logs";
constexpr uint32_t kSettleMs = 500;

std::wstring withBackslash(const std::wstring& folder) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') return folder + L"\\";
  return folder;
}

// The application-data folder of the product (logs and user data live there).
std::wstring productDataFolder() { return Utility::getAppDataDirectory() + L"\\Vendrel\\"; }

// Copies the files of `folder` that match `pattern` into `staging`. Adds the
// number copied or found to `found`. Returns 0 or the search's error code.
DWORD copyMatches(const std::wstring& folder, const std::wstring& pattern, const std::wstring& staging, int& found) {
  platform::FileFinder finder;
  platform::FindData entry;
  if (!finder.findFirst(withBackslash(folder) + pattern, entry)) return platform::GetLastError();
  do {
    if (entry.name == L"." || entry.name == L".." || entry.name == kExportName) continue;
    if ((entry.attributes & (platform::FILE_ATTRIBUTE_DIRECTORY | platform::FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    ++found;
    const std::wstring source = withBackslash(folder) + entry.name;
    if (!platform::CopyFileW(source, staging + L"\\" + entry.name, false)) {
      VD_LOG_AS(kExportFunction, LEVEL_ERROR, static_cast<int>(platform::GetLastError()), "copy log file of %s failed.",
                Utility::wideToAnsi(source).c_str());
    }
  } while (finder.findNext(entry));
  finder.close();
  return 0;
}

}  // namespace

int copyFolderContents(const wchar_t* source, const wchar_t* target) {
  if (source == nullptr || target == nullptr) return RC_INVALID_PARAM;
  const std::wstring from = source;
  const std::wstring to = target;
  if (!Utility::isDirectory(from)) return platform::ERROR_PATH_NOT_FOUND;
  int rc = Utility::createDirectories(to);
  if (rc != 0) return rc;

  platform::FileFinder finder;
  platform::FindData entry;
  if (!finder.findFirst(withBackslash(from) + L"*", entry)) {
    const DWORD error = platform::GetLastError();
    return error == platform::ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(error);
  }
  int first = 0;
  do {
    if (entry.name == L"." || entry.name == L"..") continue;
    if ((entry.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
    const std::wstring child = withBackslash(from) + entry.name;
    const std::wstring copy = withBackslash(to) + entry.name;
    int result = 0;
    if ((entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
      result = copyFolderContents(child.c_str(), copy.c_str());
    } else if (!platform::CopyFileW(child, copy, false)) {
      result = static_cast<int>(platform::GetLastError());
    }
    if (result != 0 && first == 0) first = result;
  } while (finder.findNext(entry));
  return first;
}

int exportLogs(const std::string& targetUtf8) {
  const std::wstring programFolder = Utility::getModuleDirectory();
  const std::wstring exportFolder = programFolder + kExportName;
  const std::wstring staging = exportFolder + L"\\logs";

  if (Utility::isDirectory(exportFolder)) Utility::deletePath(exportFolder);
  platform::Sleep(kSettleMs);
  // The copies of the logs and of the user's databases, and the archive made
  // of them, lie in a folder that only the user may enter, and leave no
  // trace in the program folder once the export ends.
  if (platform::createPrivateFolderW(exportFolder)) Utility::createDirectories(staging);
  if (!Utility::isDirectory(staging)) {
    VD_LOG_AS(kExportFunction, LEVEL_ERROR, -1, "failed to create the temp path.");
    if (Utility::isDirectory(exportFolder)) Utility::deletePath(exportFolder);
    return -1;
  }

  // The user data: the product's own, and a folder of that name beside the
  // program when there is one.
  const std::wstring userDataCopy = staging + L"\\UserData";
  const std::vector<std::wstring> userData = {productDataFolder() + L"UserData", programFolder + L"UserData"};
  bool anyUserData = false;
  for (const std::wstring& source : userData) {
    if (!Utility::isDirectory(source)) continue;
    anyUserData = true;
    int rc = copyFolderContents(source.c_str(), userDataCopy.c_str());
    if (rc != 0) {
      VD_LOG_AS(kExportFunction, LEVEL_ERROR, rc, "copy user data files of %s failed.",
                Utility::wideToAnsi(source).c_str());
    }
  }
  if (!anyUserData) {
    VD_LOG_AS(kExportFunction, LEVEL_ERROR, static_cast<int>(platform::ERROR_PATH_NOT_FOUND),
              "copy user data files of %s failed.", Utility::wideToAnsi(userData.front()).c_str());
  }

  // The logs: the product's log folder (with the rolled-over files) and any
  // log file beside the program.
  int found = 0;
  const DWORD logFolderRc = copyMatches(productDataFolder() + L"Log", L"*.log*", staging, found);
  const DWORD programRc = copyMatches(programFolder, L"*.log", staging, found);
  if (found == 0) {
    const DWORD rc = logFolderRc != 0 ? logFolderRc : programRc;
    VD_LOG_AS(kExportFunction, LEVEL_ERROR, static_cast<int>(rc), "enum log directory failed.");
    Utility::deletePath(exportFolder);
    return static_cast<int>(rc);
  }

  const platform::SystemTime now = platform::getLocalTime();
  const std::wstring stamp = Utility::formatWString(L"%d%02d%02d%02d%02d%02d.zip", now.year, now.month, now.day,
                                                    now.hour, now.minute, now.second);
  const std::wstring archive = exportFolder + L"\\" + kExportName + stamp;
  int result = 0;
  // The archive is the user's alone (0600), and so is the delivered copy,
  // which takes the archive's mode.
  DWORD zipRc = platform::zipFolderW(staging, archive, kArchiveRoot);
  if (zipRc == 0 && !platform::restrictFileToOwnerW(archive)) {
    zipRc = platform::GetLastError();
    if (zipRc == 0) zipRc = platform::ERROR_GEN_FAILURE;
  }
  if (zipRc != 0) {
    VD_LOG_AS(kExportFunction, LEVEL_ERROR, static_cast<int>(zipRc), "make zip log file of %s failed.",
              Utility::wideToAnsi(archive).c_str());
  }

  if (!targetUtf8.empty()) {
    const std::wstring exported = withBackslash(Utility::utf8ToWide(targetUtf8)) + kExportName + stamp;
    if (zipRc != 0) {
      result = static_cast<int>(zipRc);
    } else if (!platform::CopyFileW(archive, exported, false)) {
      result = static_cast<int>(platform::GetLastError());
      if (result == 0) result = static_cast<int>(platform::ERROR_GEN_FAILURE);
    }
    if (result != 0) {
      VD_LOG_AS(kExportFunction, LEVEL_ERROR, result, "copy zip log file of %s failed.",
                Utility::wideToAnsi(staging).c_str());
    }
  }

  Utility::deletePath(exportFolder);
  return result;
}
