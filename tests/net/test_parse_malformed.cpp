// Every reader against malformed and hostile replies: no exception escapes,
// nothing is read outside the reply, and the process goes on.

#include <gtest/gtest.h>

#include <functional>
#include <json/json.h>

#include "test_parse_reply.h"

using namespace parsetest;

namespace {

// Every key that some reader looks up.
const char* const kKeys[] = {
    "Delete", "PSD_CAD", "accessCodeMode", "accountId", "acls", "announcementId", "announcements",
    "appId", "attributes", "authorize", "browse", "checkCode", "clientCookie", "clientType",
    "cloudUserId", "code", "conflictNodes", "content", "contentCreatedAt", "contentModifiedAt",
    "contents", "copy", "createAt", "createdAt", "createdBy", "createdByName", "createdByUserName",
    "createedByUserName", "creator", "curNumbers", "currentRole", "data", "declaration", "delete",
    "deleteFile", "deleteFolder", "departName", "departmentLists", "desciption", "description",
    "deviceAgent", "deviceName", "deviceOS", "deviceType", "downLoadRealTimes", "downLoadTimes",
    "download", "downloadNumber", "downloadQos", "downloadUrl", "edit", "editFile", "effectiveAt",
    "email", "emailState", "encryptStatus", "enterpriseId", "exception", "expireAt", "expiredAt",
    "extraType", "failedList", "featurecode", "fileCount", "fileEditLockUser", "fileId",
    "fileLockedStatus", "fileName", "fileTotalSize", "files", "folderAuthorization", "folders",
    "forceUpdate", "fullSearchable", "group", "groupId", "groupName", "groupRole", "groups", "iNodeId",
    "id", "identities", "identity", "inodeId", "isEncrypt", "isInArea", "isParent", "isShare",
    "isSharelink", "isSigned", "isSync", "kiaStatus", "lastAccessAt", "lastAccessIP",
    "lastAccessTerminal", "linkCount", "links", "locked", "loginName", "loginStatus", "maxMembers",
    "maxVersions", "md5", "member", "memberships", "mender", "menderName", "message", "messages",
    "mobile", "modifiedAt", "modifiedBy", "move", "msg", "name", "needChangePassword",
    "needDeclaration", "needsigndeclare", "newFolder", "node", "nodeId", "nodeName", "nodeType",
    "objectId", "option", "orgName", "originalRole", "ownedBy", "ownedByUserName", "ownerId",
    "ownerName", "packageOnlineCompressionable", "params", "parent", "parentId", "partId", "parts",
    "path", "perSpaceSwitch", "permission", "permissions", "persistent", "plainAccessCode",
    "preview", "previewable", "providerId", "providerName", "providerUsername", "publishLink",
    "receiverId", "refreshToken", "regionId", "remainingTimes", "requestId", "resource", "role",
    "roleName", "rows", "secure", "sendResult", "sender", "serverUrl", "setAuthor", "sha1",
    "sharedUserDescription", "sharedUserId", "sharedUserLoginName", "sharedUserName",
    "sharedUserType", "size", "source", "spaceQuota", "spaceUsed", "status", "subject", "teamRole",
    "teamSpaceId", "teamSpaceName", "teamspace", "teamspaces", "thumbnailUrl", "thumbnailUrlList",
    "timeout", "title", "toExpiredAt", "token", "totalCount", "type", "upload", "uploadQos",
    "uploadUrl", "uploadUrlList", "uploadedList", "url", "user", "userId", "userLists", "userType",
    "username", "users", "usevirtualdisk", "value", "version", "versionInfo", "versions",
};

// Keys whose value a reader walks or descends into.
const char* const kNestedKeys[] = {
    "acls", "announcements", "attributes", "clientCookie", "conflictNodes", "contents",
    "departmentLists", "exception", "failedList", "fileEditLockUser", "files", "folders", "group",
    "groups", "identities", "lastAccessTerminal", "links", "member", "memberships", "messages",
    "node", "params", "parts", "path", "permission", "permissions", "resource", "rows", "teamspace",
    "teamspaces", "thumbnailUrlList", "uploadUrlList", "uploadedList", "user", "userLists", "users",
    "versions",
};

// Values of every JSON type, including numbers at and beyond the edges of
// the integer ranges.
const char* const kOddValues[] = {
    "null", "true", "false", "-1", "0", "1", "1.5", "-0.5", "4294967296", "18446744073709551615",
    "-9223372036854775808", "9223372036854775807", "1e300", "-1e300", "\"s\"", "\"\"", "\"12\"",
    "[]", "{}", "[1,\"x\",null,[2],{}]",
};

std::string objectWithAllKeys(const std::string& value) {
    std::string s = "{";
    for (const char* key : kKeys) {
        if (s.size() > 1) s += ",";
        s += "\"" + std::string(key) + "\":" + value;
    }
    return s + "}";
}

// The hostile replies: plain malformed texts, objects whose every key holds
// one odd value, the same objects as elements of every walked member, and
// nesting deep enough to exhaust a recursive reader.
std::vector<std::string> hostileReplies() {
    std::vector<std::string> out = {"", "x", "[]", "5", "\"s\"", "null", "true", "{", "[", "{\"a\":",
                                    "{\"folders\":[{\"id\":1},", "\xff\xfe", "[null]", "[[]]", "[5]",
                                    "/* only a comment */"};
    out.push_back(std::string(20000, '['));
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
    out.push_back(deep);
    for (const char* v : kOddValues) {
        const std::string flat = objectWithAllKeys(v);
        out.push_back(flat);
    }
    for (const char* v : {"null", "-1", "\"s\""}) {
        out.push_back("[" + objectWithAllKeys(v) + "," + v + "]");
    }
    // Walked members whose elements hold odd values (one element is an
    // object whose every key holds an array of mixed elements).
    for (const char* v : {"[1,\"x\",null,[2],{}]"}) {
        const std::string flat = objectWithAllKeys(v);
        std::string nested = "{";
        for (const char* key : kNestedKeys) {
            if (nested.size() > 1) nested += ",";
            nested += "\"" + std::string(key) + "\":[" + flat + "," + v + ",null]";
        }
        out.push_back(nested + ",\"totalCount\":3}");
    }
    return out;
}

using ReaderCall = std::function<void(DATA_BUFFER_STRU&)>;

// One call of every reader, each with fresh outputs.
std::vector<std::pair<const char*, ReaderCall>> allReaders() {
    std::vector<std::pair<const char*, ReaderCall>> r;
    auto add = [&](const char* name, ReaderCall call) { r.emplace_back(name, std::move(call)); };
    add("parseListFolderResult", [](DATA_BUFFER_STRU& in) {
        std::list<FileItem*> out;
        int64_t total = 0;
        JsonParser::parseListFolderResult(in, out, total);
        for (FileItem* item : out) delete item;
    });
    add("parseFileFolders", [](DATA_BUFFER_STRU& in) {
        std::list<FileItem*> out;
        JsonParser::parseFileFolders(in, out);
        for (FileItem* item : out) delete item;
    });
    add("parseFileObj", [](DATA_BUFFER_STRU& in) { FileItem f; JsonParser::parseFileObj(in, f); });
    add("parseFolderObj", [](DATA_BUFFER_STRU& in) { FileItem f; JsonParser::parseFolderObj(in, f); });
    add("parseExistFileObj", [](DATA_BUFFER_STRU& in) { FileItem f; JsonParser::parseExistFileObj(in, f); });
    add("parseFilePermissions", [](DATA_BUFFER_STRU& in) { File_Permissions p; JsonParser::parseFilePermissions(in, p); });
    add("parseFileVersionInfo", [](DATA_BUFFER_STRU& in) {
        std::vector<FileVersionItem> out;
        int64_t total = 0;
        JsonParser::parseFileVersionInfo(in, out, total);
    });
    add("parseLoginRespInfo", [](DATA_BUFFER_STRU& in) { LoginRespInfo i; JsonParser::parseLoginRespInfo(in, i); });
    add("parseLoginRespInfoEx", [](DATA_BUFFER_STRU& in) { LoginRespInfo i; JsonParser::parseLoginRespInfoEx(in, i); });
    add("parseLoginRespInfoEx(wide)", [](DATA_BUFFER_STRU& in) {
        LoginRespInfo i;
        std::wstring text;
        for (int64_t k = 0; in.data && k < in.length; ++k) text += static_cast<wchar_t>(static_cast<unsigned char>(in.data[k]));
        JsonParser::parseLoginRespInfoEx(text, i);
    });
    add("parseVipRespInfo", [](DATA_BUFFER_STRU& in) { VipRespInfo i; JsonParser::parseVipRespInfo(in, i); });
    add("parseDownloadTimesInfo", [](DATA_BUFFER_STRU& in) { DownloadTimesInfo i; JsonParser::parseDownloadTimesInfo(in, i); });
    add("parseQrLoginInfo", [](DATA_BUFFER_STRU& in) { std::string m; JsonParser::parseQrLoginInfo(in, m); });
    add("parseLoginSSORespInfo", [](DATA_BUFFER_STRU& in) { LoginSSORespInfo i; JsonParser::parseLoginSSORespInfo(in, i); });
    add("parseCurUserInfo", [](DATA_BUFFER_STRU& in) { StorageUserInfo i; JsonParser::parseCurUserInfo(in, i); });
    add("parsePhoneOnOff", [](DATA_BUFFER_STRU& in) { JsonParser::parsePhoneOnOff(in); });
    add("parseUploadInfo", [](DATA_BUFFER_STRU& in) { UploadInfo i; JsonParser::parseUploadInfo(in, i); });
    add("parseUploadUrl", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseUploadUrl(in, s); });
    add("parsePartInfo", [](DATA_BUFFER_STRU& in) { std::vector<PartInfo> v; JsonParser::parsePartInfo(in, v); });
    add("parseDownloadInfo", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseDownloadInfo(in, s); });
    add("parseNewDownloadInfo", [](DATA_BUFFER_STRU& in) { DownloadFile f; JsonParser::parseNewDownloadInfo(in, f); });
    add("parseDownloadPdfSize", [](DATA_BUFFER_STRU& in) { DownloadFile f; JsonParser::parseDownloadPdfSize(in, f); });
    add("parseListenerUrl", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseListenerUrl(in, s); });
    add("parseLockFileInfo", [](DATA_BUFFER_STRU& in) { JsonParser::parseLockFileInfo(in); });
    add("getErrorMessageFromJson", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::getErrorMessageFromJson(in, s); });
    add("parseShareNodeList", [](DATA_BUFFER_STRU& in) {
        std::vector<ShareNode> v;
        int64_t t = 0;
        JsonParser::parseShareNodeList(in, v, t);
    });
    add("parseMyShareNodeList", [](DATA_BUFFER_STRU& in) {
        std::list<MyShareNode> v;
        int64_t t = 0;
        JsonParser::parseMyShareNodeList(in, v, t);
    });
    add("parseShareUserId", [](DATA_BUFFER_STRU& in) { int64_t id = 0; JsonParser::parseShareUserId(in, id); });
    add("parseShareUserInfoList", [](DATA_BUFFER_STRU& in) { std::vector<ShareUserInfo> v; JsonParser::parseShareUserInfoList(in, v); });
    add("parseSystemUserInfoList", [](DATA_BUFFER_STRU& in) { std::vector<SystemUserInfo> v; JsonParser::parseSystemUserInfoList(in, v); });
    add("parseShareLinkNode", [](DATA_BUFFER_STRU& in) { ShareLinkNode l; JsonParser::parseShareLinkNode(in, l); });
    add("parseShareLinkNodeV2", [](DATA_BUFFER_STRU& in) { ShareLinkNode l; JsonParser::parseShareLinkNodeV2(in, l); });
    add("parseShareLinkNodeList", [](DATA_BUFFER_STRU& in) {
        std::vector<ShareLinkNode> v;
        int64_t t = 0;
        JsonParser::parseShareLinkNodeList(in, v, t);
    });
    add("parseFileInfoByShareLink", [](DATA_BUFFER_STRU& in) {
        ShareLinkNode l;
        FileItem f;
        JsonParser::parseFileInfoByShareLink(in, l, f);
    });
    add("parseFilesHadShareLink", [](DATA_BUFFER_STRU& in) {
        std::list<MyShareNode> v;
        int64_t t = 0;
        JsonParser::parseFilesHadShareLink(in, v, t);
    });
    add("parseServerSysConfig", [](DATA_BUFFER_STRU& in) { ServerSysConfig c; JsonParser::parseServerSysConfig(in, c); });
    add("parseUpdateInfo", [](DATA_BUFFER_STRU& in) { UpdateInfoNew u; JsonParser::parseUpdateInfo(in, u); });
    add("parseFeatureCode", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseFeatureCode(in, s); });
    add("parseServerUrl", [](DATA_BUFFER_STRU& in) { std::string s = "/p"; JsonParser::parseServerUrl(in, s); });
    add("parseRegionInfo", [](DATA_BUFFER_STRU& in) { std::vector<RegionIdInfo> v; JsonParser::parseRegionInfo(in, v); });
    add("parseAllowShareLink", [](DATA_BUFFER_STRU& in) { JsonParser::parseAllowShareLink(in, 1); });
    add("parseMsgInfo(list)", [](DATA_BUFFER_STRU& in) {
        std::list<MsgNode> v;
        int64_t t = 0;
        JsonParser::parseMsgInfo(in, v, t);
    });
    add("parseSysMsgInfo", [](DATA_BUFFER_STRU& in) {
        std::list<MsgNode> v;
        int64_t t = 0;
        JsonParser::parseSysMsgInfo(in, v, t);
    });
    add("parseMsgInfo(single)", [](DATA_BUFFER_STRU& in) { MsgNode m; JsonParser::parseMsgInfo(in, m); });
    add("parseEmailInfoNode", [](DATA_BUFFER_STRU& in) { EmailInfoNode e; JsonParser::parseEmailInfoNode(in, e); });
    add("parseZipInnerInfo", [](DATA_BUFFER_STRU& in) { std::list<FILE_DIR_INFO> v; JsonParser::parseZipInnerInfo(in, v); });
    add("getInt64FromJson", [](DATA_BUFFER_STRU& in) {
        const std::string text = in.data ? std::string(in.data, static_cast<size_t>(in.length)) : std::string();
        for (const char* key : {"id", "a", "totalCount"}) {
            JsonParser::getInt64FromJson(text, key);
            JsonParser::getStringFromJson(text, key);
        }
    });
    add("parseGroupNode(list)", [](DATA_BUFFER_STRU& in) {
        std::vector<GroupNode> v;
        int64_t t = 0;
        JsonParser::parseGroupNode(in, v, t);
    });
    add("parseGroupNode(single)", [](DATA_BUFFER_STRU& in) { GroupNode g; JsonParser::parseGroupNode(in, g); });
    add("parseGroupUserInfoList", [](DATA_BUFFER_STRU& in) {
        std::vector<UserGroupNodeInfo> v;
        int64_t t = 0;
        JsonParser::parseGroupUserInfoList(in, v, t);
    });
    add("parseGroupMemberInfo", [](DATA_BUFFER_STRU& in) { UserGroupNodeInfo u; JsonParser::parseGroupMemberInfo(in, u); });
    add("parseSystemRoleList", [](DATA_BUFFER_STRU& in) { std::vector<PermissionRole> v; JsonParser::parseSystemRoleList(in, v); });
    add("parseSysRoleInfo", [](DATA_BUFFER_STRU& in) { std::vector<SysRoleInfoEx> v; JsonParser::parseSysRoleInfo(in, v); });
    add("parseAccessNode", [](DATA_BUFFER_STRU& in) { AccesNode a; JsonParser::parseAccessNode(in, a); });
    add("parseAccessNodeList", [](DATA_BUFFER_STRU& in) {
        std::vector<AccesNode> v;
        int64_t t = 0;
        JsonParser::parseAccessNodeList(in, t, v);
    });
    add("parseGetAccessNode", [](DATA_BUFFER_STRU& in) { AccesNode a; JsonParser::parseGetAccessNode(in, a); });
    add("parseTaskInfo", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseTaskInfo(in, s); });
    add("parseTrashNodeTask", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseTrashNodeTask(in, s); });
    add("parseTaskStatus", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseTaskStatus(in, s); });
    add("parseFilePath", [](DATA_BUFFER_STRU& in) {
        std::vector<int64_t> ids;
        std::vector<std::string> names;
        JsonParser::parseFilePath(in, ids, names);
    });
    add("parseFilePathError", [](DATA_BUFFER_STRU& in) { int c = 0; JsonParser::parseFilePathError(in, c); });
    add("parsePathInfo", [](DATA_BUFFER_STRU& in) { std::map<int64_t, std::wstring> m; JsonParser::parsePathInfo(in, m); });
    add("parseDeclarationInfo", [](DATA_BUFFER_STRU& in) { DeclarationInfo d; JsonParser::parseDeclarationInfo(in, d); });
    add("parseSignDeclaration", [](DATA_BUFFER_STRU& in) { bool b = false; JsonParser::parseSignDeclaration(in, b); });
    add("parseEnterpriseName", [](DATA_BUFFER_STRU& in) { TeamMemberlist t; JsonParser::parseEnterpriseName(in, t); });
    add("parseMemberList", [](DATA_BUFFER_STRU& in) {
        std::list<std::shared_ptr<TeamMemberlist>> u, d;
        JsonParser::parseMemberList(in, u, d);
    });
    add("parseSearchMemberList", [](DATA_BUFFER_STRU& in) { std::vector<TeamMemberlist> v; JsonParser::parseSearchMemberList(in, v); });
    add("parseGetGWLockStatus", [](DATA_BUFFER_STRU& in) { bool b = false; JsonParser::parseGetGWLockStatus(in, b); });
    add("parseEditFileLockStatus", [](DATA_BUFFER_STRU& in) {
        int s = 0;
        std::string u, m;
        JsonParser::parseEditFileLockStatus(in, s, u, m);
    });
    add("parseBatchPreUploadInfo", [](DATA_BUFFER_STRU& in) { BatchPreUploadResponse b; JsonParser::parseBatchPreUploadInfo(in, b); });
    add("parseTeamspaces", [](DATA_BUFFER_STRU& in) {
        std::list<TeamspaceNode> v;
        int64_t t = 0;
        JsonParser::parseTeamspaces(in, v, t);
    });
    add("parseTeamspaceMemberships", [](DATA_BUFFER_STRU& in) {
        std::list<TeamspaceMembership> v;
        int64_t t = 0;
        JsonParser::parseTeamspaceMemberships(in, v, t);
    });
    add("parseTeamspace", [](DATA_BUFFER_STRU& in) { TeamspaceNode t; JsonParser::parseTeamspace(in, t); });
    add("parseTeamspaceMembership", [](DATA_BUFFER_STRU& in) { TeamspaceMembership m; JsonParser::parseTeamspaceMembership(in, m); });
    add("parseAttribute", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseAttribute(in, s); });
    add("parseFavorNode", [](DATA_BUFFER_STRU& in) { FavorNodeInfo f; JsonParser::parseFavorNode(in, f); });
    add("parseFavorNodeList", [](DATA_BUFFER_STRU& in) {
        std::list<FavorNodeInfo> v;
        int64_t t = 0;
        JsonParser::parseFavorNodeList(in, v, t);
    });
    add("parseTrashNodeFileList", [](DATA_BUFFER_STRU& in) {
        std::list<FileNodeInfo> v;
        int64_t t = 0;
        JsonParser::parseTrashNodeFileList(in, v, t);
    });
    add("parseTrashNodeFolderList", [](DATA_BUFFER_STRU& in) {
        std::list<FolderNodeInfo> v;
        int64_t t = 0;
        JsonParser::parseTrashNodeFolderList(in, v, t);
    });
    add("parseTrashNodeRestoreFailedNodeIdsStr", [](DATA_BUFFER_STRU& in) {
        std::string s;
        JsonParser::parseTrashNodeRestoreFailedNodeIdsStr(in, s);
    });
    add("parseTrashTaskStatus", [](DATA_BUFFER_STRU& in) {
        std::string s, c;
        JsonParser::parseTrashTaskStatus(in, s, c);
    });
    add("parseLoginStatus", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseLoginStatus(in, s); });
    add("parseSendResult", [](DATA_BUFFER_STRU& in) { std::string s; JsonParser::parseSendResult(in, s); });
    return r;
}

