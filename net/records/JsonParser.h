#pragma once
// Reply readers of the REST client: one static member of JsonParser per
// server reply, filling the records of Records.h and RecordsTeam.h and the
// reply records declared here. No reader keeps state, and none lets an
// exception escape, whatever text the server sent.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/VDNetExport.h"
#include "net/records/DataBuffer.h"
#include "net/records/Records.h"
#include "net/records/RecordsTeam.h"

namespace Json {
class Value;
}

// Access rights of a node, one bit per key of the server's "permission"
// object (bits 9 and 22 are unused). A node's `permissions` holds a set.
enum File_Permissions : int {
  FP_BROWSE = 1 << 0,
  FP_PREVIEW = 1 << 1,
  FP_DOWNLOAD = 1 << 2,
  FP_UPLOAD = 1 << 3,
  FP_EDIT = 1 << 4,
  FP_DELETE = 1 << 5,
  FP_PUBLISH_LINK = 1 << 6,
  FP_AUTHORIZE = 1 << 7,
  FP_NEW_FOLDER = 1 << 8,
  FP_NEW_FILE = 1 << 10,
  FP_UPDATED_VERSION = 1 << 11,
  FP_REPLY_VERSION = 1 << 12,
  FP_DELETE_VERSION = 1 << 13,
  FP_DELETE_FOLDER = 1 << 14,
  FP_DELETE_FILE = 1 << 15,
  FP_COPY = 1 << 16,
  FP_MOVE = 1 << 17,
  FP_RENAME_FILE = 1 << 18,
  FP_RENAME_FOLDER = 1 << 19,
  FP_FORWARD_PERSONAL_SPACE = 1 << 20,
  FP_SEND_EMAIL = 1 << 21,
  FP_MANAGING_MEMBERS = 1 << 23,
  FP_VIEW_LOG = 1 << 24,
  FP_VIEW_VERSION = 1 << 25,
  FP_FILE_LOCK = 1 << 26,
  FP_ONLINE_ZIP = 1 << 27,
};

// The usage declaration that a user has to sign. createAt is the server's
// raw milliseconds since 1970.
struct DeclarationInfo {
  bool needDeclaration = false;
  std::string id;
  std::string appId;
  std::string clientType;
  int64_t createAt = 0;
  std::string declaration;
};

// The terminal of an account's last access. lastAccessAt is the server's
// milliseconds since 1970, as sent.
struct LastAccessTerminal {
  std::string deviceType;
  std::string deviceName;
  std::string deviceOS;
  std::string deviceAgent;
  std::string lastAccessIP;
  int64_t lastAccessAt = 0;
  std::string loginStatus;
};

// The reply of every login, kept for the logged-in user.
struct LoginRespInfo {
  int64_t userId = 0;
  std::string loginName;
  int64_t cloudUserId = 0;
  int64_t enterpriseId = 0;
  int64_t accountId = 0;
  std::string token;
  std::string refreshToken;
  int timeout = 0;
  int64_t uploadQos = 0;
  int64_t downloadQos = 0;
  bool needChangePassword = false;
  DeclarationInfo declarationInfo;
  LastAccessTerminal lastAccessTerminal;
  int networkType = -1;  // from the reply header "x-network-type"
  std::string role;
  std::string credentialInfo;  // the login reply's text
  bool isInArea = false;
  bool usevirtualdisk = false;
};

// Optional features of the account.
struct VipRespInfo {
  bool packageOnlineCompressionable = false;
  bool PSD_CAD = false;
  bool fullSearchable = false;
};

// The account's download count ("downloadNumber", or "remainingTimes").
struct DownloadTimesInfo {
  int64_t downloadNumber = 0;
};

// The single-sign-on cookie.
struct LoginSSORespInfo {
  std::wstring name;
  std::wstring value;
  std::wstring domain;
  bool secure = false;
  bool persistent = false;
  std::wstring version;
  std::wstring path;
};

// The current user's storage record.
struct StorageUserInfo {
  int64_t cloudUserId = 0;
  std::string loginName;
  std::string name;
  std::string email;
  int8_t emailState = 0;
  std::string mobile;
  std::string description;
  int64_t spaceQuota = 0;
  int64_t spaceUsed = 0;
  int8_t status = 0;
  int regionId = 0;
  int64_t fileCount = 0;
  int maxVersions = 0;
  int64_t perSpaceSwitch = 0;
};

// The id and upload address that a pre-upload gives a file.
struct UploadInfo {
  int64_t fileId = 0;
  std::string uploadUrl;
};

