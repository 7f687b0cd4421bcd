// Drive table, Windows-form <-> native path mapping, drive types and free space.
#include "platform/Path.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/DriveCheck.h"
#include "platform/LastError.h"
#include "platform/MountTable.h"
#include "platform/Text.h"
#include "platform/ThreadAnnotations.h"

namespace platform {

namespace {

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t upperLetter(wchar_t c) { return (c >= L'a' && c <= L'z') ? c - (L'a' - L'A') : c; }

// Removes trailing "/" of an absolute native folder ("/" stays "/").
std::string trimFolder(std::string f) {
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

// Adds "X=<folder>" to `table` when well formed; later entries replace earlier ones.
void addEntry(std::vector<DriveMapping>& table, const std::string& entry) {
  size_t b = entry.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return;
  size_t eq = entry.find('=', b);
  if (eq == std::string::npos) return;
  // Both "C" and "C:" are taken as the key: "c: =/data" loses the blank, then the colon, and maps
  // C.
  std::string key = entry.substr(b, eq - b);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
  if (key.size() == 2 && key[1] == ':') key.pop_back();
  if (key.size() != 1 || !isAsciiLetter(static_cast<wchar_t>(key[0]))) return;
  std::string folder = entry.substr(eq + 1);
  size_t fb = folder.find_first_not_of(" \t");
  if (fb == std::string::npos) return;
  folder = folder.substr(fb);
  while (!folder.empty() &&
         (folder.back() == ' ' || folder.back() == '\t' || folder.back() == '\r' || folder.back() == '\n')) {
    folder.pop_back();
  }
  if (folder.empty() || folder[0] != '/') return;  // only absolute folders
  wchar_t letter = upperLetter(static_cast<wchar_t>(key[0]));
  // Dropping the earlier entry first keeps each letter in the table once, so a lookup by letter
  // has a single answer.
  table.erase(std::remove_if(table.begin(), table.end(), [&](const DriveMapping& d) { return d.letter == letter; }),
              table.end());
  table.push_back(DriveMapping{letter, trimFolder(folder)});
}

std::vector<DriveMapping> parseEnvTable(const std::string& text) {
  std::vector<DriveMapping> table;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    addEntry(table, text.substr(pos, end - pos));
    pos = end + 1;
  }
  return table;
}

// A missing or unreadable file gives an empty table, which buildTable answers with the defaults.
// Section headings are skipped like comments, so an entry counts under whichever heading it
// stands.
std::vector<DriveMapping> readIniTable() {
  std::vector<DriveMapping> table;
  std::ifstream in(configFolderNative() + "/drives.ini");
  std::string line;
  while (in && std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == ';' || line[b] == '#' || line[b] == '[') continue;
    addEntry(table, line);
  }
  return table;
}

// A non-empty `env` is the sole source: drives.ini and the defaults are not consulted even when
// none of its entries is well formed, and the table is then empty. The defaults C: (home folder)
// and Z: (root) apply only when drives.ini yields nothing.
std::vector<DriveMapping> buildTable(const char* env) {
  std::vector<DriveMapping> table;
  if (env != nullptr && *env != 0) {
    table = parseEnvTable(env);
  } else {
    table = readIniTable();
    if (table.empty()) {
      table.push_back(DriveMapping{L'C', trimFolder(homeFolderNative())});
      table.push_back(DriveMapping{L'Z', "/"});
    }
  }
  // Letter order is what logicalDriveRoots hands out, and it settles ties between equal roots in
  // fromNativePath.
  std::sort(table.begin(), table.end(),
            [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
  return table;
}

// The drive table, built on first use and again when VENDREL_DRIVES changes
// or a reload is asked for; any thread that maps a path reads it.
struct TableCache {
  locking::Mutex mutex;
  bool loaded GUARDED_BY(mutex) = false;
  bool hadEnv GUARDED_BY(mutex) = false;
  std::string env GUARDED_BY(mutex);  // the VENDREL_DRIVES text the table was built from
  std::vector<DriveMapping> table GUARDED_BY(mutex);
};

TableCache& cache() {
  static TableCache* c = new TableCache();  // never destroyed: used until exit
  return *c;
}

// Finds the root folder of `letter`; false when the letter is unmapped.
bool rootOf(wchar_t letter, std::string& root) {
  for (const DriveMapping& d : driveTable()) {
    if (d.letter == letter) {
      root = d.root;
      return true;
    }
  }
  return false;
}

// Position after a "\\?\" or "\\.\" prefix (0 when there is none).
size_t prefixLength(const std::wstring& p) {
  if (p.size() >= 4 && isSep(p[0]) && isSep(p[1]) && (p[2] == L'?' || p[2] == L'.') && isSep(p[3])) {
    return 4;
  }
  return 0;
}

// Appends the components of `rest` to `out` (a native folder), resolving "."
// and ".." without ever leaving `floor` characters of `out`.
void appendComponents(std::string& out, size_t floor, const std::wstring& rest) {
  // `floor` is the length of the drive's root. With out "/home/a", floor 7 and rest "\x\..\..\b",
  // x gives "/home/a/x", the first ".." cuts back to "/home/a", the second does nothing because
  // the size is already 7, and b gives "/home/a/b".
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    if (j == i) break;
    std::wstring comp = rest.substr(i, j - i);
    i = j;
    if (comp == L".") continue;
    if (comp == L"..") {
      if (out.size() > floor) {
        size_t slash = out.find_last_of('/');
        // For the root "/" the floor is 1: in "/x" the last slash is at 0, and cutting there would
        // lose the leading "/", so the larger of the two is used.
        out.erase(slash == std::string::npos ? floor : std::max(slash, floor));
      }
      continue;
    }
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += wideToUtf8(comp.data(), comp.size());
  }
  if (out.empty()) out = "/";
}

}  // namespace

// Tries HOME, then the password entry of the real uid, then "/"; a value that is not absolute is
// passed over. The result is a string of its own and does not depend on `buf`, which holds the
// text of pw_dir.
std::string homeFolderNative() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return trimFolder(home);
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr && result->pw_dir != nullptr &&
      result->pw_dir[0] == '/') {
    return trimFolder(result->pw_dir);
  }
  return "/";
}

