#include "foundation/IniFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Text.h"

using platform::DWORD;
using platform::UINT;

namespace IniFile {
namespace {

// One INI file as its lines (UTF-8, without line ends).
struct Document {
  bool bom = false;   // the file started with a UTF-8 byte-order mark
  bool crlf = false;  // lines ended with "\r\n"
  std::vector<std::string> lines;
};

// What one line of a document is.
struct LineInfo {
  enum Kind { kOther, kSection, kKey } kind = kOther;
  std::wstring name;   // section or key name, trimmed
  std::wstring value;  // key value, trimmed and unquoted
};

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\v' || c == L'\f'; }

// Returns `s` without leading and trailing blanks.
std::wstring trim(const std::wstring& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::wstring toWide(const std::string& s) { return platform::utf8ToWide(s.data(), s.size()); }
std::string toUtf8(const std::wstring& s) { return platform::wideToUtf8(s.data(), s.size()); }

// Case-insensitive equality of two names.
bool sameName(const std::wstring& a, const std::wstring& b) {
  return platform::compareNoCase(a.c_str(), b.c_str()) == 0;
}

// Classifies one line: a "[section]" header, a "key=value" (or bare key)
// line, or anything else (blank, comment).
LineInfo classify(const std::string& raw) {
  LineInfo info;
  std::wstring line = trim(toWide(raw));
  if (line.empty() || line[0] == L';') return info;
  if (line[0] == L'[') {
    size_t close = line.find(L']', 1);
    info.kind = LineInfo::kSection;
    info.name = trim(line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1));
    return info;
  }
  info.kind = LineInfo::kKey;
  size_t eq = line.find(L'=');
  if (eq == std::wstring::npos) {
    info.name = line;
    return info;
  }
  info.name = trim(line.substr(0, eq));
  std::wstring value = trim(line.substr(eq + 1));
  if (value.size() >= 2 && (value[0] == L'"' || value[0] == L'\'') && value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  info.value = value;
  return info;
}

// Maps a Windows-form file name to its native path; false (last error set)
// when it has none.
bool nativePath(const wchar_t* fileName, std::string& native) {
  if (fileName == nullptr || *fileName == 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  return platform::toNativePath(std::wstring(fileName), native);
}

// Reads the file at `native` into `doc`. Returns false with errno set when
// it cannot be read (ENOENT for a missing file).
bool load(const std::string& native, Document& doc) {
  FILE* f = std::fopen(native.c_str(), "rb");
  if (f == nullptr) return false;
  std::string data;
  char chunk[8192];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) data.append(chunk, got);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) {
    errno = err;
    return false;
  }
  size_t pos = 0;
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    doc.bom = true;
    pos = 3;
  }
  bool first = true;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    std::string line = data.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') {
      line.pop_back();
      if (first) doc.crlf = true;
    }
    first = false;
    doc.lines.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return true;
}

// Returns the index of the header line of the first section named `section`,
// or -1.
long findSection(const Document& doc, const std::wstring& section) {
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    LineInfo info = classify(doc.lines[i]);
    if (info.kind == LineInfo::kSection && sameName(info.name, section)) return static_cast<long>(i);
  }
  return -1;
}

// Returns the index one past the last line of the section whose header is at
// `header` (the next header or the end of the file).
size_t sectionEnd(const Document& doc, size_t header) {
  size_t i = header + 1;
  while (i < doc.lines.size() && classify(doc.lines[i]).kind != LineInfo::kSection) ++i;
  return i;
}

// Looks up a key: fills `value` and returns true when found.
bool lookup(const Document& doc, const std::wstring& section, const std::wstring& key, std::wstring& value) {
  long header = findSection(doc, section);
  if (header < 0) return false;
  size_t end = sectionEnd(doc, static_cast<size_t>(header));
  for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
    LineInfo info = classify(doc.lines[i]);
    if (info.kind == LineInfo::kKey && sameName(info.name, key)) {
      value = info.value;
      return true;
    }
  }
  return false;
}

// Copies a list of names into `buffer` as NUL-terminated entries followed by
// one more NUL, cut to fit. Returns the count Windows reports.
DWORD copyList(const std::vector<std::wstring>& names, wchar_t* buffer, DWORD size) {
  if (size == 0) return 0;
  if (size == 1) {
    buffer[0] = 0;
    return 0;
  }
  DWORD pos = 0;
  for (const std::wstring& name : names) {
    for (wchar_t c : name) {
      if (pos + 2 >= size) goto cut;
      buffer[pos++] = c;
    }
    if (pos + 2 >= size) goto cut;
    buffer[pos++] = 0;
  }
  buffer[pos] = 0;
  return pos;
cut:
  buffer[size - 2] = 0;
  buffer[size - 1] = 0;
  return size - 2;
}

// Lock table of this module: one mutex per native path, so threads of the
// module queue in order before they contend for the file lock.
std::mutex& pathMutex(const std::string& native) {
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> guard(tableLock);
  std::unique_ptr<std::mutex>& slot = table[native];
  if (!slot) slot.reset(new std::mutex);
  return *slot;
}

// Holds the per-path mutex and the exclusive lock of "<native>.lock".
class FileWriteLock {
 public:
  explicit FileWriteLock(const std::string& native) : m_guard(pathMutex(native)) {
    m_held = m_file.open(native + ".lock", platform::kFileRead | platform::kFileWrite | platform::kFileCreate, 0600) &&
             m_file.lock(platform::FileLockKind::kExclusive, true);
  }
  FileWriteLock(const FileWriteLock&) = delete;
  FileWriteLock& operator=(const FileWriteLock&) = delete;

