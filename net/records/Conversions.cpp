#include "net/records/Conversions.h"

#include <climits>
#include <sstream>

// Decimal text of value, as a string stream writes it.
std::string numberToString(int64_t value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

// Reads a decimal number the way a string stream does; 0 when the text does
// not begin with one.
template <typename T>
T stringToNumber(const std::string& text) {
  std::istringstream stream(text);
  T value = 0;
  stream >> value;
  return value;
}

template VDNET_API int64_t stringToNumber<int64_t>(const std::string&);
template VDNET_API int stringToNumber<int>(const std::string&);

namespace {
// Milliseconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDeltaMs = 11644473600000LL;
constexpr int64_t kMaxFileTimeMs = INT64_MAX / 10000 - kEpochDeltaMs;
}  // namespace

// Server milliseconds since 1970 to FILETIME; negative results give 0.
int64_t serverTimeToFileTime(int64_t milliseconds) {
  if (milliseconds < -kEpochDeltaMs) {
    return 0;
  }
  if (milliseconds > kMaxFileTimeMs) {
    // Beyond what a FILETIME holds: keep the largest representable time
    // rather than overflowing.
    return INT64_MAX / 10000 * 10000;
  }
  return (milliseconds + kEpochDeltaMs) * 10000;
}

// FILETIME to server milliseconds since 1970; negative results give 0.
int64_t fileTimeToServerTime(int64_t filetime) {
  if (filetime < kFileTimeOf1970) {
    return 0;
  }
  return (filetime - kFileTimeOf1970) / 10000;
}

// Role text written into bodies.
std::string teamspaceRoleToString(TeamspaceRoleType role) {
  switch (static_cast<int>(role)) {
    case TEAMSPACE_ROLE_ADMIN:
      return "admin";
    case TEAMSPACE_ROLE_MANAGER:
      return "manager";
    case TEAMSPACE_ROLE_MEMBER:
      return "member";
    case TEAMSPACE_ROLE_ALL:
      return "all";
    default:
      return "";
  }
}

// Member-type text written into bodies.
std::string teamspaceMemberTypeToString(TeamspaceMemberType type) {
  switch (static_cast<int>(type)) {
    case TEAMSPACE_MEMBER_USER:
      return "user";
    case TEAMSPACE_MEMBER_GROUP:
      return "group";
    default:
      return "";
  }
}

// Role read from a reply; unknown texts give TEAMSPACE_ROLE_UNKNOWN.
TeamspaceRoleType teamspaceRoleFromString(const std::string& text) {
  if (text == "admin") return TEAMSPACE_ROLE_ADMIN;
  if (text == "manager") return TEAMSPACE_ROLE_MANAGER;
  if (text == "member") return TEAMSPACE_ROLE_MEMBER;
  return TEAMSPACE_ROLE_UNKNOWN;
}

// Member type read from a reply; unknown texts give TEAMSPACE_MEMBER_UNKNOWN.
TeamspaceMemberType teamspaceMemberTypeFromString(const std::string& text) {
  if (text == "user") return TEAMSPACE_MEMBER_USER;
  if (text == "group") return TEAMSPACE_MEMBER_GROUP;
  if (text == "system") return TEAMSPACE_MEMBER_SYSTEM;
  return TEAMSPACE_MEMBER_UNKNOWN;
}

// Message type code of a reply's "type" text; 0 for unknown texts.
int messageTypeFromString(const std::string& text) {
  static const char* const kTypes[] = {
      "share",           "deleteShare",    "teamspaceUpload",   "teamspaceAddMember", "teamspaceDeleteMember",
      "leaveTeamspace",  "groupAddMember", "groupDeleteMember", "leaveGroup",         "teamspaceRoleUpdate",
      "groupRoleUpdate", "system",
  };
  for (size_t i = 0; i < sizeof(kTypes) / sizeof(kTypes[0]); ++i) {
    if (text == kTypes[i]) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}