std::string configFolderNative() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return trimFolder(xdg) + "/Vendrel";
  std::string home = homeFolderNative();
  // A home of "/" is dropped here, else the result would begin with "//".
  return (home == "/" ? std::string() : home) + "/.config/Vendrel";
}

// Returns a copy made under the lock, so a caller can walk it while another thread rebuilds the
// cached table. An empty VENDREL_DRIVES counts as unset.
std::vector<DriveMapping> driveTable() {
  TableCache& c = cache();
  const char* env = std::getenv("VENDREL_DRIVES");
  locking::MutexLock lock(c.mutex);
  bool hasEnv = env != nullptr && *env != 0;
  // The variable is compared on each call, so setting, changing or removing it needs no reload. An
  // edited drives.ini or a changed HOME is not noticed by this test; reloadDriveTable serves for
  // those.
  if (!c.loaded || hasEnv != c.hadEnv || (hasEnv && c.env != env)) {
    c.table = buildTable(env);
    c.hadEnv = hasEnv;
    c.env = hasEnv ? env : "";
    c.loaded = true;
  }
  return c.table;
}

// Tests each root with stat, which follows links, so a link to a folder is usable. A mapped C:
// with a bad root is reported by the loop, a table without C: by a message of its own after it.
std::vector<std::string> driveTableProblems() {
  const char* env = std::getenv("VENDREL_DRIVES");
  const std::string ini = configFolderNative() + "/drives.ini";
  struct stat iniStat;
  std::string source = "the default drive table";
  if (env != nullptr && *env != 0) {
    source = "VENDREL_DRIVES";
  } else if (::stat(ini.c_str(), &iniStat) == 0) {
    source = ini;
  }
  std::vector<std::string> problems;
  bool hasC = false;
  for (const DriveMapping& d : driveTable()) {
    const std::string letter(1, static_cast<char>(d.letter));
    hasC = hasC || d.letter == L'C';
    struct stat st;
    std::string reason;
    if (::stat(d.root.c_str(), &st) != 0) {
      reason = std::strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
      reason = "not a folder";
    } else {
      continue;
    }
    std::string text = source + " maps drive " + letter + ": to " + d.root + ", which cannot be used (" + reason + ")";
    if (d.letter == L'C') text += "; the configuration and log folders on C: are unreachable";
    problems.push_back(text);
  }
  if (!hasC) {
    problems.push_back(source + " maps no drive C:; the configuration and log folders on C: are unreachable");
  }
  return problems;
}

// Only marks the table stale; the next driveTable call rebuilds it, and copies handed out before
// stay as they were.
void reloadDriveTable() {
  TableCache& c = cache();
  locking::MutexLock lock(c.mutex);
  c.loaded = false;
}

// Gives the letter in upper case or 0: both "c:" and "\\?\c:\x" give C. What follows the colon is
// not checked.
wchar_t driveLetterOf(const std::wstring& path) {
  size_t p = prefixLength(path);
  if (path.size() >= p + 2 && isAsciiLetter(path[p]) && path[p + 1] == L':') {
    return upperLetter(path[p]);
  }
  return 0;
}