// The address of a download and the size of what it delivers.
struct DownloadFile {
  std::string downloadUrl;
  int64_t fileTotalSize = 0;
};

// One part that the server holds of an upload in parts.
struct PartInfo {
  int partId = 0;
  int64_t size = 0;
};

// The server's share-link access-key rule and backup rules.
class VDNET_API ServerSysConfig {
 public:
  virtual ~ServerSysConfig() {}

  bool keyRuleFlag1 = false;
  bool keyRuleFlag2 = false;
  bool complex = false;
  int keyRuleNumber = 0;
  std::string backupAllowedRule;
  std::string backupForbiddenRule;
};

// The client update that the server offers.
struct UpdateInfoNew {
  std::string type;
  std::string fileName;
  std::string checkCode;
  std::string version;
  std::string downloadUrl;
  std::string versionInfo;
  std::string md5;
  int64_t size = 0;
  int64_t forceUpdate = 0;
};

class VDNET_API JsonParser {
 public:
  // ---- Folder listings and file objects ----------------------------------

  // Appends the "folders", then the "files" of a listing page to `out`
  // (new FileItem objects owned by the caller); `total` = "totalCount".
  // Returns 0, -1000 (empty reply, or the last entry read was null or not
  // an object) or -9201.
  static int parseListFolderResult(DATA_BUFFER_STRU& in, std::list<FileItem*>& out, int64_t& total);
  // As parseListFolderResult, without a total.
  static int parseFileFolders(DATA_BUFFER_STRU& in, std::list<FileItem*>& out);
  // Reads a file object into `item`. Returns 0, or -1404 when its
  // "status" is 4 (the keys after "status" are then not read).
  static int parseFileObj(DATA_BUFFER_STRU& in, FileItem& item);
  // Reads a folder object into `item`. Returns 0, or -1404 for "status" 4.
  static int parseFolderObj(DATA_BUFFER_STRU& in, FileItem& item);
  // Reads the object that a pre-upload reports as already stored. Returns 0.
  static int parseExistFileObj(const DATA_BUFFER_STRU& in, FileItem& item);
  // Reads a node's permission set. Returns 0.
  static int parseFilePermissions(const DATA_BUFFER_STRU& in, File_Permissions& permissions);
  // Appends a page of file versions; `total` = "totalCount". Returns 0, or
  // -4 when the total is 0 (nothing appended).
  static int parseFileVersionInfo(DATA_BUFFER_STRU& in, std::vector<FileVersionItem>& out, int64_t& total);

  // ---- Logins and accounts ------------------------------------------------

  // Reads the reply of a login or token refresh. Returns 0.
  static int parseLoginRespInfo(DATA_BUFFER_STRU& in, LoginRespInfo& info);
  // Reads the reply of a domain login ("cloudUserId" into userId and
  // "userId" into cloudUserId). Returns 0.
  static int parseLoginRespInfoEx(DATA_BUFFER_STRU& in, LoginRespInfo& info);
  // Reads a login reply handed over as wide text. Returns 0.
  static int parseLoginRespInfoEx(const std::wstring& text, LoginRespInfo& info);
  // Reads the account's optional features. Returns 0.
  static int parseVipRespInfo(DATA_BUFFER_STRU& in, VipRespInfo& info);
  // Reads the download count ("remainingTimes" wins over
  // "downloadNumber"); a missing count leaves it unchanged. Returns 0.
  static int parseDownloadTimesInfo(DATA_BUFFER_STRU& in, DownloadTimesInfo& info);
  // Reads the "msg" of a QR-code login reply. Returns 0.
  static int parseQrLoginInfo(DATA_BUFFER_STRU& in, std::string& message);
  // Reads the single-sign-on cookie; without a "clientCookie" object the
  // record is left untouched. Returns 0.
  static int parseLoginSSORespInfo(DATA_BUFFER_STRU& in, LoginSSORespInfo& info);
  // Reads the current user's storage record. Returns 0.
  static int parseCurUserInfo(DATA_BUFFER_STRU& in, StorageUserInfo& info);
  // Returns the phone-login switch: the last element's "value" as a
  // number when its "option" is "isMobileOpen", else 0.
  static int parsePhoneOnOff(DATA_BUFFER_STRU& in);

  // ---- Uploads, downloads and locks ---------------------------------------

