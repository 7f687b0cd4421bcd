// CInIHelper: reads and writes one INI file, one call at a time under a lock
// of its own. Sections, keys and values are wide strings; numbers are stored
// as decimal text. Any thread may call it; each call runs on the caller's
// thread.
#pragma once

#include <cstdint>
#include <locale>
#include <sstream>
#include <string>

#include "foundation/ThreadAnnotations.h"

// Returns `value` as wide decimal text in the "C" locale (no digit grouping).
template <typename T>
std::wstring ToWString(const T& value) {
  std::wostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// Returns the number at the start of `text`, or 0 when the text is empty or
// does not begin with a number.
template <typename T>
T FromWString(const std::wstring& text) {
  T value = 0;
  std::wistringstream in(text);
  in.imbue(std::locale::classic());
  in >> value;
  return value;
}

class CInIHelper {
 public:
  // Keeps the path of the INI file (Windows form); touches no file.
  explicit CInIHelper(const std::wstring& path);
  virtual ~CInIHelper();

  CInIHelper(const CInIHelper&) = delete;
  CInIHelper& operator=(const CInIHelper&) = delete;

  // Stores `value` under `key` in `section` (file and section are created
  // when missing). False, with the last error set, when the file could not
  // be written.
  bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value) EXCLUDES(m_lock);

  // Stores the decimal text of `value` under `key` in `section`; false as
  // WriteString.
  template <typename T>
  bool WriteValue(const std::wstring& section, const std::wstring& key, T value) EXCLUDES(m_lock) {
    locking::MutexLock guard(m_lock);
    return writeLocked(section, key, ToWString(value));
  }

  // Returns the integer value of the key as GetPrivateProfileIntW reads it,
  // or `defaultValue` when the key is missing or empty.
  int GetInt(const std::wstring& section, const std::wstring& key, int defaultValue) EXCLUDES(m_lock);

  // Returns the stored text (at most 1023 characters), or `defaultValue`
  // when the key is missing.
  std::wstring GetString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue)
      EXCLUDES(m_lock);

  // Returns the stored number, `defaultValue` when the key is missing, and 0
  // when the stored text is empty or not a number.
  template <typename T>
  T GetValue(const std::wstring& section, const std::wstring& key, T defaultValue) EXCLUDES(m_lock) {
    locking::MutexLock guard(m_lock);
    return FromWString<T>(readLocked(section, key, ToWString(defaultValue), 260));
  }

 private:
  // Writes one key.
  bool writeLocked(const std::wstring& section, const std::wstring& key, const std::wstring& value) REQUIRES(m_lock);
  // Reads one key into a buffer of `size` characters.
  std::wstring readLocked(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue,
                          unsigned size) REQUIRES(m_lock);

  const std::wstring m_path;
  // Orders the calls to the file: one read or write of it at a time (it
  // guards no member; the file is what the calls share).
  locking::Mutex m_lock;
};
