// Readers of shares, directory users and share links.

#include "net/records/JsonParser.h"

#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

namespace {

// A link time of the single-link readers: unsigned milliseconds converted
// to FILETIME (a missing time becomes the FILETIME of 1970).
int64_t linkTime(const Json::Value& v, const char* key) { return fileTimeFromMs(readUInt64(member(v, key))); }

// The same with the zero rule: 0 (also for a missing key) stays 0.
int64_t linkTimeZeroRule(const Json::Value& v, const char* key) {
  const int64_t ms = readUInt64(member(v, key));
  return ms == 0 ? 0 : fileTimeFromMs(ms);
}

// Appends the "identity" text of each element of "identities".
void appendIdentities(const Json::Value& v, std::vector<std::string>& identities) {
  const Json::Value& list = member(v, "identities");
  for (Json::ArrayIndex i = 0; i < count(list); ++i) {
    identities.push_back(readString(member(element(list, i), "identity")));
  }
}

// Reads the fields of a directory or system user (same keys for both).
template <typename User>
void readUser(const Json::Value& v, User& user) {
  user.description = readString(member(v, "description"));
  user.email = readString(member(v, "email"));
  user.cloudUserId = readInt64(member(v, "cloudUserId"));
  user.loginName = readString(member(v, "loginName"));
  user.name = readString(member(v, "name"));
  user.regionId = readInt(member(v, "regionId"));
  user.spaceQuota = readInt64(member(v, "spaceQuota"));
  user.spaceUsed = readInt64(member(v, "spaceUsed"));
  user.status = readString(member(v, "status"));
  user.accountId = readInt64(member(v, "accountId"));
}

// Appends one user per element of "users".
template <typename User>
void appendUsers(const Json::Value& root, std::vector<User>& out) {
  const Json::Value& users = member(root, "users");
  for (Json::ArrayIndex i = 0; i < count(users); ++i) {
    User user;
    readUser(element(users, i), user);
    out.push_back(user);
  }
}

// Appends one MyShareNode per element of the array `key` of `root`, its id
// read from `idKey`; extraType and linkCount only when asked for.
void appendMyShareNodes(const Json::Value& root, const char* key, const char* idKey, bool withLinkCount,
                        bool withExtraType, std::list<MyShareNode>& out) {
  const Json::Value& entries = member(root, key);
  for (Json::ArrayIndex i = 0; i < count(entries); ++i) {
    const Json::Value& v = element(entries, i);
    MyShareNode node;
    node.nodeId = readInt64(member(v, idKey));
    node.type = readInt(member(v, "type"));
    node.name = readString(member(v, "name"));
    node.size = readInt64(member(v, "size"));
    if (withLinkCount) node.linkCount = readInt64(member(v, "linkCount"));
    if (withExtraType) {
      const std::string extraType = readString(member(v, "extraType"));
      if (!extraType.empty()) node.extraType = extraType;
    }
    out.push_back(node);
  }
}

}  // namespace

// Appends one ShareNode per element of "contents"; `total` = "totalCount"
// as a 32-bit value. Returns 0.
int JsonParser::parseShareNodeList(DATA_BUFFER_STRU& in, std::vector<ShareNode>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt(member(root, "totalCount"));
    const Json::Value& contents = member(root, "contents");
    for (Json::ArrayIndex i = 0; i < count(contents); ++i) {
      const Json::Value& v = element(contents, i);
      ShareNode node;
      node.nodeId = readInt64(member(v, "nodeId"));
      node.type = readInt(member(v, "type"));
      node.ownerId = readInt64(member(v, "ownerId"));
      node.ownerName = readString(member(v, "ownerName"));
      node.sharedUserId = readInt64(member(v, "sharedUserId"));
      node.sharedUserType = readString(member(v, "sharedUserType"));
      node.sharedUserName = readString(member(v, "sharedUserName"));
      node.sharedUserLoginName = readString(member(v, "sharedUserLoginName"));
      node.sharedUserDescription = readString(member(v, "sharedUserDescription"));
      node.inodeId = readInt64(member(v, "inodeId"));
      node.name = readString(member(v, "name"));
      node.departName = readString(member(v, "departName"));
      node.modifiedAt = fileTimeFromMs(readInt64(member(v, "modifiedAt")));
      node.modifiedBy = readInt64(member(v, "modifiedBy"));
      node.roleName = readString(member(v, "roleName"));
      node.status = readInt(member(v, "status"));
      node.size = readInt64(member(v, "size"));
      const std::string extraType = readString(member(v, "extraType"));
      if (!extraType.empty()) node.extraType = extraType;
      out.push_back(node);
    }
    return 0;
  });
}

// Appends one MyShareNode per element of "contents"; `total` = "totalCount"
// as a 32-bit value. Returns 0.
int JsonParser::parseMyShareNodeList(DATA_BUFFER_STRU& in, std::list<MyShareNode>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt(member(root, "totalCount"));
    appendMyShareNodes(root, "contents", "nodeId", false, true, out);
    return 0;
  });
}

// Appends the folders, then the files that have share links; `total` =
// "totalCount". Returns 0, or -4 when the total is 0 (nothing appended).
int JsonParser::parseFilesHadShareLink(DATA_BUFFER_STRU& in, std::list<MyShareNode>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt64(member(root, "totalCount"));
    if (total == 0) return -4;
    appendMyShareNodes(root, "folders", "id", true, true, out);
    appendMyShareNodes(root, "files", "id", true, false, out);
    return 0;
  });
}

// Stores the created directory user's "cloudUserId". Returns 0.
int JsonParser::parseShareUserId(DATA_BUFFER_STRU& in, int64_t& userId) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    userId = readUInt64(member(root, "cloudUserId"));
    return 0;
  });
}

