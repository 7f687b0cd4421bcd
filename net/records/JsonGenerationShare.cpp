// Body writers of shares, share links and e-mail.
#include "net/records/JsonGeneration.h"
#include "net/records/internal/JsonGenerationCommon.h"
#include "net/records/RequestRecords.h"

using namespace bodytext;

namespace {
// One {"name", "value"} element of a mail's "params".
void appendParam(Json::Value& params, const char* name, const Json::Value& value) {
  Json::Value entry(Json::objectValue);
  entry["name"] = name;
  entry["value"] = value;
  params.append(entry);
}

// The "sharedUser" object of an invitation.
Json::Value sharedUser(const ShareNodeEx& user) {
  Json::Value object(Json::objectValue);
  object["id"] = integer(user.id);
  object["type"] = text(user.type);
  return object;
}
}  // namespace

// An array with one object per shareship, in vector order.
int JsonGeneration::genShareNodeList(const std::vector<ShareNode>& nodes, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::arrayValue);
  for (const ShareNode& node : nodes) {
    Json::Value entry(Json::objectValue);
    entry["id"] = integer(node.nodeId);
    entry["inodeId"] = integer(node.inodeId);
    entry["modifiedAt"] = time(node.modifiedAt);
    entry["modifiedBy"] = integer(node.modifiedBy);
    entry["name"] = text(node.name);
    entry["ownerId"] = integer(node.ownerId);
    entry["ownerName"] = text(node.ownerName);
    entry["roleName"] = text(node.roleName);
    entry["sharedUserDescription"] = text(node.sharedUserDescription);
    entry["sharedUserId"] = integer(node.sharedUserId);
    entry["sharedUserLoginName"] = text(node.sharedUserLoginName);
    entry["sharedUserName"] = text(node.sharedUserName);
    entry["sharedUserType"] = text(node.sharedUserType);
    entry["size"] = integer(node.size);
    entry["status"] = integer(node.status);
    entry["type"] = integer(node.type);
    root.append(entry);
  }
  return finish(root, out);
}

// The body that shares a node with a user.
int JsonGeneration::genInviteShares(const ShareNodeEx& user, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["sharedUser"] = sharedUser(user);
  return finish(root, out);
}

// The body that shares a node with a user in a given role.
int JsonGeneration::genInviteSharesV2(const ShareNodeEx& user, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["roleName"] = text(user.roleName);
  root["sharedUser"] = sharedUser(user);
  return finish(root, out);
}

// The body of a share link without a link code; unset (-1) times are left out.
int JsonGeneration::genShareLinkNode(const ShareLinkNode& link, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  if (link.effectiveAt != -1) {
    root["effectiveAt"] = time(link.effectiveAt);
  }
  if (link.expireAt != -1) {
    root["expireAt"] = time(link.expireAt);
  }
  root["plainAccessCode"] = text(link.plainAccessCode);
  return finish(root, out);
}

// The body of a share link with a link code; both times always sent.
int JsonGeneration::genShareLinkNodeV2(const ShareLinkNode& link, DATA_BUFFER_STRU& out) {
  Json::Value identities(Json::arrayValue);
  for (const std::string& identity : link.identities) {
    Json::Value entry(Json::objectValue);
    entry["identity"] = text(identity);
    identities.append(entry);
  }
  Json::Value root(Json::objectValue);
  root["accessCodeMode"] = text(link.accessCodeMode);
  root["downLoadTimes"] = integer(link.downLoadTimes);
  root["effectiveAt"] = time(link.effectiveAt);
  root["expireAt"] = time(link.expireAt);
  root["identities"] = identities;
  root["plainAccessCode"] = text(link.plainAccessCode);
  root["role"] = text(link.role);
  return finish(root, out);
}

// An array holding one object with the user's fields; the role is not sent.
int JsonGeneration::genShareUserInfo(const ShareUserInfo& user, DATA_BUFFER_STRU& out) {
  Json::Value entry(Json::objectValue);
  entry["accountId"] = integer(user.accountId);
  entry["department"] = text(user.description);
  entry["domain"] = text(user.domain);
  entry["email"] = text(user.email);
  entry["id"] = integer(user.cloudUserId);
  entry["label"] = text(user.label);
  entry["loginName"] = text(user.loginName);
  entry["name"] = text(user.name);
  entry["objectSid"] = text(user.objectSid);
  entry["recycleDays"] = integer(user.recycleDays);
  entry["regionId"] = integer(user.regionId);
  entry["spaceQuota"] = integer(user.spaceQuota);
  entry["spaceUsed"] = integer(user.spaceUsed);
  entry["status"] = text(user.status);
  entry["type"] = integer(user.type);
  Json::Value root(Json::arrayValue);
  root.append(entry);
  return finish(root, out);
}

