// Single keys of the logged-in user's per-user Config.ini:
// <roaming app data>\Vendrel\UserData\<cloud user id>\<cloud user id>\Config.ini.
// Every operation resolves the path anew (default user context, its cloud
// user id) and uses an INI helper of its own. While no user is logged in a
// read answers its default and a write does nothing. A write that fails is
// logged; none reports an error to its caller.
#pragma once

#include <cstdint>
#include <string>

namespace UserConfigReader {

// The path of the per-user Config.ini; empty when it cannot be resolved
// (no default context, cloud user id 0, no application-data folder).
std::wstring configPath();

int readInt(const std::wstring& section, const std::wstring& key, int defaultValue);
int64_t readInt64(const std::wstring& section, const std::wstring& key, int64_t defaultValue);
bool readBool(const std::wstring& section, const std::wstring& key, bool defaultValue);
std::wstring readString(const std::wstring& section, const std::wstring& key, const std::wstring& defaultValue);
void writeInt(const std::wstring& section, const std::wstring& key, int value);
void writeString(const std::wstring& section, const std::wstring& key, const std::wstring& value);
void writeInt64(const std::wstring& section, const std::wstring& key, int64_t value);

}  // namespace UserConfigReader