  // Reads a pre-upload's file id and address. Returns 0.
  static int parseUploadInfo(DATA_BUFFER_STRU& in, UploadInfo& info);
  // Sets `url` to "uploadUrl" when the reply holds it as a string.
  static void parseUploadUrl(const DATA_BUFFER_STRU& in, std::string& url);
  // Appends the parts of an upload in parts. Returns 0.
  static int parsePartInfo(DATA_BUFFER_STRU& in, std::vector<PartInfo>& out);
  // Sets `url` to "downloadUrl" when present as a string. Returns 0.
  static int parseDownloadInfo(const DATA_BUFFER_STRU& in, std::string& url);
  // Reads "downloadUrl" and "fileTotalSize", each only when present with
  // its type. Returns 0.
  static int parseNewDownloadInfo(const DATA_BUFFER_STRU& in, DownloadFile& file);
  // Reads "size" into fileTotalSize when it is an integer. Returns 0.
  static int parseDownloadPdfSize(const DATA_BUFFER_STRU& in, DownloadFile& file);
  // Sets `url` to "url" when present as a string. Returns 0.
  static int parseListenerUrl(const DATA_BUFFER_STRU& in, std::string& url);
  // Returns the lock answer: "code" (0 when missing), with code 1 refined
  // by a boolean "data" to 1 (true) or 2 (false).
  static int parseLockFileInfo(DATA_BUFFER_STRU& in);
  // Sets `code` to the reply's "code" text when it is a string.
  static void getErrorMessageFromJson(const DATA_BUFFER_STRU& in, std::string& code);

  // ---- Shares and share links ---------------------------------------------

  // Appends the shares of "contents"; `total` = "totalCount". Returns 0.
  static int parseShareNodeList(DATA_BUFFER_STRU& in, std::vector<ShareNode>& out, int64_t& total);
  // Appends the shared items of "contents"; `total` = "totalCount". Returns 0.
  static int parseMyShareNodeList(DATA_BUFFER_STRU& in, std::list<MyShareNode>& out, int64_t& total);
  // Reads "cloudUserId" of a created directory user. Returns 0.
  static int parseShareUserId(DATA_BUFFER_STRU& in, int64_t& userId);
  // Appends the users of "users". Returns 0.
  static int parseShareUserInfoList(DATA_BUFFER_STRU& in, std::vector<ShareUserInfo>& out);
  // Appends the users of "users". Returns 0.
  static int parseSystemUserInfoList(DATA_BUFFER_STRU& in, std::vector<SystemUserInfo>& out);
  // Reads one share link (first reply form). Returns 0.
  static int parseShareLinkNode(DATA_BUFFER_STRU& in, ShareLinkNode& link);
  // Reads one share link (second reply form, node id in "nodeId"). Returns 0.
  static int parseShareLinkNodeV2(DATA_BUFFER_STRU& in, ShareLinkNode& link);
  // Appends the links of "links"; `total` = "totalCount". Returns 0.
  static int parseShareLinkNodeList(DATA_BUFFER_STRU& in, std::vector<ShareLinkNode>& out, int64_t& total);
  // Reads the link found by its code; `item` is not used. Returns 0.
  static int parseFileInfoByShareLink(DATA_BUFFER_STRU& in, ShareLinkNode& link, const FileItem& item);
  // Appends the folders, then the files that have links. Returns 0, or -4
  // when "totalCount" is 0 or missing.
  static int parseFilesHadShareLink(DATA_BUFFER_STRU& in, std::list<MyShareNode>& out, int64_t& total);

  // ---- Server settings, client updates and regions ------------------------

  // Reads the access-key and backup rules. Returns 0.
  static int parseServerSysConfig(const DATA_BUFFER_STRU& in, ServerSysConfig& config);
  // Reads the client update on offer. Returns 0.
  static int parseUpdateInfo(DATA_BUFFER_STRU& in, UpdateInfoNew& info);
  // Sets `code` to "featurecode" when it is a string. Returns 0.
  static int parseFeatureCode(const DATA_BUFFER_STRU& in, std::string& code);
  // Puts "serverUrl" in front of `url` when it is a string. Returns 0.
  static int parseServerUrl(const DATA_BUFFER_STRU& in, std::string& url);
  // Appends the regions of the reply's array. Returns 0.
  static int parseRegionInfo(const DATA_BUFFER_STRU& in, std::vector<RegionIdInfo>& out);

  // ---- Messages, e-mail and zip listings ----------------------------------

