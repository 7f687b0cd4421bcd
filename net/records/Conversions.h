#pragma once
// Conversions of ids, server times and enumerations to and from text.

#include <cstdint>
#include <string>

#include "net/VDNetExport.h"
#include "net/records/RecordsTeam.h"

// FILETIME value of 1970-01-01 00:00 UTC.
constexpr int64_t kFileTimeOf1970 = 116444736000000000LL;

// Decimal text of value, with a leading "-" when negative.
VDNET_API std::string numberToString(int64_t value);

// Reads text as a decimal number the way a string stream does (leading
// white space skipped, optional sign, digits up to the first other
// character); 0 when the text does not begin with a number. Instantiated for
// int64_t and int: stringToNumber<int64_t>(text), stringToNumber<int>(text).
template <typename T>
VDNET_API T stringToNumber(const std::string& text);

extern template VDNET_API int64_t stringToNumber<int64_t>(const std::string&);
extern template VDNET_API int stringToNumber<int>(const std::string&);

// Server milliseconds since 1970 to FILETIME:
// (ms + 11644473600000) * 10000; a negative result gives 0.
VDNET_API int64_t serverTimeToFileTime(int64_t milliseconds);

// FILETIME to server milliseconds since 1970:
// (filetime - 116444736000000000) / 10000; a negative result gives 0.
VDNET_API int64_t fileTimeToServerTime(int64_t filetime);

// Role text written into bodies: "admin", "manager", "member", "all", or ""
// for any other value.
VDNET_API std::string teamspaceRoleToString(TeamspaceRoleType role);

// Member-type text written into bodies: "user", "group", or "".
VDNET_API std::string teamspaceMemberTypeToString(TeamspaceMemberType type);

// Role read from a reply: "admin" 0, "manager" 1, "member" 2, any other 4.
VDNET_API TeamspaceRoleType teamspaceRoleFromString(const std::string& text);

// Member type read from a reply: "user" 0, "group" 1, "system" 2, any other 3.
VDNET_API TeamspaceMemberType teamspaceMemberTypeFromString(const std::string& text);

// Message type of a MsgNode from its reply text: "share" 1 ... "system" 12,
// 0 for any other text.
VDNET_API int messageTypeFromString(const std::string& text);
