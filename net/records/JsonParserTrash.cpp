// Readers of favourites, trash listings, trash task states, the login status
// and the result of a device switch.

#include "net/records/JsonParser.h"

#include "foundation/ResultCodes.h"
#include "net/records/Conversions.h"
#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

namespace {

// Reads a favourite's "node" object ("id", "ownedBy" signed, "type" text).
FavorTarget readFavorTarget(const Json::Value& v) {
  FavorTarget node;
  node.id = readInt64(member(v, "id"));
  node.ownedBy = readInt64(member(v, "ownedBy"));
  node.type = readString(member(v, "type"));
  return node;
}

// Reads a favourite's "params" array, one name and value per element.
std::list<FavorParam> readFavorParams(const Json::Value& v) {
  std::list<FavorParam> params;
  for (Json::ArrayIndex i = 0; i < count(v); ++i) {
    const Json::Value& p = element(v, i);
    FavorParam param;
    param.name = readString(member(p, "name"));
    param.value = readString(member(p, "value"));
    params.push_back(param);
  }
  return params;
}

// Reads the fields that trash files and folders share.
template <typename Node>
void readTrashNode(const Json::Value& v, Node& f) {
  f.id = readInt64(member(v, "id"));
  f.parent = readInt64(member(v, "parent"));
  f.type = readInt(member(v, "type"));
  f.name = readString(member(v, "name"));
  f.status = readInt(member(v, "status"));
  f.createdAt = readInt64(member(v, "createdAt"));
  f.modifiedAt = readInt64(member(v, "modifiedAt"));
  f.ownedBy = readInt64(member(v, "ownedBy"));
  f.createdBy = readInt64(member(v, "createdBy"));
  f.modifiedBy = readInt64(member(v, "modifiedBy"));
  f.mender = readString(member(v, "mender"));
  f.menderName = readString(member(v, "menderName"));
  f.contentCreatedAt = readInt64(member(v, "contentCreatedAt"));
  f.contentModifiedAt = readInt64(member(v, "contentModifiedAt"));
  f.isShare = readBool(member(v, "isShare"));
  f.isSync = readBool(member(v, "isSync"));
  f.isSharelink = readBool(member(v, "isSharelink"));
  f.isEncrypt = readBool(member(v, "isEncrypt"));
  f.linkCount = readInt(member(v, "linkCount"));
}

void readTrashFile(const Json::Value& v, FileNodeInfo& f) {
  readTrashNode(v, f);
  f.size = readInt64(member(v, "size"));
  f.objectId = readString(member(v, "objectId"));
  f.versions = readInt(member(v, "versions"));
  f.md5 = readString(member(v, "md5"));
  f.previewable = readBool(member(v, "previewable"));
  f.kiaStatus = readInt(member(v, "kiaStatus"));
  std::list<std::string> urls;
  const Json::Value& thumbnails = member(v, "thumbnailUrlList");
  for (Json::ArrayIndex i = 0; i < count(thumbnails); ++i) {
    urls.push_back(readString(member(element(thumbnails, i), "thumbnailUrl")));
  }
  f.setThumbnailUrlList(urls);
}

void readTrashFolder(const Json::Value& v, FolderNodeInfo& f) {
  readTrashNode(v, f);
  f.extraType = readString(member(v, "extraType"));
}

void readFavorListEntry(const Json::Value& v, FavorNodeInfo& f) {
  f.id = readInt64(member(v, "id"));
  f.ownedBy = readInt64(member(v, "ownedBy"));
  f.type = readString(member(v, "type"));
  f.parent = readInt64(member(v, "parent"));
  f.name = readString(member(v, "name"));
  f.createdAt = readInt64(member(v, "createdAt"));
  f.modifiedAt = readInt64(member(v, "modifiedAt"));
  f.setNode(readFavorTarget(member(v, "node")));
  f.setParams(readFavorParams(member(v, "params")));
}

// Appends one record per element of the array `key`, read by `readEntry`;
// `total` = "totalCount" (unsigned rule), which gates nothing. Returns 0.
template <typename Record>
int appendRecords(DATA_BUFFER_STRU& in, const char* key, std::list<Record>& out, int64_t& total,
                  void (*readEntry)(const Json::Value&, Record&)) {
  const Json::Value root = replyValue(in);
  total = readUInt64(member(root, "totalCount"));
  const Json::Value& list = member(root, key);
  for (Json::ArrayIndex i = 0; i < count(list); ++i) {
    Record record;
    readEntry(element(list, i), record);
    out.push_back(record);
  }
  return 0;
}

// Sets `out` to the root's member `key` when it is a string.
void readStatusText(const DATA_BUFFER_STRU& in, const char* key, std::string& out) {
  const Json::Value root = parseReply(in);
  const Json::Value& v = member(root, key);
  if (v.isString()) out = v.asString();
}

}  // namespace