// Works on the text alone: the path need not exist, and ".." after a drive is resolved by name,
// not through symbolic links. On failure `native` is empty and the last error tells the kind.
// Network forms are refused first, then come drive letters, the root of the current drive and
// relative paths.
bool toNativePath(const std::wstring& input, std::string& native) {
  native.clear();
  // The text ends at an embedded NUL, as a C string would.
  std::wstring path = input.substr(0, input.find(L'\0'));
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  size_t p = prefixLength(path);
  std::wstring rest = path.substr(p);
  if (p != 0 && rest.size() >= 3 && (rest.compare(0, 3, L"UNC") == 0 || rest.compare(0, 3, L"unc") == 0) &&
      (rest.size() == 3 || isSep(rest[3]))) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }
  // This must look at `rest`: the prefix itself begins with two separators and would be refused as
  // a network path.
  if (rest.size() >= 2 && isSep(rest[0]) && isSep(rest[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }
  if (rest.size() >= 2 && isAsciiLetter(rest[0]) && rest[1] == L':') {
    std::string root;
    if (!rootOf(upperLetter(rest[0]), root)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    native = root;
    // Text after the colon is taken from the drive's root with or without a separator: with C on
    // /home/a, "C:x" and "C:\x" both become "/home/a/x".
    appendComponents(native, root == "/" ? 1 : root.size(), rest.substr(2));
    return true;
  }
  if (p != 0) {  // "\\?\" followed by something that is no drive
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (isSep(rest[0])) {  // the root of the current drive: C:
    std::string root;
    if (!rootOf(L'C', root)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    native = root;
    appendComponents(native, root == "/" ? 1 : root.size(), rest);
    return true;
  }
  // A relative path stays relative to the current folder.
  for (wchar_t& c : rest) {
    if (c == L'\\') c = L'/';
  }
  // "a\..\b\" becomes "a/../b": dots are left for the system to resolve, unlike in drive paths.
  native = wideToUtf8(rest.data(), rest.size());
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return true;
}

std::string toNativePath(const std::wstring& path) {
  std::string native;
  if (!toNativePath(path, native)) return std::string();
  return native;
}

// The longest root that holds the path wins. With C on /home/a and Z on /, "/home/a/x" matches
// both and 7 characters beat 1, giving "C:\x", while "/etc" gives "Z:\etc". The result is empty
// when no drive covers the path.
std::wstring fromNativePath(const std::string& input) {
  std::string native = input.substr(0, input.find('\0'));
  if (native.empty()) return std::wstring();
  if (native[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::wstring();
    native = trimFolder(cwd) + "/" + native;
  }
  native = trimFolder(native);
  const std::vector<DriveMapping> table = driveTable();
  const DriveMapping* best = nullptr;
  for (const DriveMapping& d : table) {
    bool match = d.root == "/" || (native.compare(0, d.root.size(), d.root) == 0 &&
                                   (native.size() == d.root.size() || native[d.root.size()] == '/'));
    if (match && (best == nullptr || d.root.size() > best->root.size())) best = &d;
  }
  if (best == nullptr) return std::wstring();
  std::wstring out;
  out.push_back(best->letter);
  out += L":\\";
  size_t start = best->root == "/" ? 1 : best->root.size();
  while (start < native.size() && native[start] == '/') ++start;
  std::wstring rest = utf8ToWide(native.data() + start, native.size() - start);
  for (wchar_t& c : rest) {
    if (c == L'/') c = L'\\';
  }
  // Collapse repeated separators.
  for (wchar_t c : rest) {
    if (c == L'\\' && out.back() == L'\\') continue;
    out.push_back(c);
  }
  if (out.size() > 3 && out.back() == L'\\') out.pop_back();
  return out;
}

std::vector<std::wstring> logicalDriveRoots() {
  std::vector<std::wstring> roots;
  for (const DriveMapping& d : driveTable()) {
    std::wstring r;
    r.push_back(d.letter);
    r += L":\\";
    roots.push_back(r);
  }
  return roots;
}

namespace {

// Writes the drive roots into `buffer` as NUL-ended texts followed by one
// more NUL, when `size` characters hold them. Returns the characters written
// without the final NUL, or the size needed when the buffer is null or short.
template <typename Char>
DWORD copyDriveStrings(DWORD size, Char* buffer) {
  std::vector<std::wstring> roots = logicalDriveRoots();
  // A root such as "C:\" takes three characters and a NUL, and one NUL closes the list: two drives
  // need 9, and 8 is returned on success.
  DWORD needed = static_cast<DWORD>(roots.size() * 4 + 1);
  if (buffer == nullptr || size < needed) return needed;
  DWORD pos = 0;
  for (const std::wstring& r : roots) {
    for (wchar_t c : r) buffer[pos++] = static_cast<Char>(c);
    buffer[pos++] = 0;
  }
  buffer[pos] = 0;
  return pos;
}

}  // namespace

DWORD GetLogicalDriveStringsW(DWORD size, wchar_t* buffer) { return copyDriveStrings(size, buffer); }

DWORD GetLogicalDriveStringsA(DWORD size, char* buffer) { return copyDriveStrings(size, buffer); }

// Only a bare root such as "C:" or "C:\" of a mapped, existing folder gets a type. The test
// override is asked first, then the type name in the mount table, then the number from statfs;
// what none of them calls remote is fixed.
UINT GetDriveTypeW(const std::wstring& input) {
  std::wstring root = input.substr(0, input.find(L'\0'));
  size_t p = prefixLength(root);
  std::wstring rest = root.substr(p);
  if (rest.size() < 2 || !isAsciiLetter(rest[0]) || rest[1] != L':') return DRIVE_NO_ROOT_DIR;
  for (size_t i = 2; i < rest.size(); ++i) {
    if (!isSep(rest[i])) return DRIVE_NO_ROOT_DIR;  // not a root
  }
  std::string folder;
  if (!rootOf(upperLetter(rest[0]), folder)) return DRIVE_NO_ROOT_DIR;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DRIVE_NO_ROOT_DIR;
  // Test override of the type: VENDREL_DRIVE_TYPES="N=4;R=2" (a drive type
  // number per letter), so that tests can present a folder as a network or
  // removable drive.
  if (const char* over = std::getenv("VENDREL_DRIVE_TYPES")) {
    std::string text(over);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find(';', pos);
      if (end == std::string::npos) end = text.size();
      std::string entry = text.substr(pos, end - pos);
      pos = end + 1;
      // An entry must be exactly three characters; others are skipped, and the first that fits the
      // letter decides.
      if (entry.size() == 3 && entry[1] == '=' && entry[2] >= '0' && entry[2] <= '6' &&
          upperLetter(static_cast<wchar_t>(entry[0])) == upperLetter(rest[0])) {
        return static_cast<UINT>(entry[2] - '0');
      }
    }
  }
  // The name tells sshfs from other FUSE mounts, which statfs reports under one common number.
  if (isNetworkFileSystemType(mountTypeOf(folder))) return DRIVE_REMOTE;
  struct statfs fs;
  if (statfs(folder.c_str(), &fs) == 0) {
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0x6969UL:      // NFS
      case 0x517BUL:      // SMB
      case 0xFF534D42UL:  // CIFS
      case 0xFE534D42UL:  // SMB2
      case 0x564CUL:      // NCP
      case 0x5346414FUL:  // AFS
      case 0x73757245UL:  // Coda
      case 0x01021997UL:  // 9P
        return DRIVE_REMOTE;
      default:
        break;
    }
  }
  return DRIVE_FIXED;
}

// Only the drive letter of `root` matters, so a longer path on the drive does as well. Either
// pointer may be null, and neither target is written on failure.
bool getDiskFreeSpace(const std::wstring& root, uint64_t* freeBytesAvailable, uint64_t* totalBytes) {
  wchar_t letter = driveLetterOf(root);
  std::string folder;
  if (letter == 0 || !rootOf(letter, folder)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize; widening first makes
  // the product 64-bit: 1000 blocks of 4096 give 4096000 bytes.
  uint64_t freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  // Test override of the free bytes: VENDREL_DRIVE_FREE="C=<bytes>;D=<bytes>".
  if (const char* over = std::getenv("VENDREL_DRIVE_FREE")) {
    std::string text(over);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find(';', pos);
      if (end == std::string::npos) end = text.size();
      std::string entry = text.substr(pos, end - pos);
      pos = end + 1;
      if (entry.size() >= 3 && entry[1] == '=' && upperLetter(static_cast<wchar_t>(entry[0])) == letter) {
        char* stop = nullptr;
        errno = 0;
        // The number must fill the rest of the entry and fit: "C=12x" and an overflow leave the
        // value as it was. errno is cleared first because strtoull does not reset it. A later
        // valid entry for the letter replaces an earlier one.
        unsigned long long v = std::strtoull(entry.c_str() + 2, &stop, 10);
        if (errno == 0 && stop != entry.c_str() + 2 && *stop == 0) freeBytes = v;
      }
    }
  }
  if (freeBytesAvailable) *freeBytesAvailable = freeBytes;
  if (totalBytes) *totalBytes = total;
  return true;
}

}  // namespace platform