  // True when the lock is held; otherwise the last error says why.
  bool held() const { return m_held; }

 private:
  std::lock_guard<std::mutex> m_guard;
  platform::File m_file;  // closing it releases the lock
  bool m_held = false;
};

// Replaces the file `native` with `doc` atomically (a synced temporary file
// renamed over it), keeping an existing file's permissions. False with the
// last error set on failure.
bool store(const std::string& native, const Document& doc) {
  std::string text;
  if (doc.bom) text = "\xEF\xBB\xBF";
  const char* eol = doc.crlf ? "\r\n" : "\n";
  for (const std::string& line : doc.lines) {
    text += line;
    text += eol;
  }
  return platform::replaceFileAtomically(native, text.data(), text.size(), platform::kKeepFileMode);
}

// True when `s` holds a line break.
bool hasLineBreak(const wchar_t* s) { return std::wcspbrk(s, L"\r\n") != nullptr; }

}  // namespace

DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue, wchar_t* buffer,
                               DWORD size, const wchar_t* fileName) {
  if (buffer == nullptr || size == 0) return 0;
  Document doc;
  std::string native;
  bool loaded = nativePath(fileName, native) && load(native, doc);
  if (section == nullptr || key == nullptr) {
    std::vector<std::wstring> names;
    long header = -1;
    if (loaded && section != nullptr) header = findSection(doc, section);
    if (loaded && (section == nullptr || header >= 0)) {
      size_t from = section == nullptr ? 0 : static_cast<size_t>(header) + 1;
      size_t to = section == nullptr ? doc.lines.size() : sectionEnd(doc, static_cast<size_t>(header));
      for (size_t i = from; i < to; ++i) {
        LineInfo info = classify(doc.lines[i]);
        if (section == nullptr && info.kind == LineInfo::kSection) names.push_back(info.name);
        if (section != nullptr && info.kind == LineInfo::kKey) names.push_back(info.name);
      }
    }
    return copyList(names, buffer, size);
  }
  std::wstring value;
  if (!loaded || !lookup(doc, section, key, value)) value = defaultValue ? defaultValue : L"";
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::wmemcpy(buffer, value.data(), n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

bool readKey(const std::wstring& fileName, const std::wstring& section, const std::wstring& key, std::wstring& value) {
  Document doc;
  std::string native;
  return nativePath(fileName.c_str(), native) && load(native, doc) && lookup(doc, section, key, value);
}

UINT GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int defaultValue, const wchar_t* fileName) {
  wchar_t text[30] = {0};
  if (GetPrivateProfileStringW(section, key, L"", text, 30, fileName) == 0) return static_cast<UINT>(defaultValue);
  const wchar_t* p = text;
  while (*p == L' ' || *p == L'\t') ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  uint32_t result = 0;
  while (*p >= L'0' && *p <= L'9') result = result * 10u + static_cast<uint32_t>(*p++ - L'0');
  return negative ? 0u - result : result;
}

bool WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* fileName) {
  if (section == nullptr || hasLineBreak(section) || (key != nullptr && hasLineBreak(key))) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string native;
  if (!nativePath(fileName, native)) return false;
  // Write through a symbolic link to the file it names.
  char resolved[PATH_MAX];
  if (::realpath(native.c_str(), resolved) != nullptr) native = resolved;

  FileWriteLock lock(native);
  if (!lock.held()) return false;
  Document doc;
  struct stat st;
  bool existed = ::stat(native.c_str(), &st) == 0;
  if (existed && !load(native, doc)) {
    platform::setLastErrorFromErrno(errno);
    return false;
  }
  if (!existed && errno != ENOENT) {
    platform::setLastErrorFromErrno(errno);
    return false;
  }

  long header = findSection(doc, section);
  if (key == nullptr) {
    if (header < 0) return true;
    size_t end = sectionEnd(doc, static_cast<size_t>(header));
    doc.lines.erase(doc.lines.begin() + header, doc.lines.begin() + static_cast<long>(end));
  } else if (value == nullptr) {
    if (header < 0) return true;
    size_t end = sectionEnd(doc, static_cast<size_t>(header));
    size_t i = static_cast<size_t>(header) + 1;
    while (i < end) {
      LineInfo info = classify(doc.lines[i]);
      if (info.kind == LineInfo::kKey && sameName(info.name, key)) break;
      ++i;
    }
    if (i == end) return true;
    doc.lines.erase(doc.lines.begin() + static_cast<long>(i));
  } else {
    std::wstring text(value);
    size_t brk = text.find_first_of(L"\r\n");
    if (brk != std::wstring::npos) text.erase(brk);
    if (header < 0) {
      doc.lines.push_back("[" + toUtf8(section) + "]");
      doc.lines.push_back(toUtf8(key) + "=" + toUtf8(text));
    } else {
      size_t end = sectionEnd(doc, static_cast<size_t>(header));
      size_t lastEntry = static_cast<size_t>(header);
      bool replaced = false;
      for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
        LineInfo info = classify(doc.lines[i]);
        if (info.kind != LineInfo::kKey) continue;
        if (sameName(info.name, key)) {
          doc.lines[i] = toUtf8(info.name) + "=" + toUtf8(text);
          replaced = true;
          break;
        }
        lastEntry = i;
      }
      if (!replaced)
        doc.lines.insert(doc.lines.begin() + static_cast<long>(lastEntry) + 1, toUtf8(key) + "=" + toUtf8(text));
    }
  }
  if (!store(native, doc)) return false;
  return true;
}

}  // namespace IniFile
