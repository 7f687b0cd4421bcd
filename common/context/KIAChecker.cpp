// The content check through the outside content-check library.
#include "common/context/internal/KIAChecker.h"

#include <cstring>

#include "common/context/ConfigureMgr.h"
#include "common/context/UserContext.h"
#include "foundation/LogAssist.h"
#include "foundation/Utility.h"
#include "platform/DynamicLibrary.h"
#include "platform/LastError.h"
#include "platform/Path.h"

namespace {

const char* const kLogCategory = "FilterMgr";

// The library's file name in the program folder.
const wchar_t* const kCheckToolName = L"CheckTool.dll";

// The verdict element of a sensitive file.
const char* const kSensitiveResult = "<ResultType>4</ResultType>";

// These types must match the library's exports exactly: GetProcAddress returns an untyped address,
// so the casts below compile even when a signature is wrong.
typedef void (*SetCheckEnvFn)(const char* env, int flags);
typedef const char* (*CheckFileFn)(const wchar_t* path, int, int, const char*, const char*, int);
typedef void (*ReleaseMemoryFn)(const char* result);

// Extensions the check never applies to: images, video, audio, fonts,
// executables, archives, mail stores and the like.
const wchar_t* const kSkippedExtensions[] = {
    L"jpg",  L"jpeg", L"png", L"bmp",     L"gif", L"tiff", L"tif",  L"psd",  L"ai",  L"cdr", L"ico",  L"dwg",
    L"uga",  L"x3d",  L"svg", L"eif",     L"abr", L"csh",  L"pat",  L"8bf",  L"grd", L"atn", L"asl",  L"avi",
    L"mpeg", L"mpg",  L"wmv", L"mp4",     L"mov", L"mkv",  L"rm",   L"rmvb", L"3gp", L"flv", L"swf",  L"m2t",
    L"m2ts", L"dat",  L"vob", L"fla",     L"aep", L"ppj",  L"vsp",  L"srt",  L"ssa", L"ass", L"mp3",  L"wma",
    L"wav",  L"mid",  L"ape", L"flac",    L"rtf", L"xps",  L"caj",  L"djvu", L"pdg", L"chm", L"ePub", L"exe",
    L"dll",  L"lib",  L"reg", L"lnk",     L"iso", L"bat",  L"html", L"htm",  L"js",  L"css", L"asp",  L"fon",
    L"ttf",  L"otf",  L"tmp", L"torrent", L"a7p", L"lst",  L"sh",   L"so",   L"a",   L"o",   L"mk",   L"bak",
    L"pst",  L"ost",  L"jar", L"tar",     L"nsf", L"hdx",  L"bin",  L"db"};

// The program folder recorded in the configuration, without a trailing "\".
std::wstring programFolderOf(ConfigureMgr* configure) {
  std::wstring folder;
  if (configure != nullptr) folder = configure->getConfigureCopy().appPath;
  // Reached without a configuration manager as well as with an empty appPath. Trailing separators
  // of both kinds are then stripped, so that init can add its own: "D:\App\/" becomes "D:\App".
  if (folder.empty()) folder = Utility::getModuleDirectory();
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  return folder;
}

}  // namespace

KIAChecker::KIAChecker(UserContext* context) : KIAChecker(context != nullptr ? context->getConfigureMgr() : nullptr) {}

// A failed init does not throw: the object stays usable, with ready_ false, and isKIA then answers
// false for every path. The folder is read only here, so a later change of appPath does not reload
// the library.
KIAChecker::KIAChecker(ConfigureMgr* configure) : configure_(configure), ready_(false), library_(nullptr) {
  ready_ = init();
}

// The handle is non-null only after a successful init, which resets it on its own failure path;
// the library is therefore freed once.
KIAChecker::~KIAChecker() {
  if (library_ != nullptr) {
    platform::FreeLibrary(library_);
    library_ = nullptr;
  }
  skippedExtensions_.clear();
}

// Loads the library and prepares it before ready_ can become true, so isKIA never calls CheckFile
// ahead of SetCheckEnv. On failure library_ is left null.
bool KIAChecker::init() {
  const std::wstring path = programFolderOf(configure_) + L"\\" + kCheckToolName;
  library_ = platform::LoadLibraryW(path);
  if (library_ == nullptr) {
    VD_LOG_AS("KIAChecker::init", LEVEL_ERROR, static_cast<int>(platform::GetLastError()), "load dll failed.");
    return false;
  }
  auto setCheckEnv = reinterpret_cast<SetCheckEnvFn>(platform::GetProcAddress(library_, "SetCheckEnv"));
  if (setCheckEnv == nullptr) {
    // The error is logged before FreeLibrary, which may overwrite the thread's last error.
    VD_LOG_AS("KIAChecker::init", LEVEL_ERROR, static_cast<int>(platform::GetLastError()), "load dll function failed.");
    platform::FreeLibrary(library_);
    library_ = nullptr;
    return false;
  }
  setCheckEnv("", 0);
  for (const wchar_t* extension : kSkippedExtensions) skippedExtensions_.insert(extension);
  return true;
}

// True only when the library's answer contains the sensitive verdict. False also covers files that
// were not checked: library not ready, skipped extension, failed path conversion or no answer.
bool KIAChecker::isKIA(const std::wstring& path) {
  if (!ready_) return false;
  // Tested before anything is asked of the library, so a skipped file is never opened by it.
  if (skippedExtensions_.count(Utility::getFileExtension(path)) != 0) return false;
  auto checkFile = reinterpret_cast<CheckFileFn>(platform::GetProcAddress(library_, "CheckFile"));
  if (checkFile == nullptr) {
    VD_LOG_AS("KIAChecker::isKIA", LEVEL_ERROR, static_cast<int>(platform::GetLastError()),
              "load dll function failed.");
    return false;
  }
  // The library reads the file itself, so it is given the native path.
  std::string native;
  if (!platform::toNativePath(path, native)) return false;
  // The native path is a narrow string while CheckFile takes wide characters, hence the conversion
  // back.
  const std::wstring nativeWide = Utility::utf8ToWide(native);
  const char* result = checkFile(nativeWide.c_str(), 1, 1, "", "", 0);
  if (result == nullptr) return false;
  VD_LOG_AS("KIAChecker::isKIA", LEVEL_TRACE, 0, "pszResult:%s", result);
  // The verdict is taken before ReleaseMemory, because the text belongs to the library and must
  // not be read afterwards.
  const bool sensitive = std::strstr(result, kSensitiveResult) != nullptr;
  auto releaseMemory = reinterpret_cast<ReleaseMemoryFn>(platform::GetProcAddress(library_, "ReleaseMemory"));
  if (releaseMemory == nullptr) {
    VD_LOG_AS("KIAChecker::isKIA", LEVEL_ERROR, static_cast<int>(platform::GetLastError()),
              "load dll function failed.");
    return false;
  }
  releaseMemory(result);
  return sensitive;
}
