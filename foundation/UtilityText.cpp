// Code-page conversion, formatting, splitting, replacing, case changes, GUID
// text, the shared login record and the current time.
#include "foundation/Utility.h"

#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/Clock.h"
#include "platform/Guid.h"
#include "platform/SharedMemory.h"
#include "platform/Text.h"
#include "foundation/TimeValue.h"

namespace Utility {

const wchar_t* const kShareMemName = L"Global\\VendrelShareMem";

namespace {

// Largest buffer the formatters grow to (bytes or wide characters).
constexpr size_t kMaxFormatBuffer = size_t(1) << 28;

// Formats in the UTF-8 locale so that "%ls" and "%s" convert between wide
// and narrow text as UTF-8, whatever locale the program chose.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    old_ = loc ? uselocale(loc) : static_cast<locale_t>(0);
  }
  ~Utf8LocaleScope() {
    if (old_) uselocale(old_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t old_;
};

// Formats `format` with `args` through `print` (vsnprintf or vswprintf) into
// a buffer of 1024, 2048, ... characters up to kMaxFormatBuffer. Returns the
// text, or an empty one for a null format, a failed allocation or a failure
// that more room cannot mend.
template <typename Char, typename Print>
std::basic_string<Char> formatWith(const Char* format, va_list args, Print print) {
  using Text = std::basic_string<Char>;
  if (format == nullptr) return Text();
  Utf8LocaleScope utf8;
  for (size_t size = 1024; size <= kMaxFormatBuffer; size *= 2) {
    Char* buf = static_cast<Char*>(std::malloc(size * sizeof(Char)));
    if (buf == nullptr) return Text();
    va_list copy;
    va_copy(copy, args);  // a va_list is consumed by each attempt
    errno = 0;
    int n = print(buf, size, format, copy);
    int err = errno;
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < size) {
      Text out;
      try {
        out.assign(buf, static_cast<size_t>(n));
      } catch (const std::bad_alloc&) {
      }
      std::free(buf);
      return out;
    }
    std::free(buf);
    // vswprintf answers -1 both when the text does not fit and on a real
    // failure; only the latter sets errno.
    if (n < 0 && err != 0) return Text();
  }
  return Text();
}

template <typename Str>
void splitImpl(const Str& text, std::vector<Str>& out, const Str& sep) {
  if (sep.empty()) {
    out.push_back(text);
    return;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == Str::npos) break;
    out.push_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.push_back(text.substr(start));
}

template <typename Str>
Str replaceAllImpl(const Str& text, const Str& from, const Str& to) {
  if (from.empty()) return text;
  Str out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(from, start);
    if (pos == Str::npos) break;
    out.append(text, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  out.append(text, start, Str::npos);
  return out;
}

// Copies `text` up to its first NUL, changing ASCII letters in [lo, hi] by `delta`.
template <typename Str>
Str changeCase(const Str& text, typename Str::value_type lo, typename Str::value_type hi, int delta) {
  try {
    Str out(text.c_str());
    for (auto& c : out) {
      if (c >= lo && c <= hi) c = static_cast<typename Str::value_type>(c + delta);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Str();
  }
}

}  // namespace

std::wstring ansiToWide(const std::string& text) { return utf8ToWide(text); }

std::string wideToAnsi(const std::wstring& text) { return wideToUtf8(text); }

std::wstring utf8ToWide(const std::string& text) {
  try {
    return platform::utf8ToWide(text.data(), text.size());
  } catch (const std::bad_alloc&) {
    return std::wstring();
  }
}

std::string wideToUtf8(const std::wstring& text) {
  try {
    return platform::wideToUtf8(text.data(), text.size());
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

std::string vformatString(const char* format, va_list args) { return formatWith(format, args, std::vsnprintf); }

std::wstring vformatWString(const wchar_t* format, va_list args) { return formatWith(format, args, std::vswprintf); }

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformatString(format, args);
  va_end(args);
  return out;
}

std::wstring formatWString(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = vformatWString(format, args);
  va_end(args);
  return out;
}

void split(const std::string& text, std::vector<std::string>& out, const std::string& separator) {
  splitImpl(text, out, separator);
}

void splitW(const std::wstring& text, std::vector<std::wstring>& out, const std::wstring& separator) {
  splitImpl(text, out, separator);
}

std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
  return replaceAllImpl(text, from, to);
}

std::wstring replaceAllW(const std::wstring& text, const std::wstring& from, const std::wstring& to) {
  return replaceAllImpl(text, from, to);
}

std::string toLower(const std::string& text) { return changeCase(text, 'A', 'Z', 'a' - 'A'); }

std::wstring toLowerW(const std::wstring& text) { return changeCase(text, L'A', L'Z', L'a' - L'A'); }

std::string toUpper(const std::string& text) { return changeCase(text, 'a', 'z', 'A' - 'a'); }

std::wstring toUpperW(const std::wstring& text) { return changeCase(text, L'a', L'z', L'A' - L'a'); }

std::wstring removeSuffix(const std::wstring& text, const std::wstring& suffix) {
  if (text.empty() || suffix.empty()) return text;
  size_t pos = text.rfind(suffix);
  if (pos != std::wstring::npos && pos + suffix.size() == text.size()) return text.substr(0, pos);
  return text;
}

char* createGuidString() {
  char* buf = static_cast<char*>(std::calloc(64, 1));
  if (buf == nullptr) return nullptr;
  platform::Guid g;
  if (!platform::createGuid(g)) {
    std::free(buf);
    return nullptr;
  }
  std::snprintf(buf, 64, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(g.Data1),
                static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool writeShareMemory(const void* record) {
  if (record == nullptr) return true;
  std::unique_ptr<platform::SharedMemory> view = platform::SharedMemory::openExisting(kShareMemName, kShareMemViewSize);
  if (view) std::memcpy(view->data(), record, kShareMemRecordSize);
  return true;
}

bool readShareMemory(void* record) {
  if (record == nullptr) return true;
  std::unique_ptr<platform::SharedMemory> view = platform::SharedMemory::openExisting(kShareMemName, kShareMemViewSize);
  if (view) std::memcpy(record, view->data(), kShareMemRecordSize);
  return true;
}

int64_t getCurrentFileTime() {
  // The calendar time has millisecond resolution.
  int64_t ft = platform::getSystemTimeAsFileTime();
  return ft - ft % 10000;
}

std::wstring fileTimeToString(int64_t fileTime) { return TimeValue(fileTime, 1).toString(); }

}  // namespace Utility
