#include "foundation/IniFile.h"

#include <sys/stat.h>
#include <time.h>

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

#include "foundation/ThreadAnnotations.h"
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

std::string toUtf8(const std::wstring& s) { return platform::wideToUtf8(s.data(), s.size()); }

// Case-insensitive equality of two names.
bool sameName(const std::wstring& a, const std::wstring& b) {
  return platform::compareNoCase(a.c_str(), b.c_str()) == 0;
}

// Classifies the `size` bytes of one line at `line`: a "[section]" header,
// a "key=value" (or bare key) line, or anything else (blank, comment). The
// blanks, brackets, "=" and quotes are ASCII, which UTF-8 never uses inside
// another character, so the line is cut up as bytes and only its name and
// value are converted.
LineInfo classify(const char* line, size_t size) {
  LineInfo info;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  auto trimmed = [&](size_t& b, size_t& e) {
    while (b < e && blank(line[b])) ++b;
    while (e > b && blank(line[e - 1])) --e;
  };
  size_t b = 0, e = size;
  trimmed(b, e);
  if (b == e || line[b] == ';') return info;
  if (line[b] == '[') {
    size_t nb = b + 1, ne = e;
    for (size_t i = nb; i < e; ++i) {
      if (line[i] == ']') {
        ne = i;
        break;
      }
    }
    trimmed(nb, ne);
    info.kind = LineInfo::kSection;
    info.name = platform::utf8ToWide(line + nb, ne - nb);
    return info;
  }
  info.kind = LineInfo::kKey;
  size_t eq = b;
  while (eq < e && line[eq] != '=') ++eq;
  if (eq == e) {
    info.name = platform::utf8ToWide(line + b, e - b);
    return info;
  }
  size_t ne = eq;
  trimmed(b, ne);
  info.name = platform::utf8ToWide(line + b, ne - b);
  size_t vb = eq + 1, ve = e;
  trimmed(vb, ve);
  if (ve - vb >= 2 && (line[vb] == '"' || line[vb] == '\'') && line[ve - 1] == line[vb]) {
    ++vb;
    --ve;
  }
  info.value = platform::utf8ToWide(line + vb, ve - vb);
  return info;
}

LineInfo classify(const std::string& raw) { return classify(raw.data(), raw.size()); }

// Maps a Windows-form file name to its native path; false (last error set)
// when it has none.
bool nativePath(const wchar_t* fileName, std::string& native) {
  if (fileName == nullptr || *fileName == 0) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  return platform::toNativePath(std::wstring(fileName), native);
}

// Reads the whole file at `native` into `data`. Returns false with errno
// set when it cannot be read (ENOENT for a missing file).
bool readAll(const std::string& native, std::string& data) {
  FILE* f = std::fopen(native.c_str(), "rb");
  if (f == nullptr) return false;
  struct stat st;
  if (::fstat(fileno(f), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) data.append(chunk, got);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) {
    errno = err;
    return false;
  }
  return true;
}

// Splits the text of a file into the lines of `doc`.
void split(const std::string& data, Document& doc) {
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
    doc.lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

// Reads the file at `native` into `doc`. Returns false with errno set when
// it cannot be read (ENOENT for a missing file).
bool load(const std::string& native, Document& doc) {
  std::string data;
  if (!readAll(native, data)) return false;
  split(data, doc);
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
locking::Mutex& pathMutex(const std::string& native) {
  static locking::Mutex tableLock;
  static std::map<std::string, std::unique_ptr<locking::Mutex>> table;
  locking::MutexLock guard(tableLock);
  std::unique_ptr<locking::Mutex>& slot = table[native];
  if (!slot) slot.reset(new locking::Mutex);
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
  locking::MutexLock m_guard;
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

// A file's sections and keys, classified once: what the reads look up.
// Keys before the first section belong to none and are left out.
struct Parsed {
  struct Section {
    std::wstring name;
    std::vector<std::pair<std::wstring, std::wstring>> keys;  // name, value; in file order
  };
  std::vector<Section> sections;  // in file order, repeated names included

  // The first section named `name`, or null.
  const Section* find(const std::wstring& name) const {
    for (const Section& s : sections) {
      if (sameName(s.name, name)) return &s;
    }
    return nullptr;
  }
  // The value of the first `key` in the first section named `section`.
  bool lookup(const std::wstring& section, const std::wstring& key, std::wstring& value) const {
    const Section* s = find(section);
    if (s == nullptr) return false;
    for (const auto& entry : s->keys) {
      if (sameName(entry.first, key)) {
        value = entry.second;
        return true;
      }
    }
    return false;
  }
};

// Which version of a file a parse was made from: a write replaces the file
// (a new inode), an edit in place changes its size or times.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {0, 0};
  struct timespec changed = {0, 0};

  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

bool stampOf(const std::string& native, FileStamp& stamp) {
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return false;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return true;
}

// A parse of a file as it was read: its stamp and text, and whether the
// stamp alone may vouch for it.
struct CachedFile {
  FileStamp stamp;
  std::string data;
  std::shared_ptr<const Parsed> parsed;
  // The file had just changed when it was read: a change in the same clock
  // tick (into a reused inode, with the same size) would keep its stamp, so
  // its text is compared instead.
  bool racy = true;
};

// The parses of the files read last, so that the many reads of one
// configuration (a key per call) classify the file once, not once per key:
// a read then costs a stat and a look-up (or, for a file that has just
// changed, one comparison of its text), and reading a file costs time in
// proportion to its size. Every thread that reads a file through this
// module calls it.
class ParseCache {
 public:
  std::shared_ptr<const CachedFile> get(const std::string& native) EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    for (const Entry& e : entries_) {
      if (e.native == native) return e.file;
    }
    return nullptr;
  }
  void put(const std::string& native, std::shared_ptr<const CachedFile> file) EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->native == native) {
        entries_.erase(it);
        break;
      }
    }
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{native, std::move(file)});
  }

 private:
  static constexpr size_t kMaxEntries = 16;
  struct Entry {
    std::string native;
    std::shared_ptr<const CachedFile> file;
  };
  locking::Mutex lock_;
  std::vector<Entry> entries_ GUARDED_BY(lock_);  // oldest first
};