  // Returns -1 when the first dictionary entry of `accountId` holds a
  // "value" other than "0", else 0.
  static int parseAllowShareLink(DATA_BUFFER_STRU& in, int64_t accountId);
  // Appends the messages of "messages"; `total` = "totalCount". Returns 0.
  static int parseMsgInfo(DATA_BUFFER_STRU& in, std::list<MsgNode>& out, int64_t& total);
  // Appends the announcements of "announcements". Returns 0.
  static int parseSysMsgInfo(DATA_BUFFER_STRU& in, std::list<MsgNode>& out, int64_t& total);
  // Reads one pushed message. Returns 0, or -1003 without a text that
  // parses or without "params" (the top-level fields are set then).
  static int parseMsgInfo(DATA_BUFFER_STRU& in, MsgNode& out);
  // Reads a mail template. Returns 0.
  static int parseEmailInfoNode(DATA_BUFFER_STRU& in, EmailInfoNode& out);
  // Appends the entries of a zip listing's "rows". Returns 0.
  static int parseZipInnerInfo(DATA_BUFFER_STRU& in, std::list<FILE_DIR_INFO>& out);
  // Returns the integer member `key` of the JSON object `json`, else 0.
  static int64_t getInt64FromJson(const std::string& json, const std::string& key);
  // Returns the string member `key` of the JSON object `json`, else "".
  static std::string getStringFromJson(const std::string& json, const std::string& key);

  // ---- Groups, roles and access control -----------------------------------

  // Appends the groups of "groups"; `total` = "totalCount". Returns 0.
  static int parseGroupNode(DATA_BUFFER_STRU& in, std::vector<GroupNode>& out, int64_t& total);
  // Reads one group. Returns 0.
  static int parseGroupNode(DATA_BUFFER_STRU& in, GroupNode& out);
  // Appends the memberships of "memberships". Returns 0, or -4 when
  // "totalCount" is 0 or missing.
  static int parseGroupUserInfoList(DATA_BUFFER_STRU& in, std::vector<UserGroupNodeInfo>& out, int64_t& total);
  // Reads one group membership. Returns 0.
  static int parseGroupMemberInfo(DATA_BUFFER_STRU& in, UserGroupNodeInfo& out);
  // Reads a group member object. Returns 0.
  static int JsonToGroupMemberNodeInfo(Json::Value value, GroupMemberNodeInfo& out);
  // Reads a group object. Returns 0.
  static int JsonToGroupNode(Json::Value value, GroupNode& out);
  // Appends the roles of the reply's array with their permissions. Returns 0.
  static int parseSystemRoleList(const DATA_BUFFER_STRU& in, std::vector<PermissionRole>& out);
  // Reads a permission set. Returns 0.
  static int JsonToPermissionsInfo(Json::Value value, Permission& out);
  // Appends the system roles of the reply's array. Returns 0.
  static int parseSysRoleInfo(const DATA_BUFFER_STRU& in, std::vector<SysRoleInfoEx>& out);
  // Reads one access-control entry. Returns 0.
  static int parseAccessNode(DATA_BUFFER_STRU& in, AccesNode& out);
  // Reads the owner and node of an access-control entry. Returns 0.
  static int JsonToResource(Json::Value value, AccesNodeResource& out);
  // Reads the user of an access-control entry. Returns 0.
  static int JsonToUser(Json::Value value, AccesNodeUser& out);
  // Appends the entries of "acls". Returns 0, or -4 when "totalCount" is
  // 0 or missing.
  static int parseAccessNodeList(DATA_BUFFER_STRU& in, int64_t& total, std::vector<AccesNode>& out);
  // Reads a node's permissions for a user into out.resource. Returns 0.
  static int parseGetAccessNode(DATA_BUFFER_STRU& in, AccesNode& out);

  // ---- Server tasks, paths, declarations, members and locks ---------------