TEST(ParseMalformedReplies, NoReaderThrowsOrReadsOutsideTheReply) {
    const auto readers = allReaders();
    for (const std::string& text : hostileReplies()) {
        for (const auto& reader : readers) {
            Reply reply(text);
            EXPECT_NO_THROW(reader.second(reply))
                << reader.first << " on " << text.substr(0, 60);
        }
    }
}

TEST(ParseMalformedReplies, BufferWithoutTextOrLength) {
    const auto readers = allReaders();
    DATA_BUFFER_STRU none;  // no data at all
    Malloc_Buffer nothingReceived(16);  // zero-filled, length 0
    for (const auto& reader : readers) {
        EXPECT_NO_THROW(reader.second(none)) << reader.first;
        EXPECT_NO_THROW(reader.second(nothingReceived)) << reader.first;
    }
}

TEST(ParseMalformedReplies, BuildingBlocksTakeValuesOfAnyType) {
    for (const char* odd : kOddValues) {
        Json::Value v;
        Json::Reader().parse(odd, v);
        GroupMemberNodeInfo m;
        GroupNode g;
        Permission p;
        AccesNodeResource r;
        AccesNodeUser u;
        TeamMemberlist t;
        EXPECT_EQ(0, JsonParser::JsonToGroupMemberNodeInfo(v, m)) << odd;
        EXPECT_EQ(0, JsonParser::JsonToGroupNode(v, g)) << odd;
        EXPECT_EQ(0, JsonParser::JsonToPermissionsInfo(v, p)) << odd;
        EXPECT_EQ(0, JsonParser::JsonToResource(v, r)) << odd;
        EXPECT_EQ(0, JsonParser::JsonToUser(v, u)) << odd;
        EXPECT_EQ(v.isNull() ? -1000 : 0, JsonParser::parseSearchName(v, t)) << odd;
    }
}

