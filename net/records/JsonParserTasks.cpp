// Readers of server tasks, node paths, usage declarations, enterprise
// members and departments, and lock states.

#include "net/records/JsonParser.h"

#include <cstring>

#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

namespace {

// Sets `out` to the root's member `key` when it is a string.
void readStringIfPresent(const DATA_BUFFER_STRU& in, const char* key, std::string& out) {
  const Json::Value root = parseReply(in);
  const Json::Value& v = member(root, key);
  if (v.isString()) out = v.asString();
}

// The low 32 bits of a 64-bit id.
int low32(int64_t value) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

}  // namespace

// Sets `taskId` to the root's "id" when it is a string. Returns 0.
int JsonParser::parseTaskInfo(const DATA_BUFFER_STRU& in, std::string& taskId) {
  return guard(0, [&] {
    readStringIfPresent(in, "id", taskId);
    return 0;
  });
}

// The task-id reader under the name the trash operations use. Returns 0.
int JsonParser::parseTrashNodeTask(DATA_BUFFER_STRU& in, std::string& taskId) { return parseTaskInfo(in, taskId); }

// Sets `status` to the root's "status" when it is a string. Returns 0.
int JsonParser::parseTaskStatus(const DATA_BUFFER_STRU& in, std::string& status) {
  return guard(0, [&] {
    readStringIfPresent(in, "status", status);
    return 0;
  });
}

// Appends the "id" and "name" of each entry of the reply's array, then the
// closing pair 0 and "" (also when the text does not parse). Returns 0.
int JsonParser::parseFilePath(const DATA_BUFFER_STRU& in, std::vector<int64_t>& ids, std::vector<std::string>& names) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    for (Json::ArrayIndex i = 0; i < count(root); ++i) {
      const Json::Value& v = element(root, i);
      ids.push_back(readRawInt64(member(v, "id")));
      names.push_back(readRawText(member(v, "name")));
    }
    ids.push_back(0);
    names.push_back(std::string());
    return 0;
  });
}

// Sets `code` to -9520 when the reply's text contains "NoSuchParent", else
// to -9512 when it contains "NoSuchItem"; otherwise `code` keeps its value.
// Returns 0.
int JsonParser::parseFilePathError(const DATA_BUFFER_STRU& in, int& code) {
  return guard(0, [&] {
    const std::string text = replyText(in);
    if (text.find("NoSuchParent") != std::string::npos) {
      code = -9520;
    } else if (text.find("NoSuchItem") != std::string::npos) {
      code = -9512;
    }
    return 0;
  });
}

// Inserts, for each node of "folders" and then "files", the path of the
// folder that holds it ("/" for a node whose parent is 0, else built from its
// "path" array, last element first). An id already in `paths` keeps its
// text. Returns 0, or -4 at the first node with a parent but no "path" array
// (the pairs inserted before stay).
int JsonParser::parsePathInfo(const DATA_BUFFER_STRU& in, std::map<int64_t, std::wstring>& paths) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    for (const char* key : {"folders", "files"}) {
      const Json::Value& nodes = member(root, key);
      for (Json::ArrayIndex i = 0; i < count(nodes); ++i) {
        const Json::Value& v = element(nodes, i);
        const int64_t id = readRawInt64(member(v, "id"));
        const int64_t parent = readRawInt64(member(v, "parent"));
        if (parent == 0) {
          paths.emplace(id, L"/");
          continue;
        }
        const Json::Value& path = member(v, "path");
        if (!path.isArray()) return -4;
        std::string text;
        for (Json::ArrayIndex j = 0; j < count(path); ++j) {
          text = readRawText(member(element(path, j), "name")) + "/" + text;
        }
        text = "/" + text;
        paths.emplace(id, Utility::utf8ToWide(text));
      }
    }
    return 0;
  });
}

// Reads the declaration to sign; needDeclaration is not touched. Returns 0.
int JsonParser::parseDeclarationInfo(DATA_BUFFER_STRU& in, DeclarationInfo& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    out.id = readString(member(root, "id"));
    out.appId = readString(member(root, "appId"));
    out.clientType = readString(member(root, "clientType"));
    out.createAt = readUInt64(member(root, "createAt"));
    out.declaration = readString(member(root, "declaration"));
    return 0;
  });
}

// Sets `isSigned` to the root's "isSigned" when it is a JSON boolean, else
// false. Returns 0.
int JsonParser::parseSignDeclaration(const DATA_BUFFER_STRU& in, bool& isSigned) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    isSigned = readBool(member(root, "isSigned"));
    return 0;
  });
}