  // Sets `taskId` to "id" when it is a string. Returns 0.
  static int parseTaskInfo(const DATA_BUFFER_STRU& in, std::string& taskId);
  // The same reader under the name the trash operations use.
  static int parseTrashNodeTask(DATA_BUFFER_STRU& in, std::string& taskId);
  // Sets `status` to "status" when it is a string. Returns 0.
  static int parseTaskStatus(const DATA_BUFFER_STRU& in, std::string& status);
  // Appends the ids and names of a path array, then one more 0 and "".
  static int parseFilePath(const DATA_BUFFER_STRU& in, std::vector<int64_t>& ids, std::vector<std::string>& names);
  // Sets `code` to -9520 when the text names "NoSuchParent", else to
  // -9512 when it names "NoSuchItem". Returns 0.
  static int parseFilePathError(const DATA_BUFFER_STRU& in, int& code);
  // Inserts the path of the folder holding each node of a search reply.
  // Returns 0, or -4 at the first node with a parent but no "path" array.
  static int parsePathInfo(const DATA_BUFFER_STRU& in, std::map<int64_t, std::wstring>& paths);
  // Reads the declaration to sign. Returns 0.
  static int parseDeclarationInfo(DATA_BUFFER_STRU& in, DeclarationInfo& out);
  // Reads whether the declaration is signed. Returns 0.
  static int parseSignDeclaration(const DATA_BUFFER_STRU& in, bool& isSigned);
  // Reads the enterprise's name into out.name. Returns 0.
  static int parseEnterpriseName(DATA_BUFFER_STRU& in, TeamMemberlist& out);
  // Appends the users and the departments of a department tree. Returns 0.
  static int parseMemberList(DATA_BUFFER_STRU& in, std::list<std::shared_ptr<TeamMemberlist>>& users,
                             std::list<std::shared_ptr<TeamMemberlist>>& departments);
  // Appends the members found by a search. Returns 0.
  static int parseSearchMemberList(DATA_BUFFER_STRU& in, std::vector<TeamMemberlist>& out);
  // Reads the four texts of a member object. Returns 0, or -1000 for null.
  static int parseSearchName(const Json::Value& value, TeamMemberlist& out);
  // Reads whether the node is encrypted. Returns 0.
  static int parseGetGWLockStatus(DATA_BUFFER_STRU& in, bool& encrypted);
  // Reads a file's edit lock. Returns 0.
  static int parseEditFileLockStatus(DATA_BUFFER_STRU& in, int& status, std::string& lockUser, std::string& message);

  // ---- Batch pre-upload ---------------------------------------------------

  // Replaces the three lists of `out` with those of the reply. Returns 0.
  static int parseBatchPreUploadInfo(DATA_BUFFER_STRU& in, BatchPreUploadResponse& out);

  // ---- Teamspaces and memberships -----------------------------------------

  // Appends the teamspaces; `total` = "totalCount". Returns 0, or -1003
  // when the total is 0 or missing (nothing appended).
  static int parseTeamspaces(DATA_BUFFER_STRU& in, std::list<TeamspaceNode>& out, int64_t& total);
  // Appends the memberships; `total` = "totalCount". Returns 0 or -1003.
  static int parseTeamspaceMemberships(DATA_BUFFER_STRU& in, std::list<TeamspaceMembership>& out, int64_t& total);
  // Reads one teamspace. Returns 0.
  static int parseTeamspace(DATA_BUFFER_STRU& in, TeamspaceNode& out);
  // Reads one teamspace membership. Returns 0.
  static int parseTeamspaceMembership(DATA_BUFFER_STRU& in, TeamspaceMembership& out);
  // Sets `value` to the last "value" of "attributes". Returns 0.
  static int parseAttribute(DATA_BUFFER_STRU& in, std::string& value);

  // ---- Favourites, trash, login status and send results -------------------

  // Reads one favourite. Returns 0.
  static int parseFavorNode(DATA_BUFFER_STRU& in, FavorNodeInfo& out);
  // Appends the favourites of "contents"; `total` = "totalCount". Returns 0.
  static int parseFavorNodeList(DATA_BUFFER_STRU& in, std::list<FavorNodeInfo>& out, int64_t& total);
  // Appends the trashed files of "files". Returns 0.
  static int parseTrashNodeFileList(DATA_BUFFER_STRU& in, std::list<FileNodeInfo>& out, int64_t& total);
  // Appends the trashed folders of "folders". Returns 0.
  static int parseTrashNodeFolderList(DATA_BUFFER_STRU& in, std::list<FolderNodeInfo>& out, int64_t& total);
  // Sets `failedIds` from a "NoSuchParent" reply. Returns 0, or -1404 for
  // any other reply.
  static int parseTrashNodeRestoreFailedNodeIdsStr(DATA_BUFFER_STRU& in, std::string& failedIds);
  // Reads a trash task's status and appends its conflicting ids. Returns 0.
  static int parseTrashTaskStatus(DATA_BUFFER_STRU& in, std::string& status, std::string& conflictIds);
  // Sets `loginStatus` to "loginStatus" when it is a string. Returns 0.
  static int parseLoginStatus(DATA_BUFFER_STRU& in, std::string& loginStatus);
  // Sets `sendResult` to "sendResult" when it is a string. Returns 0.
  static int parseSendResult(DATA_BUFFER_STRU& in, std::string& sendResult);

 private:
  friend class JsonValue;

  // Reads one entry of a folder listing. Returns 0, or -1000 for a null
  // entry (or one that is not an object), leaving `item` unchanged.
  static int getFolderUnitFromJson(const Json::Value& value, FileItem& item);
  // Reads one member object. Returns 0, or -1000 for a null value.
  static int getMemberUnitFromJson(const Json::Value& value, TeamMemberlist& out);
};