// Appends the users of a directory search. Returns 0.
int JsonParser::parseShareUserInfoList(DATA_BUFFER_STRU& in, std::vector<ShareUserInfo>& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    appendUsers(root, out);
    return 0;
  });
}

// Appends the users of a system-user search. Returns 0.
int JsonParser::parseSystemUserInfoList(DATA_BUFFER_STRU& in, std::vector<SystemUserInfo>& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    appendUsers(root, out);
    return 0;
  });
}

// Reads one share link in the first reply form. Returns 0.
int JsonParser::parseShareLinkNode(DATA_BUFFER_STRU& in, ShareLinkNode& link) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    link.downLoadTimes = readUInt64(member(root, "downLoadTimes"));
    link.id = readString(member(root, "id"));
    link.iNodeId = readUInt64(member(root, "iNodeId"));
    link.ownedBy = readUInt64(member(root, "ownedBy"));
    link.url = readString(member(root, "url"));
    link.plainAccessCode = readString(member(root, "plainAccessCode"));
    link.effectiveAt = linkTimeZeroRule(root, "effectiveAt");
    link.expireAt = linkTimeZeroRule(root, "expireAt");
    link.createdAt = linkTime(root, "createdAt");
    link.modifiedAt = linkTime(root, "modifiedAt");
    link.createdBy = readUInt64(member(root, "createdBy"));
    link.modifiedBy = readUInt64(member(root, "modifiedBy"));
    link.creator = readString(member(root, "creator"));
    return 0;
  });
}

// Reads one share link in the second reply form (node id in "nodeId").
// Returns 0.
int JsonParser::parseShareLinkNodeV2(DATA_BUFFER_STRU& in, ShareLinkNode& link) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    link.downLoadTimes = readUInt64(member(root, "downLoadTimes"));
    link.id = readString(member(root, "id"));
    link.iNodeId = readUInt64(member(root, "nodeId"));
    link.ownedBy = readUInt64(member(root, "ownedBy"));
    link.url = readString(member(root, "url"));
    link.plainAccessCode = readString(member(root, "plainAccessCode"));
    link.accessCodeMode = readString(member(root, "accessCodeMode"));
    link.effectiveAt = linkTimeZeroRule(root, "effectiveAt");
    link.expireAt = linkTimeZeroRule(root, "expireAt");
    link.createdAt = linkTime(root, "createdAt");
    link.modifiedAt = linkTime(root, "modifiedAt");
    link.createdBy = readUInt64(member(root, "createdBy"));
    link.modifiedBy = readUInt64(member(root, "modifiedBy"));
    link.creator = readString(member(root, "creator"));
    link.role = readString(member(root, "role"));
    appendIdentities(root, link.identities);
    return 0;
  });
}

// Appends one ShareLinkNode per element of "links"; `total` = "totalCount"
// as a 32-bit value. Returns 0.
int JsonParser::parseShareLinkNodeList(DATA_BUFFER_STRU& in, std::vector<ShareLinkNode>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt(member(root, "totalCount"));
    const Json::Value& links = member(root, "links");
    for (Json::ArrayIndex i = 0; i < count(links); ++i) {
      const Json::Value& v = element(links, i);
      ShareLinkNode link;
      link.downLoadTimes = readInt64(member(v, "downLoadTimes"));
      link.id = readString(member(v, "id"));
      link.iNodeId = readInt64(member(v, "iNodeId"));
      link.ownedBy = readInt64(member(v, "ownedBy"));
      link.url = readString(member(v, "url"));
      link.plainAccessCode = readString(member(v, "plainAccessCode"));
      link.accessCodeMode = readString(member(v, "accessCodeMode"));
      const int64_t effective = readInt64(member(v, "effectiveAt"));
      link.effectiveAt = effective == 0 ? 0 : fileTimeFromMsNonNegative(effective);
      const int64_t expire = readInt64(member(v, "expireAt"));
      link.expireAt = expire == 0 ? 0 : fileTimeFromMsNonNegative(expire);
      link.createdAt = fileTimeFromMsNonNegative(readInt64(member(v, "createdAt")));
      link.modifiedAt = fileTimeFromMsNonNegative(readInt64(member(v, "modifiedAt")));
      link.createdBy = readInt64(member(v, "createdBy"));
      link.modifiedBy = readInt64(member(v, "modifiedBy"));
      link.creator = readString(member(v, "creator"));
      link.role = readString(member(v, "role"));
      link.downLoadRealTimes = readInt64(member(v, "downLoadRealTimes"));
      appendIdentities(v, link.identities);
      out.push_back(link);
    }
    return 0;
  });
}

// Reads the link found by its code (times without the zero rule); `item` is
// not used. Returns 0.
int JsonParser::parseFileInfoByShareLink(DATA_BUFFER_STRU& in, ShareLinkNode& link, const FileItem& item) {
  (void)item;
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    link.id = readString(member(root, "id"));
    link.iNodeId = readUInt64(member(root, "iNodeId"));
    link.ownedBy = readUInt64(member(root, "ownedBy"));
    link.url = readString(member(root, "url"));
    link.plainAccessCode = readString(member(root, "plainAccessCode"));
    link.effectiveAt = linkTime(root, "effectiveAt");
    link.expireAt = linkTime(root, "expireAt");
    link.createdAt = linkTime(root, "createdAt");
    link.modifiedAt = linkTime(root, "modifiedAt");
    link.modifiedBy = readUInt64(member(root, "modifiedBy"));
    link.creator = readString(member(root, "creator"));
    return 0;
  });
}