ParseCache& parseCache() {
  static ParseCache* cache = new ParseCache;  // never destroyed: reads may run while the process ends
  return *cache;
}

// The sections and keys of a file's text (its lines as split() cuts them).
std::shared_ptr<const Parsed> parse(const std::string& data) {
  auto parsed = std::make_shared<Parsed>();
  Parsed::Section* current = nullptr;
  size_t pos = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string::npos ? data.size() : nl;
    LineInfo info = classify(data.data() + pos, end - pos);
    if (info.kind == LineInfo::kSection) {
      parsed->sections.push_back(Parsed::Section{std::move(info.name), {}});
      current = &parsed->sections.back();
    } else if (info.kind == LineInfo::kKey && current != nullptr) {
      current->keys.emplace_back(std::move(info.name), std::move(info.value));
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return parsed;
}

// True when a file of this stamp changed so shortly before `now` that a
// further change could still fall into the same tick of the file system's
// clock (which runs up to a scheduler tick behind) and keep the stamp.
bool changedRecently(const FileStamp& stamp, const struct timespec& now) {
  constexpr int64_t kMarginNs = 100 * 1000 * 1000;
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return ns(now) - ns(stamp.modified) < kMarginNs || ns(now) - ns(stamp.changed) < kMarginNs;
}

// The sections and keys of the file at `native`; null (errno set) when it
// cannot be read.
std::shared_ptr<const Parsed> readParsed(const std::string& native) {
  FileStamp stamp;
  if (!stampOf(native, stamp)) return nullptr;
  std::shared_ptr<const CachedFile> cached = parseCache().get(native);
  if (cached && !cached->racy && cached->stamp == stamp) return cached->parsed;
  auto file = std::make_shared<CachedFile>();
  if (!readAll(native, file->data)) return nullptr;
  file->stamp = stamp;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  file->racy = changedRecently(stamp, now);
  if (cached && cached->data == file->data) {
    file->parsed = cached->parsed;
  } else {
    file->parsed = parse(file->data);
  }
  std::shared_ptr<const Parsed> parsed = file->parsed;
  parseCache().put(native, std::move(file));
  return parsed;
}

// True when `s` holds a line break.
bool hasLineBreak(const wchar_t* s) { return std::wcspbrk(s, L"\r\n") != nullptr; }

}  // namespace

DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue, wchar_t* buffer,
                               DWORD size, const wchar_t* fileName) {
  if (buffer == nullptr || size == 0) return 0;
  std::string native;
  std::shared_ptr<const Parsed> parsed;
  if (nativePath(fileName, native)) parsed = readParsed(native);
  if (section == nullptr || key == nullptr) {
    std::vector<std::wstring> names;
    if (parsed && section == nullptr) {
      for (const Parsed::Section& s : parsed->sections) names.push_back(s.name);
    } else if (parsed) {
      if (const Parsed::Section* found = parsed->find(section)) {
        for (const auto& entry : found->keys) names.push_back(entry.first);
      }
    }
    return copyList(names, buffer, size);
  }
  std::wstring value;
  if (!parsed || !parsed->lookup(section, key, value)) value = defaultValue ? defaultValue : L"";
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::wmemcpy(buffer, value.data(), n);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

bool readKey(const std::wstring& fileName, const std::wstring& section, const std::wstring& key, std::wstring& value) {
  std::string native;
  if (!nativePath(fileName.c_str(), native)) return false;
  std::shared_ptr<const Parsed> parsed = readParsed(native);
  return parsed && parsed->lookup(section, key, value);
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
