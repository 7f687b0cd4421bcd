// Readers of the enterprise dictionary, messages, announcements, mail
// templates and zip listings, and the two typed readers over rapidjson.

#include "net/records/JsonParser.h"

#include <rapidjson/document.h>

#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/Conversions.h"
#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

namespace {

// Negates an id with 64-bit wrap-around (no overflow on the lowest value).
int64_t negated(int64_t id) { return static_cast<int64_t>(0 - static_cast<uint64_t>(id)); }

// How the two 64-bit ids of a message's params are read.
enum class IdRule { Number, Text };

// Reads a message's "params" object (a missing one reads as empty).
MsgParams readParams(const Json::Value& p, IdRule rule) {
  auto readId = [&](const char* key) {
    const Json::Value& v = member(p, key);
    if (rule == IdRule::Number) return readInt64(v);
    return v.isString() ? stringToNumber<int64_t>(v.asString()) : int64_t(0);
  };
  MsgParams params;
  params.nodeId = readInt64(member(p, "nodeId"));
  params.nodeName = readString(member(p, "nodeName"));
  params.nodeType = readString(member(p, "nodeType")) == "file" ? 1 : 0;
  params.teamSpaceId = readId("teamSpaceId");
  params.teamSpaceName = readString(member(p, "teamSpaceName"));
  params.groupId = readInt64(member(p, "groupId"));
  params.groupName = readString(member(p, "groupName"));
  params.originalRole = readString(member(p, "originalRole"));
  params.currentRole = readString(member(p, "currentRole"));
  params.title = readString(member(p, "title"));
  params.content = readString(member(p, "content"));
  params.announcementId = readId("announcementId");
  return params;
}

// 2 (read) for the status text "read", else 1 (unread).
int messageStatus(const std::string& text) { return text == "read" ? 2 : 1; }

}  // namespace

// Decides whether the account may share from the reply's dictionary array:
// the first entry whose "accountId" matches decides, -1 unless its "value"
// is the text "0". Returns 0 when no entry matches.
int JsonParser::parseAllowShareLink(DATA_BUFFER_STRU& in, int64_t accountId) {
  return guard(0, [&] {
    // The reply is read as the array it is; it is not spliced into a
    // wrapper text, so its content cannot change the document's shape.
    const Json::Value root = parseReply(in);
    for (Json::ArrayIndex i = 0; i < count(root); ++i) {
      const Json::Value& entry = element(root, i);
      if (readInt64(member(entry, "accountId")) != accountId) continue;
      return readString(member(entry, "value")) == "0" ? 0 : -1;
    }
    return 0;
  });
}

// Appends the messages of "messages"; `total` = "totalCount". System
// messages are held with their id negated. Returns 0.
int JsonParser::parseMsgInfo(DATA_BUFFER_STRU& in, std::list<MsgNode>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt64(member(root, "totalCount"));
    const Json::Value& messages = member(root, "messages");
    for (Json::ArrayIndex i = 0; i < count(messages); ++i) {
      const Json::Value& v = element(messages, i);
      MsgNode msg;
      msg.id = readInt64(member(v, "id"));
      msg.providerId = readInt64(member(v, "providerId"));
      msg.providerUsername = readString(member(v, "providerUsername"));
      msg.providerName = readString(member(v, "providerName"));
      msg.receiverId = readInt64(member(v, "receiverId"));
      msg.appId = readString(member(v, "appId"));
      msg.type = messageTypeFromString(readString(member(v, "type")));
      msg.status = messageStatus(readString(member(v, "status")));
      msg.createdAt = readInt64(member(v, "createdAt")) / 1000;
      msg.expiredAt = readInt64(member(v, "expiredAt")) / 1000;
      msg.setParams(readParams(member(v, "params"), IdRule::Number));
      if (msg.type == 12) msg.id = negated(msg.id);
      out.push_back(msg);
    }
    return 0;
  });
}

// Appends the announcements of "announcements" as read system messages with
// their id negated; `total` = "totalCount". Returns 0.
int JsonParser::parseSysMsgInfo(DATA_BUFFER_STRU& in, std::list<MsgNode>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt64(member(root, "totalCount"));
    const Json::Value& announcements = member(root, "announcements");
    for (Json::ArrayIndex i = 0; i < count(announcements); ++i) {
      const Json::Value& v = element(announcements, i);
      MsgNode msg;
      msg.type = 12;
      msg.status = 2;
      msg.id = negated(readInt64(member(v, "id")));
      msg.createdAt = readInt64(member(v, "createdAt")) / 1000;
      MsgParams params;
      params.title = readString(member(v, "title"));
      params.content = readString(member(v, "content"));
      msg.setParams(params);
      out.push_back(msg);
    }
    return 0;
  });
}

