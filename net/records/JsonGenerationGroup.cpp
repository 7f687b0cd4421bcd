// Body writers of messages, groups and access control.
#include "net/records/JsonGeneration.h"
#include "net/records/internal/JsonGenerationCommon.h"

using namespace bodytext;

namespace {
// Every message page asks for this many items.
constexpr int kMessagePageSize = 100;

// The "status" text of a message page request: "all", "unread", "read" or "".
std::string pageStatusText(MsgStatus status) {
  switch (static_cast<int>(status)) {
    case MSG_STATUS_ALL:
      return "all";
    case MSG_STATUS_UNREAD:
      return "unread";
    case MSG_STATUS_READ:
      return "read";
    default:
      return "";
  }
}
}  // namespace

// The body of a message page that starts at an id.
int JsonGeneration::genMsgStartId(int64_t startId, MsgStatus status, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["limit"] = integer(kMessagePageSize);
  root["startId"] = integer(startId);
  root["status"] = text(pageStatusText(status));
  return finish(root, out);
}

// The body of a message page at an offset.
int JsonGeneration::genMsgOffset(int64_t offset, MsgStatus status, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["limit"] = integer(kMessagePageSize);
  root["offset"] = integer(offset);
  root["status"] = text(pageStatusText(status));
  return finish(root, out);
}

// The body of a system-announcement page.
int JsonGeneration::genSysMsgOffset(int64_t offset, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["limit"] = integer(kMessagePageSize);
  root["offset"] = integer(offset);
  return finish(root, out);
}

// The body that marks a message; "all" has no text here.
int JsonGeneration::genMsgStatus(MsgStatus status, DATA_BUFFER_STRU& out) {
  std::string value;
  if (status == MSG_STATUS_UNREAD) {
    value = "unread";
  } else if (status == MSG_STATUS_READ) {
    value = "read";
  }
  Json::Value root(Json::objectValue);
  root["status"] = text(value);
  return finish(root, out);
}

// The body that lists groups; the keyword is trimmed.
int JsonGeneration::genListGroups(const std::string& keyword, const std::string& type, const PageParam& page,
                                  DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["keyword"] = text(trimmed(keyword));
  root["limit"] = unsignedInteger(page.limit);
  root["offset"] = integer(page.offset);
  root["order"] = orderArray(page);
  root["type"] = text(type);
  return finish(root, out);
}

// The body that lists a user's groups; the keyword is sent unchanged.
int JsonGeneration::genGroupParam(const PageParam& page, DATA_BUFFER_STRU& out, const std::string& keyword,
                                  const std::string& type, const std::string& listRole) {
  Json::Value root(Json::objectValue);
  root["keyword"] = text(keyword);
  root["limit"] = unsignedInteger(page.limit);
  root["listRole"] = text(listRole);
  root["offset"] = integer(page.offset);
  root["order"] = orderArray(page);
  root["type"] = text(type);
  return finish(root, out);
}

// The body that lists a group's members; order entries use the key "filed".
int JsonGeneration::genGroupListMemberInfoParam(const PageParam& page, DATA_BUFFER_STRU& out,
                                                const std::string& keyword, const std::string& groupRole) {
  Json::Value root(Json::objectValue);
  root["groupRole"] = text(groupRole);
  root["keyword"] = text(keyword);
  root["limit"] = unsignedInteger(page.limit);
  root["offset"] = integer(page.offset);
  root["order"] = orderArray(page, OrderFieldKey::Filed);
  return finish(root, out);
}

// The body that creates or changes a group.
int JsonGeneration::genGroupInfo(const std::string& name, const std::string& description, const std::string& status,
                                 const std::string& type, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["description"] = text(description);
  root["name"] = text(name);
  if (!status.empty()) {
    root["status"] = text(status);
  }
  if (!type.empty()) {
    root["type"] = text(type);
  }
  return finish(root, out);
}

// The body that adds a member to a group.
int JsonGeneration::genGroupMember(const std::string& userType, const int64_t& userId, const std::string& groupRole,
                                   DATA_BUFFER_STRU& out) {
  Json::Value member(Json::objectValue);
  member["userId"] = integer(userId);
  member["userType"] = text(userType);
  Json::Value root(Json::objectValue);
  root["groupRole"] = text(groupRole);
  root["member"] = member;
  return finish(root, out);
}

// The body that changes a member's group role.
int JsonGeneration::genGroupMemberInfo(const std::string& groupRole, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["groupRole"] = text(groupRole);
  return finish(root, out);
}

// The body that grants a role on a node; "resource" and "user" are arrays of
// one object each.
int JsonGeneration::genAddAccessNode(const int64_t& ownerId, const int64_t& userId, const int64_t& nodeId,
                                     const std::string& userType, const std::string& role, DATA_BUFFER_STRU& out) {
  Json::Value resource(Json::objectValue);
  resource["nodeId"] = integer(nodeId);
  resource["ownerId"] = integer(ownerId);
  Json::Value user(Json::objectValue);
  user["id"] = integer(userId);
  user["type"] = text(userType);

  Json::Value root(Json::objectValue);
  root["resource"] = Json::Value(Json::arrayValue);
  root["resource"].append(resource);
  root["role"] = text(role);
  root["user"] = Json::Value(Json::arrayValue);
  root["user"].append(user);
  return finish(root, out);
}

// The body that changes a grant.
int JsonGeneration::genUpdateAccessNode(const std::string& role, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["role"] = text(role);
  return finish(root, out);
}

// The body that lists the grants of a node.
int JsonGeneration::genListAccessNode(const int64_t& nodeId, const int& offset, const int& limit,
                                      DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["limit"] = integer(limit);
  root["nodeId"] = integer(nodeId);
  root["offset"] = integer(offset);
  return finish(root, out);
}