// Known results of the most common malformed replies.
TEST(ParseMalformedReplies, ResultCodesOfEmptyAndWrongRoots) {
    for (const char* text : {"", "x", "[]", "5", "\"s\""}) {
        std::list<FileItem*> items;
        int64_t total = 9;
        Reply a(text);
        const int listing = JsonParser::parseListFolderResult(a, items, total);
        // An empty or unparsable reply is refused; a root that parsed but is
        // no object reads like one without members.
        const bool nullRoot = std::string(text).empty() || std::string(text) == "x";
        EXPECT_EQ(nullRoot ? -1000 : 0, listing) << text;
        EXPECT_EQ(0, total);
        EXPECT_TRUE(items.empty());

        std::vector<FileVersionItem> versions;
        Reply b(text);
        EXPECT_EQ(-4, JsonParser::parseFileVersionInfo(b, versions, total)) << text;
        std::list<TeamspaceNode> spaces;
        Reply c(text);
        EXPECT_EQ(-1003, JsonParser::parseTeamspaces(c, spaces, total)) << text;
        MsgNode msg;
        Reply d(text);
        const int pushed = JsonParser::parseMsgInfo(d, msg);
        EXPECT_EQ(-1003, pushed) << text;
        std::string ids;
        Reply e(text);
        EXPECT_EQ(-1404, JsonParser::parseTrashNodeRestoreFailedNodeIdsStr(e, ids)) << text;
    }
}

}  // namespace
