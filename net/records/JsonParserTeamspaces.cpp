// Readers of teamspaces, teamspace memberships and a teamspace's extended
// attribute.

#include "net/records/JsonParser.h"

#include "foundation/ResultCodes.h"
#include "net/records/Conversions.h"
#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

namespace {

// Which integer rule the 64-bit numbers of a teamspace are read with.
enum class Numbers { Signed, Unsigned };

// Reads a teamspace object into `ts`; `creatorKey` names the member that
// holds the creator's name (the list reply and the others differ).
void readTeamspace(const Json::Value& v, TeamspaceNode& ts, Numbers rule, const char* creatorKey) {
  auto read64 = [&](const char* key) {
    return rule == Numbers::Signed ? readInt64(member(v, key)) : readUInt64(member(v, key));
  };
  ts.id = read64("id");
  ts.name = readString(member(v, "name"));
  ts.description = readString(member(v, "description"));
  ts.status = readInt(member(v, "status"));
  ts.curNumbers = readInt(member(v, "curNumbers"));
  ts.createdBy = read64("createdBy");
  ts.createdByUserName = readString(member(v, creatorKey));
  ts.ownedBy = read64("ownedBy");
  ts.ownedByUserName = readString(member(v, "ownedByUserName"));
  ts.createdAt = read64("createdAt");
  ts.spaceQuota = read64("spaceQuota");
  ts.spaceUsed = read64("spaceUsed");
  ts.maxVersions = readInt(member(v, "maxVersions"));
  ts.maxMembers = readInt(member(v, "maxMembers"));
}

// Reads a membership's member object; name and departName only when asked.
TeamspaceMember readMember(const Json::Value& v, bool withNames) {
  TeamspaceMember m;
  const Json::Value& id = member(v, "id");
  m.id = id.isString() ? stringToNumber<int64_t>(id.asString()) : 0;
  m.type = teamspaceMemberTypeFromString(readString(member(v, "type")));
  if (withNames) m.name = readString(member(v, "name"));
  m.loginName = readString(member(v, "loginName"));
  m.description = readString(member(v, "description"));
  if (withNames) m.departName = readString(member(v, "departName"));
  return m;
}

const char kCreatorKey[] = "createedByUserName";

// Reads a membership object into `ms`: its id with `idRule`, its teamspace
// (signed rule) read fresh, and its member (names only when `withNames`).
void readMembership(const Json::Value& v, TeamspaceMembership& ms, Numbers idRule, bool withNames) {
  ms.id = idRule == Numbers::Signed ? readInt64(member(v, "id")) : readUInt64(member(v, "id"));
  ms.teamRole = teamspaceRoleFromString(readString(member(v, "teamRole")));
  ms.setRole(readString(member(v, "role")));
  TeamspaceNode ts;
  readTeamspace(member(v, "teamspace"), ts, Numbers::Signed, kCreatorKey);
  ms.setTeamspace(ts);
  ms.setMember(readMember(member(v, "member"), withNames));
}

}  // namespace

// Appends the teamspaces of "teamspaces"; `total` = "totalCount" (unsigned
// rule). Returns 0, or -1003 when the total is 0 (nothing appended).
int JsonParser::parseTeamspaces(DATA_BUFFER_STRU& in, std::list<TeamspaceNode>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readUInt64(member(root, "totalCount"));
    if (total == 0) return RC_REPLY_MEMBER_MISSING;
    const Json::Value& list = member(root, "teamspaces");
    for (Json::ArrayIndex i = 0; i < count(list); ++i) {
      TeamspaceNode ts;
      readTeamspace(element(list, i), ts, Numbers::Signed, "createdByUserName");
      out.push_back(ts);
    }
    return 0;
  });
}

// Appends the memberships of "memberships"; `total` = "totalCount".
// Returns 0, or -1003 when the total is 0 (nothing appended).
int JsonParser::parseTeamspaceMemberships(DATA_BUFFER_STRU& in, std::list<TeamspaceMembership>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readUInt64(member(root, "totalCount"));
    if (total == 0) return RC_REPLY_MEMBER_MISSING;
    const Json::Value& list = member(root, "memberships");
    for (Json::ArrayIndex i = 0; i < count(list); ++i) {
      TeamspaceMembership ms;
      readMembership(element(list, i), ms, Numbers::Signed, true);
      out.push_back(ms);
    }
    return 0;
  });
}

// Reads one teamspace from the root (unsigned rule for the 64-bit numbers).
// Returns 0.
int JsonParser::parseTeamspace(DATA_BUFFER_STRU& in, TeamspaceNode& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    readTeamspace(root, out, Numbers::Unsigned, kCreatorKey);
    return 0;
  });
}

// Reads one membership; its teamspace and member are read fresh, so a reply
// without them gives zero values (member type 3). Returns 0.
int JsonParser::parseTeamspaceMembership(DATA_BUFFER_STRU& in, TeamspaceMembership& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    readMembership(root, out, Numbers::Unsigned, false);
    return 0;
  });
}

// Sets `value` to the "value" text of the last element of "attributes" (""
// when it is no string); an empty or missing array leaves it. Returns 0.
int JsonParser::parseAttribute(DATA_BUFFER_STRU& in, std::string& value) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    const Json::Value& list = member(root, "attributes");
    for (Json::ArrayIndex i = 0; i < count(list); ++i) {
      value = readString(member(element(list, i), "value"));
    }
    return 0;
  });
}