// Sets out.name to the enterprise's "name"; nothing else is written.
// Returns 0.
int JsonParser::parseEnterpriseName(DATA_BUFFER_STRU& in, TeamMemberlist& out) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    out.name = readString(member(root, "name"));
    return 0;
  });
}

// Appends the entries of "userLists" to `users` and of "departmentLists" to
// `departments` ("orgName" goes to treeOrgName). Returns 0.
int JsonParser::parseMemberList(DATA_BUFFER_STRU& in, std::list<std::shared_ptr<TeamMemberlist>>& users,
                                std::list<std::shared_ptr<TeamMemberlist>>& departments) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    auto append = [&](const char* key, std::list<std::shared_ptr<TeamMemberlist>>& out) {
      const Json::Value& entries = member(root, key);
      for (Json::ArrayIndex i = 0; i < count(entries); ++i) {
        const Json::Value& v = element(entries, i);
        auto entry = std::make_shared<TeamMemberlist>();
        entry->id = readInt64(member(v, "id"));
        entry->cloudUserId = low32(readInt64(member(v, "cloudUserId")));
        entry->parentId = readInt64(member(v, "parentId"));
        entry->name = readString(member(v, "name"));
        entry->treeOrgName = readString(member(v, "orgName"));
        entry->mobile = readString(member(v, "mobile"));
        entry->email = readString(member(v, "email"));
        entry->isParent = readBool(member(v, "isParent"));
        out.push_back(entry);
      }
    };
    append("userLists", users);
    append("departmentLists", departments);
    return 0;
  });
}

// Appends the members of the reply's array, ids read as 32-bit values
// ("orgName" goes to orgName). Returns 0.
int JsonParser::parseSearchMemberList(DATA_BUFFER_STRU& in, std::vector<TeamMemberlist>& out) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in, Json::Value(Json::arrayValue));
    for (Json::ArrayIndex i = 0; i < count(root); ++i) {
      const Json::Value& v = element(root, i);
      TeamMemberlist entry;
      entry.id = readInt(member(v, "id"));
      entry.parentId = readInt(member(v, "parentId"));
      entry.cloudUserId = readInt(member(v, "cloudUserId"));
      entry.name = readString(member(v, "name"));
      entry.orgName = readString(member(v, "orgName"));
      entry.mobile = readString(member(v, "mobile"));
      entry.email = readString(member(v, "email"));
      out.push_back(entry);
    }
    return 0;
  });
}

// Reads the ids and texts of one member object. Returns 0, or -1000 for a
// null value (nothing written).
int JsonParser::getMemberUnitFromJson(const Json::Value& value, TeamMemberlist& out) {
  return guard(0, [&] {
    if (value.isNull()) return RC_INVALID_PARAM;
    out.id = readInt64(member(value, "id"));
    out.parentId = readInt64(member(value, "parentId"));
    out.enterpriseId = readInt64(member(value, "enterpriseId"));
    out.name = readString(member(value, "name"));
    out.orgName = readString(member(value, "orgName"));
    out.mobile = readString(member(value, "mobile"));
    out.email = readString(member(value, "email"));
    return 0;
  });
}

// Reads the four texts of one member object. Returns 0, or -1000 for a null
// value (nothing written).
int JsonParser::parseSearchName(const Json::Value& value, TeamMemberlist& out) {
  return guard(0, [&] {
    if (value.isNull()) return RC_INVALID_PARAM;
    out.name = readString(member(value, "name"));
    out.orgName = readString(member(value, "orgName"));
    out.mobile = readString(member(value, "mobile"));
    out.email = readString(member(value, "email"));
    return 0;
  });
}

// Sets `encrypted` when the root's "encryptStatus" is an int above 0.
// Returns 0.
int JsonParser::parseGetGWLockStatus(DATA_BUFFER_STRU& in, bool& encrypted) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    encrypted = readInt(member(root, "encryptStatus")) > 0;
    return 0;
  });
}

// Reads a file's edit lock: "status", the "name" of "fileEditLockUser" and
// "message". Returns 0.
int JsonParser::parseEditFileLockStatus(DATA_BUFFER_STRU& in, int& status, std::string& lockUser,
                                        std::string& message) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    status = readInt(member(root, "status"));
    lockUser = readRawText(member(member(root, "fileEditLockUser"), "name"));
    message = readString(member(root, "message"));
    return 0;
  });
}