// Reads one message pushed over the websocket channel. The top-level fields
// are stored first; returns -1003 when the text does not parse or has no
// "params" (then params stays and the id is not negated), else 0.
int JsonParser::parseMsgInfo(DATA_BUFFER_STRU& in, MsgNode& out) {
  return guard(RC_REPLY_MEMBER_MISSING, [&] {
    const Json::Value root = replyValue(in);
    out.id = readUInt64(member(root, "id"));
    out.providerId = readUInt64(member(root, "providerId"));
    out.providerUsername = readString(member(root, "providerUsername"));
    out.providerName = readString(member(root, "providerName"));
    out.receiverId = readUInt64(member(root, "receiverId"));
    out.appId = readString(member(root, "appId"));
    out.type = messageTypeFromString(readString(member(root, "type")));
    out.status = messageStatus(readString(member(root, "status")));
    out.createdAt = readUInt64(member(root, "createdAt")) / 1000;
    out.expiredAt = readUInt64(member(root, "expiredAt")) / 1000;

    Json::Value second;
    if (!parseText(replyText(in), second) || second.isNull()) return RC_REPLY_MEMBER_MISSING;
    const Json::Value& p = member(second, "params");
    if (p.isNull()) return RC_REPLY_MEMBER_MISSING;
    const MsgParams params = readParams(p, IdRule::Text);
    if (out.type == 12) out.id = negated(out.id);
    out.setParams(params);
    return 0;
  });
}

// Reads a mail template; every field is replaced. Returns 0.
int JsonParser::parseEmailInfoNode(DATA_BUFFER_STRU& in, EmailInfoNode& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    out.sender = readUInt64(member(root, "sender"));
    out.source = readString(member(root, "source"));
    out.ownedBy = readUInt64(member(root, "ownedBy"));
    out.nodeId = readUInt64(member(root, "nodeId"));
    out.subject = readString(member(root, "subject"));
    out.message = readString(member(root, "message"));
    return 0;
  });
}

// Appends one FILE_DIR_INFO per element of "rows" (size, name, type, locked;
// the rest keeps its defaults). Returns 0.
int JsonParser::parseZipInnerInfo(DATA_BUFFER_STRU& in, std::list<FILE_DIR_INFO>& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    const Json::Value& rows = member(root, "rows");
    for (Json::ArrayIndex i = 0; i < count(rows); ++i) {
      const Json::Value& v = element(rows, i);
      FILE_DIR_INFO entry;
      entry.size = readInt64(member(v, "size"));
      entry.name = Utility::utf8ToWide(readString(member(v, "name")));
      entry.type = readInt(member(v, "type"));
      entry.locked = Utility::utf8ToWide(readString(member(v, "locked")));
      out.push_back(entry);
    }
    return 0;
  });
}

namespace {

// Parses `json` as one standard JSON document (iteratively, so no nesting
// depth can exhaust the stack) and returns its root member `key`, or null
// when the text does not parse, the root is no object or has no such member.
const rapidjson::Value* findRootMember(rapidjson::Document& doc, const std::string& json, const std::string& key) {
  doc.Parse<rapidjson::kParseIterativeFlag>(json.data(), json.size());
  if (doc.HasParseError() || !doc.IsObject()) return nullptr;
  const rapidjson::Value name(rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size())));
  auto it = doc.FindMember(name);
  if (it == doc.MemberEnd()) return nullptr;
  return &it->value;
}

}  // namespace

// Returns the integer member `key` of the object `json`; 0 when the text
// does not parse, has no such member or the member is not an integer.
int64_t JsonParser::getInt64FromJson(const std::string& json, const std::string& key) {
  return guard(int64_t(0), [&] {
    rapidjson::Document doc;
    const rapidjson::Value* v = findRootMember(doc, json, key);
    return (v && v->IsInt64()) ? static_cast<int64_t>(v->GetInt64()) : int64_t(0);
  });
}

// Returns the string member `key` of the object `json`; "" otherwise.
std::string JsonParser::getStringFromJson(const std::string& json, const std::string& key) {
  return guard(std::string(), [&] {
    rapidjson::Document doc;
    const rapidjson::Value* v = findRootMember(doc, json, key);
    return (v && v->IsString()) ? std::string(v->GetString(), v->GetStringLength()) : std::string();
  });
}
