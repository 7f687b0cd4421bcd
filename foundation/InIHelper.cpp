/*
 * Passes INI reads and writes to IniFile while holding the object's mutex. Public methods take the
 * lock, then call IniFile or a Locked helper, which expects it held; the header's number templates
 * use the same helpers.
 */
#include "foundation/InIHelper.h"

#include <new>
#include <vector>

#include "foundation/IniFile.h"

CInIHelper::CInIHelper(const std::wstring& path) : m_path(path) {}

CInIHelper::~CInIHelper() {}

bool CInIHelper::writeLocked(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
  return IniFile::WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), m_path.c_str());
}

std::wstring CInIHelper::readLocked(const std::wstring& section, const std::wstring& key,
                                    const std::wstring& defaultValue, unsigned size) {
  std::vector<wchar_t> buffer;
  try {
    buffer.assign(size, 0);
  } catch (const std::bad_alloc&) {
    // To the caller a failed allocation looks like a missing key.
    return defaultValue;
  }
  IniFile::GetPrivateProfileStringW(section.c_str(), key.c_str(), defaultValue.c_str(), buffer.data(), size,
                                    m_path.c_str());
  // Copies up to the first NUL, so `size` must be at least 1; 260 leaves room for 259 characters.
  return std::wstring(buffer.data());
}

bool CInIHelper::WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
  locking::MutexLock guard(m_lock);
  return writeLocked(section, key, value);
}

int CInIHelper::GetInt(const std::wstring& section, const std::wstring& key, int defaultValue) {
  locking::MutexLock guard(m_lock);
  // A stored -5 arrives as unsigned 4294967291, and the cast restores -5.
  return static_cast<int>(IniFile::GetPrivateProfileIntW(section.c_str(), key.c_str(), defaultValue, m_path.c_str()));
}

std::wstring CInIHelper::GetString(const std::wstring& section, const std::wstring& key,
                                   const std::wstring& defaultValue) {
  locking::MutexLock guard(m_lock);
  return readLocked(section, key, defaultValue, 1024);
}