// The body that lists received or distributed shares; "order" is always empty.
int JsonGeneration::genListShareParam(const std::string& keyword, const PageParam& page, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["keyword"] = text(trimmed(keyword));
  root["limit"] = unsignedInteger(page.limit);
  root["offset"] = integer(page.offset);
  root["order"] = Json::Value(Json::arrayValue);
  root["thumbnail"] = thumbnailArray(page);
  return finish(root, out);
}

// The body that mails a link; every address is followed by ";".
int JsonGeneration::genSendShareLinkByEmailParam(const std::string& linkUrl, std::vector<std::string>& emails,
                                                 DATA_BUFFER_STRU& out) {
  std::string joined;
  for (const std::string& email : emails) {
    joined += email;
    joined += ';';
  }
  Json::Value root(Json::objectValue);
  root["emails"] = text(joined);
  root["linkUrl"] = text(linkUrl);
  return finish(root, out);
}

// The body that creates a share link.
int JsonGeneration::genCreateShareLink(const std::string& access, const ShareLinkNodeEx& link, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["access"] = text(access);
  root["effectiveAt"] = time(link.effectiveAt);
  root["expireAt"] = time(link.expireAt);
  root["plainAccessCode"] = text(link.plainAccessCode);
  return finish(root, out);
}

// The body of a mail: three common parameters, then those of a link or a
// share mail.
int JsonGeneration::genEmailNode(const EmailNode& mail, DATA_BUFFER_STRU& out) {
  const EmailNodeParams& p = mail.params;
  Json::Value params(Json::arrayValue);
  appendParam(params, "message", text(p.message));
  appendParam(params, "sender", text(p.sender));
  appendParam(params, "nodeName", text(p.nodeName));
  if (mail.type == "link") {
    if (!p.plainAccessCode.empty()) {
      appendParam(params, "plainAccessCode", text(p.plainAccessCode));
    }
    if (!p.linkUrl.empty()) {
      appendParam(params, "linkUrl", text(p.linkUrl));
    }
    if (p.start != 0) {
      appendParam(params, "start", integer(p.start));
    }
    if (p.end != 0) {
      appendParam(params, "end", integer(p.end));
    }
  } else if (mail.type == "share") {
    appendParam(params, "type", integer(p.nodeType));
    appendParam(params, "ownerId", integer(p.ownerId));
    appendParam(params, "nodeId", integer(p.nodeId));
    appendParam(params, "inodeId", integer(p.nodeId));
  }
  Json::Value mailTo(Json::arrayValue);
  Json::Value recipient(Json::objectValue);
  recipient["email"] = text(mail.email);
  mailTo.append(recipient);

  Json::Value root(Json::objectValue);
  root["mailTo"] = mailTo;
  root["params"] = params;
  root["type"] = text(mail.type);
  return finish(root, out);
}

// The body that lists the nodes with share links; "order" is always empty.
int JsonGeneration::genListFilesHadShareLink(int64_t ownedBy, const PageParam& page, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["limit"] = unsignedInteger(page.limit);
  root["offset"] = integer(page.offset);
  root["order"] = Json::Value(Json::arrayValue);
  root["ownedBy"] = integer(ownedBy);
  root["thumbnail"] = thumbnailArray(page);
  return finish(root, out);
}

// The body that sets a node's mail template.
int JsonGeneration::genSetEmailInfo(const EmailInfoNode& info, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["message"] = text(info.message);
  root["source"] = text(info.source);
  root["subject"] = text(info.subject);
  return finish(root, out);
}

// The body that adds shared members in a role.
int JsonGeneration::genAddUsers(std::vector<int64_t> userIds, DATA_BUFFER_STRU& out, std::string roleName) {
  Json::Value root(Json::objectValue);
  root["roleName"] = text(roleName);
  root["sharedUserIds"] = text(idListText(userIds));
  return finish(root, out);
}

// The body that removes shared users.
int JsonGeneration::genDeleteSharedUsers(std::vector<int64_t> userIds, DATA_BUFFER_STRU& out, std::string type) {
  Json::Value root(Json::objectValue);
  root["type"] = text(type);
  root["userId"] = text(idListText(userIds));
  return finish(root, out);
}