// Reads one favourite from the root (unsigned rule for the numbers).
// Returns 0.
int JsonParser::parseFavorNode(DATA_BUFFER_STRU& in, FavorNodeInfo& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    out.id = readUInt64(member(root, "id"));
    out.ownedBy = readUInt64(member(root, "ownedBy"));
    out.type = readString(member(root, "type"));
    out.parent = readUInt64(member(root, "parent"));
    out.name = readString(member(root, "name"));
    out.createdAt = readUInt64(member(root, "createdAt"));
    out.modifiedAt = readUInt64(member(root, "modifiedAt"));
    out.setNode(readFavorTarget(member(root, "node")));
    out.setParams(readFavorParams(member(root, "params")));
    return 0;
  });
}

// Appends the favourites of "contents". Returns 0.
int JsonParser::parseFavorNodeList(DATA_BUFFER_STRU& in, std::list<FavorNodeInfo>& out, int64_t& total) {
  return guard(0, [&] { return appendRecords(in, "contents", out, total, &readFavorListEntry); });
}

// Appends the trashed files of "files". Returns 0.
int JsonParser::parseTrashNodeFileList(DATA_BUFFER_STRU& in, std::list<FileNodeInfo>& out, int64_t& total) {
  return guard(0, [&] { return appendRecords(in, "files", out, total, &readTrashFile); });
}

// Appends the trashed folders of "folders". Returns 0.
int JsonParser::parseTrashNodeFolderList(DATA_BUFFER_STRU& in, std::list<FolderNodeInfo>& out, int64_t& total) {
  return guard(0, [&] { return appendRecords(in, "folders", out, total, &readTrashFolder); });
}

// Sets `failedIds` to the "message" of a "NoSuchParent" reply and returns 0;
// any other reply returns -1404 and leaves `failedIds` unchanged.
int JsonParser::parseTrashNodeRestoreFailedNodeIdsStr(DATA_BUFFER_STRU& in, std::string& failedIds) {
  return guard(RC_HTTP_NOT_FOUND, [&] {
    const Json::Value root = parseReply(in);
    const Json::Value& code = member(root, "code");
    const Json::Value& message = member(root, "message");
    if (code.isString() && code.asString() == "NoSuchParent" && message.isString()) {
      failedIds = message.asString();
      return 0;
    }
    return RC_HTTP_NOT_FOUND;
  });
}

// Sets `status` from a string "status"; for "AsyncNodesConflict" appends the
// ids of "conflictNodes" to `conflictIds`, separated by ",". Returns 0.
int JsonParser::parseTrashTaskStatus(DATA_BUFFER_STRU& in, std::string& status, std::string& conflictIds) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    const Json::Value& s = member(root, "status");
    if (!s.isString()) return 0;
    status = s.asString();
    const Json::Value& nodes = member(root, "conflictNodes");
    if (status != "AsyncNodesConflict" || !nodes.isArray()) return 0;
    const Json::ArrayIndex n = count(nodes);
    for (Json::ArrayIndex i = 0; i < n; ++i) {
      conflictIds += numberToString(readInt64(member(element(nodes, i), "id")));
      if (i + 1 < n) conflictIds += ",";
    }
    return 0;
  });
}

// Sets `loginStatus` to the reply's "loginStatus" when it is a string.
// Returns 0.
int JsonParser::parseLoginStatus(DATA_BUFFER_STRU& in, std::string& loginStatus) {
  return guard(0, [&] {
    readStatusText(in, "loginStatus", loginStatus);
    return 0;
  });
}

// Sets `sendResult` to the reply's "sendResult" when it is a string.
// Returns 0.
int JsonParser::parseSendResult(DATA_BUFFER_STRU& in, std::string& sendResult) {
  return guard(0, [&] {
    readStatusText(in, "sendResult", sendResult);
    return 0;
  });
}
