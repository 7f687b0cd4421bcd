#pragma once
// The client of the cloud-storage server's REST API: one object per caller,
// holding the caller's credential, its own copy of the configuration, one HTTP
// exchange object and the result and duration of its last request. Every
// server call is one member operation; each runs its exchange through
// `request`.
//
// Layout: the frame first (start and stop of the layer, construction, the
// exchange, base URLs, speeds and limits, error state), then one block per
// area of operations. Each area's operations are defined in their own source
// file (RestClientLogin.cpp, RestClientShare.cpp, ...).
//
// Texts placed in a URL path segment or query value go through
// encodeUrlComponent (net/rest/RestText.h); ids are written as plain decimal.
//
// Threads: the owner's thread runs the operations (one at a time); any
// thread may read the error state, the request time and the speeds, set the
// limits and replace the configuration.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ThreadAnnotations.h"
#include "net/VDNetExport.h"
#include "net/rest/Configure.h"
#include "net/rest/HttpRequest.h"
#include "net/rest/RestAccountRecords.h"
#include "net/rest/RequestParam.h"

struct Malloc_Buffer;
// Records of the file, upload and download operations (net/records).
class FileItem;
struct UploadInfo;
struct BatchPreUploadRequest;
struct BatchPreUploadResponse;
struct PartInfo;
struct DownloadFile;
struct PageParam;
struct FILE_DIR_INFO;
struct DownloadTimesInfo;
struct EmailNode;
// Records of the share, link, mail, group, task and teamspace operations.
class ShareNode;
class ShareNodeEx;
class ShareUserInfo;
class SystemUserInfo;
class ShareLinkNode;
struct MyShareNode;
struct EmailInfoNode;
class GroupNode;
struct SysRoleInfoEx;
struct DeclarationInfo;
struct TeamspaceNode;
struct TeamspaceMembership;
struct TeamMemberlist;
enum TeamspaceStatus : int;
enum TeamspaceRoleType : int;
enum TeamspaceMemberType : int;
enum FILE_TYPE : int;
enum File_Permissions : int;
// Records of the favourite, trash, message, user, group and access-control
// operations (net/records).
struct FavorNodeInfo;
struct FavorNodeInfoEx;
struct FileNodeInfo;
struct FolderNodeInfo;
struct ListParam;
struct StorageUserInfo;
struct RegionIdInfo;
class FileVersionItem;
struct MsgNode;
enum MsgStatus : int;
class GroupNode;
struct UserGroupNodeInfo;
struct PermissionRole;
class AccesNode;

// The services of the cloud server: 0 the configured server address, 1 the
// user-management service "uam", 2 the file service "ufm".
enum _SERVICE_TYPE : int { SERVICE_CLOUDAPP = 0, SERVICE_UAM = 1, SERVICE_UFM = 2 };

class VDNET_API RestClient {
 public:
  // ---------------------------------------------------------------------
  // Frame: start and stop of the REST layer, the object, the exchange.
  // ---------------------------------------------------------------------

  // Reference-counted start of the layer: the first call starts VDNet's file
  // log and libcurl's global state. Returns 0, or -1 when that fails (the
  // count is then as before the call).
  static int initialize();
  // Balances one successful initialize; the last one stops libcurl's global
  // state, clears the cache of service base URLs and stops the file log.
  static void deinitialize();

  explicit RestClient(const TOKEN& token);
  RestClient(const TOKEN& token, const Configure& configure);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  // Copies the four fields of the credential.
  void setToken(const TOKEN& token);
  // Copy-assigns the configuration.
  void setConfigure(const Configure& configure) EXCLUDES(lock);

  // Runs one exchange with the service's base URL, the standard header fields
  // ("Date", "Authorization" with the token or, with `useAppCredential`, the
  // application credential, "Content-Type" application/json) over `headers`,
  // and maps the outcome to a result code refined from the reply text.
  // Returns 0, -1005 (HTTP 201) or a failure code.
  int request(const std::map<std::string, std::string>& headers, const std::string& uri, const _SERVICE_TYPE& service,
              HttpRequest& http, RequestParam& param, bool useAppCredential);
  // The same with the "Authorization" and "Content-Type" values given by the
  // caller; its refinements are those of the fault-report path.
  int request(const std::map<std::string, std::string>& headers, const std::string& uri, const _SERVICE_TYPE& service,
              HttpRequest& http, RequestParam& param, std::string authorization, std::string contentType,
              bool useAppCredential);

  // Gives the base URL of a service: the configured server URL for cloudapp;
  // for uam and ufm the address the server names, fetched once per configured
  // server and then cached. Returns 0, -1000 for an unknown service, or the
  // failure code of the fetch.
  int getServerUrl(const _SERVICE_TYPE& service, std::string& out) EXCLUDES(lock);

  // Speeds of the current or last transfer in bytes per second (0 without a handle).
  int64_t getUploadSpeed();
  int64_t getDownloadSpeed();
  // Send and receive limits in bytes per second; 0 or less changes nothing.
  // Returns libcurl's code of the setting, or 0.
  int setUploadSpeedLimit(int64_t bytesPerSecond);
  int setDownloadSpeedLimit(int64_t bytesPerSecond);

  // The result of the last request made with the token.
  int getErrorCode() EXCLUDES(lock);
  // The error text (no operation fills it).
  std::string getErrorMsg() EXCLUDES(lock);
  // Milliseconds the last request took.
  unsigned getRequstTime() EXCLUDES(lock);

  // The application credential sent instead of the token by the requests that
  // ask for it, from the program-wide Config.ini ("RESTCLIENT",
  // "AppCredential"); empty when the setting is missing. Never logged.
  static std::string applicationCredential();
  // The token of the server health check, from the program-wide Config.ini
  // ("RESTCLIENT", "HealthCheckToken"); empty when missing. Never logged.
  static std::string healthCheckToken();

  // ---------------------------------------------------------------------
  // Login and account
  // ---------------------------------------------------------------------

  // Password or verification-code login: POST "/login" with the login body,
  // or, with `byVerifyCode`, POST "/verifyCodeLogin/verifyCodeCheck" with the
  // phone number (`loginName`) and the code (`password`); the five device
  // header values go out as "x-device-*" and "x-client-version". On success
  // `credentialInfo` holds the reply text, the reply fills `info` and
  // "x-network-type" its `networkType`. Returns 0, -1000 for an empty name or
  // password, -1002 when the body cannot be built, or the request's code.
  int login(const std::string& domain, const std::string& loginName, const std::string& password, LoginRespInfo& info,
            bool byVerifyCode, const std::string& deviceSn, const std::string& deviceOs, const std::string& deviceName,
            const std::string& clientVersion, const std::string& deviceType);
  // Reads a saved login reply (no request): `credentialInfo` becomes its
  // UTF-8 text. Returns the reader's result.
  int loginEx(std::wstring reply, LoginRespInfo& info);
  // Domain login with the application credential: POST "/login/pcAutoLogin".
  // On success `credentialInfo` holds the reply text, the reply fills `info`
  // and "x-network-type" its `networkType`. Returns 0, -1002 or the request's code.
  int loginDomain(const std::string& domain, const std::string& userName, LoginRespInfo& info,
                  const std::string& deviceSn, const std::string& deviceOs, const std::string& deviceName,
                  const std::string& clientVersion, const std::string& deviceType);
  // Single sign-on: POST "/ssologin" with the login body; the reply's client
  // cookie fills `info`. Returns 0, -1000, -1002 or the request's code.
  int ssoLogin(const std::string& domain, const std::string& loginName, const std::string& password,
               LoginSSORespInfo& info, const std::string& deviceSn, const std::string& deviceOs,
               const std::string& deviceName, const std::string& clientVersion, const std::string& deviceType);
  // Asks the server to send a login code to a mobile phone. Returns 0, -1002
  // or the request's code.
  int getPhoneMsgInfo(std::wstring mobile, const std::string& deviceSn, const std::string& deviceOs,
                      const std::string& deviceName, const std::string& clientVersion, const std::string& unused);
  // Fetches the address of a QR-code login into `out` (the reply text).
  // Returns 0, -1002 or the request's code.
  int getQrLoginUrl(const std::string& uuid, std::string& out);
  // Asks whether the QR code was scanned. Returns 1 when the reply is
  // "noScan", 0 for any other success, -1002 or the request's code.
  int getQrScanConfirm(const std::string& uuid, const std::string& deviceSn, const std::string& deviceOs,
                       const std::string& deviceName, const std::string& clientVersion, const std::string& unused);
  // Completes a QR-code login: the reply fills `info` and "x-network-type"
  // its `networkType`. Returns 0, -1002 or the request's code.
  int getQrLoginuserInfo(const std::string& uuid, LoginRespInfo& info, const std::string& deviceSn,
                         const std::string& deviceOs, const std::string& deviceName, const std::string& clientVersion,
                         const std::string& unused);
  // Reads the account's optional features. Returns 0 or the request's code.
  int getVipInfo(VipRespInfo& info);
  // Asks the enterprise dictionary whether `accountId` may share (`key`
  // names the entry). Returns 0 when allowed, -1 when not, -1002 or the
  // request's code.
  int AllowShare(const std::string& unused1, const std::string& key, int64_t accountId, const std::string& unused2,
                 const std::string& unused3, const std::string& unused4, const std::string& unused5,
                 const std::string& unused6);
  // Asks the account service about an application user; the reply is not
  // read and `info` is left as it was. Returns 0 or the request's code.
  int GetAppUserInfo(int64_t userId, AppUserInfo& info);
  // Ends the token on the server: DELETE "/token". Returns 0 or the request's code.
  int logout();
  // Issues new tokens for the refresh token this client was built from:
  // PUT "/token"; the reply fills `info`. Returns 0 or the request's code.
  int refreshToken(LoginRespInfo& info);
  // Reads the terminal of the account's last access into `info`. Returns 0
  // or the request's code.
  int getAccessTerminal(LoginRespInfo& info);
  // Checks the server's health with the application credential and the
  // health-check token, on the server address without its API path (this
  // client's configured address is shortened for good). Returns 0 when the
  // server answers with success, or the request's code.
  int checkHealthy();
  // Waits for the server's next event after `syncVersion`; `out` receives the
  // reply read as a decimal number. Returns 0 or the request's code.
  int listen(int syncVersion, int& out);

  // ---------------------------------------------------------------------
  // Shares and directory users
  // ---------------------------------------------------------------------

  // Shares of nodes with users and the directory (LDAP) users. Ids in paths
  // are decimal, the owner first; texts placed in a path or query are
  // percent-encoded. Each returns 0 or a negative code: -1000 for a refused
  // argument (nothing sent), -1002 when the body cannot be built, the
  // request's code, or the reader's code.

  // Creates the cloud account of a directory user (POST uam "/users/ldapuser").
  // Only an HTTP 201 reply is read: `cloudUserId` receives the new id and the
  // reader's result is returned; any other result (0 included) is returned
  // with the id untouched.
  int createLdapUser(const std::string& loginName, int64_t& cloudUserId);
  // Shares a node with the user or group of `user` (PUT "/shareships/<owner>/<node>").
  int setShareRes(const int64_t& ownerId, const int64_t& nodeId, const ShareNodeEx& user);
  // The same with the role name of `user` in the body.
  int setShareResV2(const int64_t& ownerId, const int64_t& nodeId, const ShareNodeEx& user);
  // Takes a user off a node's share, or every user when `user.id` is -1
  // (DELETE "/shareships/<owner>/<node>[?userId=..&type=..]").
  int delShareResOwner(const int64_t& ownerId, const int64_t& nodeId, const ShareNodeEx& user);
  // Takes a user out of a group (DELETE "/groups/<group>/memberships/<user>").
  int exitGroup(const int64_t& groupId, const int64_t& userId);
  // Leaves a node shared with the caller (DELETE "/share/reject/<owner>/<node>").
  int quitShared(const int64_t& nodeId, const int64_t& ownerId);
  // Searches directory users by keyword (POST uam "/users/search"); the
  // users are appended to `users`. -1000 for an empty keyword.
  int listDomainUsers(const std::string& keyword, std::vector<ShareUserInfo>& users, int limit);
  int listDomainUsers(const std::string& keyword, std::vector<SystemUserInfo>& users, int limit);
  // Appends one page (`offset`, `limit`) of the users a node is shared with.
  // `nextOffset` then moves on by `limit`, and back to 0 once it reaches the
  // share count (also after a failure). -1000 for a negative offset or limit.
  int listShareRes(const int64_t& ownerId, const int64_t& nodeId, std::vector<ShareNode>& shares, int64_t& nextOffset,
                   int64_t offset, int limit);
  // Appends a page of the shares the caller received; `total` receives their count.
  int listReceiveShareRes(const std::string& keyword, const PageParam& page, int64_t& total,
                          std::vector<ShareNode>& shares);
  // Appends a page of the nodes the caller shares; `total` receives their count.
  int listDistributeShareRes(const std::string& keyword, const PageParam& page, int64_t& total,
                             std::list<MyShareNode>& nodes);

  // ---------------------------------------------------------------------
  // Share links
  // ---------------------------------------------------------------------

  // Share links of nodes (node id first, owner id second; the path puts the
  // owner first). The forms with a link code name one link of a node and use
  // the second link body and reader. Results as for the share operations.

  // Reads a node's link (GET "/links/<owner>/<node>[?linkCode=..]").
  int getShareLink(const int64_t& nodeId, const int64_t& ownerId, ShareLinkNode& link);
  int getShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& linkCode, ShareLinkNode& link);
  // Creates a link with the default settings (and the given access-code
  // mode). Only an HTTP 201 reply is read into `link` (the reader's result
  // is returned); any other result is returned with `link` untouched.
  int addShareLink(const int64_t& nodeId, const int64_t& ownerId, ShareLinkNode& link);
  int addShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& accessCodeMode,
                   ShareLinkNode& link);
  // Changes a link to `settings`; `link` receives the link as stored.
  int modifyShareLink(const int64_t& nodeId, const int64_t& ownerId, const ShareLinkNodeEx& settings,
                      ShareLinkNode& link);
  int modifyShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& linkCode,
                      const ShareLinkNodeEx& settings, ShareLinkNode& link);
  // Deletes a node's links, or the one named by the code and type.
  int delShareLink(const int64_t& nodeId, const int64_t& ownerId);
  int delShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& linkCode, const std::string& type);
  // Appends the links of a node; `total` receives their count.
  int listShareLinkByFile(const int64_t& nodeId, const int64_t& ownerId, int64_t& total,
                          std::vector<ShareLinkNode>& links);
  // Appends a page of the owner's nodes that have links; `total` receives
  // their count. Returns -4 when there are none.
  int listFilesHadShareLink(const int64_t& ownerId, const PageParam& page, int64_t& total,
                            std::list<MyShareNode>& nodes);
  // Asks the server to mail a link address to the given addresses. -1000 for
  // an empty link address.
  int sendShareLinkByEmail(const int64_t& nodeId, const int64_t& ownerId, const std::string& linkUrl,
                           std::vector<std::string>& emails);
  // Reads the link behind a link (POST "/links/node", no body) into `link`.
  int getFileInfoByShareLink(ShareLinkNode& link, const FileItem& item);
  // Creates a link with the given access text and settings. -1000 for an
  // empty access text.
  int createShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& access,
                      const ShareLinkNodeEx& settings, ShareLinkNode& link);

  // ---------------------------------------------------------------------
  // Server settings and client downloads
  // ---------------------------------------------------------------------

  // Reads one option of the server's system configuration into `config`.
  // Returns the reader's result, -1000 for an option that names nothing
  // (nothing is sent), or the request's code.
  int getServerSysConfig(ServerSysConfig& config, const _OPTION_TYPE& option);
  // Reads the client update on offer. Returns 0, -1002, a -95xx code for a
  // known error name of a 400 or 404 reply, or the request's code.
  int getUpdateInfo(UpdateInfoNew& info);
  // Downloads the client installer from `startOffset` on ("Range"), keeps the
  // running byte count in "size.ini" and then writes the received bytes to
  // `path` (from the start, or after the first `startOffset` bytes already
  // there when the server sent that range). `endOffset` is not used. Returns
  // 0, -9003 when the file cannot be written, or the request's code (the
  // file is then not touched).
  int downloadClient(std::string path, int64_t startOffset, int64_t endOffset);
  // Downloads the enterprise logo into `path` (no file for an empty reply).
  // Returns 0, -9003 or the request's code.
  int downloadLogo(std::string path);
  // Downloads a user's head portrait into `path` (no file for an empty
  // reply). Returns 0, -9003 or the request's code.
  int downloadUserHeadPortrail(const int64_t& userId, std::string path);
  // Reads the feature code named by the two texts into `featureCode`.
  // Returns 0 or the request's code.
  int getFeatureCode(const std::string& first, const std::string& second, std::string& featureCode);
  // Returns the server's mobile-phone login switch (1 on), or the request's code.
  int getPhoneOnOff();

  // ---------------------------------------------------------------------
  // Mail, groups, server tasks, roles, declarations
  // ---------------------------------------------------------------------

  // Results as for the share operations.

  // Reads the mail template of a node for a source (GET "/mailmsgs/<owner>/<node>?source=..").
  int getMailInfo(int64_t ownerId, int64_t nodeId, std::string source, EmailInfoNode& info);
  // Stores the mail template of a node; `info` then holds it as the server stored it.
  int setMailInfo(int64_t ownerId, int64_t nodeId, EmailInfoNode& info);
  // Appends a page of user groups; `total` receives their count.
  int listGroups(const std::string& keyword, const std::string& type, const PageParam& page, int64_t& total,
                 std::vector<GroupNode>& groups);
  // Starts a server-side task on nodes (PUT "/tasks/nodes"). Only an HTTP
  // 201 reply is read: `taskId` receives the task's id and the reader's
  // result is returned; any other result is returned with the id untouched.
  int addRestTask(int64_t srcOwnerId, const std::list<int64_t>& srcNodeIds, int64_t destOwnerId, int64_t destFolderId,
                  const std::string& type, bool autoRename, std::string& taskId);
  // Reads the state of a server task (GET "/tasks/nodes/<id>").
  int queryTaskStatus(const std::string& taskId, std::string& status);
  // The same, also appending the ids of conflicting nodes to `conflictIds`.
  int queryTrashTaskStatus(const std::string& taskId, std::string& status, std::string& conflictIds);
  // Appends the system roles (GET uam "/roles").
  int listSystemRole(std::vector<SysRoleInfoEx>& roles);
  // Reads the usage declaration of a client type. -1000 for an empty type.
  int getDeclaration(const std::string& clientType, DeclarationInfo& info);
  // Signs a declaration; `isSigned` receives the server's answer. -1000 for an empty id.
  int signDeclaration(const std::string& declarationId, bool& isSigned);

  // ---------------------------------------------------------------------
  // Teamspaces
  // ---------------------------------------------------------------------

  // Teamspaces on "ufm". Each returns 0, -1000 for a refused argument
  // (nothing sent), -1002 when the body cannot be built, the request's code
  // (logged), or the reader's code.

  // Appends a page of all teamspaces; `total` receives their count.
  int listAllTeamspaces(std::list<TeamspaceNode>& teamspaces, int64_t& total, const std::string& keyword,
                        int64_t offset, int limit, const std::string& orderField, const std::string& orderDirection);
  // Appends a page of a user's teamspace memberships. -1000 for a negative user id.
  int listTeamspacesByUser(std::list<TeamspaceMembership>& memberships, int64_t& total, int64_t userId, int64_t offset,
                           int limit, const std::string& orderField, const std::string& orderDirection);
  // Creates a teamspace (HTTP 201 or 200); `teamspace` receives it. -1000 for an empty name.
  int createTeamspace(TeamspaceNode& teamspace, const std::string& name, const std::string& description,
                      int64_t spaceQuota, TeamspaceStatus status, int maxVersions, int maxMembers, int regionId);
  // Changes a teamspace; `teamspace` receives it. -1000 for an empty name or a negative id.
  int updateTeamspace(TeamspaceNode& teamspace, int64_t teamspaceId, const std::string& name,
                      const std::string& description, int64_t spaceQuota, TeamspaceStatus status, int maxVersions,
                      int maxMembers, int regionId);
  // Sets a named extended attribute of a teamspace.
  int setTeamspaceExtAttribute(int64_t teamspaceId, const std::string& name, const std::string& value);
  // Reads a named extended attribute of a teamspace into `value`.
  int getTeamspaceExtAttribute(std::string& value, int64_t teamspaceId, const std::string& name);
  // Reads a teamspace.
  int getTeamspace(TeamspaceNode& teamspace, int64_t teamspaceId);
  // Deletes a teamspace.
  int deleteTeamspace(int64_t teamspaceId);

  // ---------------------------------------------------------------------
  // Teamspace members
  // ---------------------------------------------------------------------

  // Teamspace memberships ("ufm"), the enterprise member directory ("uam")
  // and the users a node is shared with ("ufm"). Results as for the
  // teamspace operations.

  // Adds users to a teamspace with a role (HTTP 201 counts as 0). -1000 for a negative id.
  int addTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> userIds, std::string role);
  // Adds one user or group (HTTP 201 or 200); `membership` receives it. -1000 for a negative id.
  int addTeamspaceMember(TeamspaceMembership& membership, int64_t teamspaceId, TeamspaceRoleType teamRole,
                         const std::string& role, int64_t memberId, TeamspaceMemberType memberType);
  // Reads a membership. -1000 for a negative id.
  int getTeamspaceMembership(TeamspaceMembership& membership, int64_t teamspaceId, int64_t membershipId);
  // Changes the role of a membership. -1000 for a negative id.
  int updateTeamspaceMembership(TeamspaceMembership& membership, int64_t teamspaceId, int64_t membershipId,
                                TeamspaceRoleType teamRole, const std::string& role);
  // Appends a page of a teamspace's memberships; `total` receives their count.
  int listTeamspaceMembers(std::list<TeamspaceMembership>& memberships, int64_t& total, int64_t teamspaceId,
                           const std::string& keyword, TeamspaceRoleType teamRole, int64_t offset, int limit,
                           const std::string& orderField, const std::string& orderDirection);
  // Gives members a new role (HTTP 201 counts as 0). -1000 for a negative id.
  int changeTeamspaceMembersRole(int64_t teamspaceId, std::vector<int64_t> memberIds, std::string role);
  // Removes members of a teamspace.
  int deleteTeamspaceMembers(int64_t teamspaceId, std::vector<int64_t> memberIds);
  // Removes one membership.
  int deleteTeamspaceMember(int64_t teamspaceId, int64_t membershipId);
  // Leaves a teamspace.
  int exitTeamspace(int64_t teamspaceId, int64_t membershipId);
  // Appends the users and the departments below a department of the enterprise.
  int listTeamMembers(std::list<std::shared_ptr<TeamMemberlist>>& users,
                      std::list<std::shared_ptr<TeamMemberlist>>& departments, int64_t departmentId, bool onlyUsers,
                      bool onlyDept, bool recursion);
  // Reads the enterprise's name into `enterprise.name`.
  int getEnterpriseName(TeamMemberlist& enterprise);
  // Appends the enterprise members whose name matches.
  int searchUsers(std::string name, std::vector<TeamMemberlist>& members);
  // Takes users off a node's share (DELETE "/deleteSharedUsers/<owner>/<node>?userId=..&type=..").
  int deleteSharedUser(int64_t ownerId, int64_t nodeId, std::vector<int64_t> userIds, std::string type);
  // Takes every user off a node's share (DELETE "share/ShareAPI/deleteSharedUsers/<owner>/<node>",
  // joined to the base address without a "/").
  int deleteSharedMembers(int64_t ownerId, int64_t nodeId);
  // Shares a node with users under a role name (PUT "/addShares/<owner>/<node>").
  int addSharedMembers(int64_t ownerId, int64_t nodeId, std::vector<int64_t> userIds, std::string roleName);

  // ---------------------------------------------------------------------
  // File locks
  // ---------------------------------------------------------------------

  // File locks of shared spaces. Each returns the lock answer of the reply:
  // its integer "code" (1 with a boolean "data" gives 1 for true, 2 for
  // false); when the exchange failed and the reply has no integer "code",
  // the exchange's code instead. -1002 when the body cannot be built.
  // The lock state of a file: GET "/fileLocked/checkStatus/" owner/parent/file.
  int fileLockedStatus(int64_t ownerId, int64_t parentId, int64_t fileId);
  // Asks the holder to unlock: PUT "/fileLocked/applyUnlock/" owner/parent/file.
  int askLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId);
  // Locks a file for the expiry kind: POST "/fileLocked/".
  int Lockedfile(int64_t ownerId, int64_t parentId, int64_t fileId, const std::wstring& fileName, int64_t expireType);
  // The lock state of a file found by name: POST "/fileLocked/checkStatus/name".
  int CheckFileStatus(int64_t ownerId, int64_t parentId, const std::wstring& fileName);
  // Unlocks a file: DELETE "/fileLocked/unlock/" owner/parent/file with a body.
  int unLockedfile(int64_t ownerId, int64_t parentId, int64_t fileId);
  // Edit locks (note: file id first). Each returns the reply's "status", or
  // the exchange's code when it failed, or -1002. `holder` receives the name
  // of the lock's holder.
  int GetEditFileLock(int64_t fileId, int64_t ownerId, std::wstring& holder);
  int SetEditFileLock(int64_t fileId, int64_t ownerId);
  int ReleaseEditFileLock(int64_t fileId, int64_t ownerId);

  // ---------------------------------------------------------------------
  // Fault reports
  // ---------------------------------------------------------------------

  // Sends a fault report: POST "<pathPrefix>/fault/report" on the configured
  // server with a multipart form of the account, the client version, the
  // operating-system kind "pc" and the archive as "files[]" under
  // `fileName`, with the given "Authorization" value. Returns 0, -1000 for
  // a null archive, or the request's code (-1005 for HTTP 201).
  int uploadLogZip(std::string account, std::string clientVersion, std::string fileName, char* data, int64_t size,
                   std::string authorization, std::string pathPrefix);

  // ---------------------------------------------------------------------
  // Favourites, trash, virus files
  // ---------------------------------------------------------------------

  // Favourites of the file service. listFavorFile appends the favourites of
  // `id` and sets `total`; getFavorFileInfo reads one favourite;
  // deleteFavorFile removes one. addFavorFile sends nothing and returns 0.
  // Each returns 0, the reader's code or the request's code.
  int listFavorFile(int64_t id, std::list<FavorNodeInfo>& favorites, int64_t& total);
  int deleteFavorFile(int64_t id);
  int getFavorFileInfo(int64_t id, FavorNodeInfo& favorite);
  int addFavorFile(FavorNodeInfoEx favorite);
  // Appends one page of the owner's trash (files, then folders) and sets
  // `total`. Returns 0, a reader's code or the request's code.
  int listTrashFile(int64_t ownerId, std::list<FileNodeInfo>& files, std::list<FolderNodeInfo>& folders, int64_t& total,
                    ListParam param);
  // Deletes one node from the trash for good. Returns 0 or the request's code.
  int deleteTrashFile(int64_t ownerId, int64_t nodeId);
  // Starts a server task that empties the whole trash; on HTTP 201 `taskId`
  // receives its id. Returns 0, -1002 or the request's code.
  int deleteTrashFileAll(int64_t ownerId, std::string& taskId);
  // Deletes the listed nodes from the trash. Returns 0, -1002 or the request's code.
  int deleteTrashFileBatch(int64_t ownerId, std::vector<int64_t> nodeIds);
  // Restores one node to its folder. Returns 0 or the request's code.
  int restoreTrashFile(int64_t ownerId, int64_t nodeId);
  // Starts a server task that restores the whole trash; on HTTP 201 `taskId`
  // receives its id. Returns 0, -1002 or the request's code.
  int restoreTrashFileAll(int64_t ownerId, std::string& taskId);
  // Restores the listed nodes (renaming on conflicts). On HTTP 404 naming
  // "NoSuchParent" `failedIds` receives the ids the server could not restore.
  // Returns 0, -1002, -1404 or the request's code.
  int restoreTrashFileBatch(int64_t ownerId, std::vector<int64_t> nodeIds, std::string& failedIds);
  // Restores the nodes ("," separated ids) into another folder. Returns 0,
  // -1002 or the request's code.
  int restoreTrashFileBatchToDestFolder(int64_t ownerId, int64_t destFolderId, const std::string& nodeIds);
  // Applies (POST uam "/mails/virusApply") for the recovery of files the
  // server holds as infected. Returns 0, -1002 or the request's code.
  int recoverVirusFile(int64_t ownerId, std::vector<int64_t> nodeIds, std::wstring& fileName, std::wstring& loginName,
                       int64_t userId);

  // ---------------------------------------------------------------------
  // Login status
  // ---------------------------------------------------------------------

  // Asks the account service about the login of `loginName` in `domain`
  // ("empty" is sent for an empty domain) from the described device;
  // `loginStatus` receives the reply's "loginStatus". Returns 0 or the
  // request's code.
  int GetLoginStatus(std::string loginName, std::string domain, std::string deviceSn, std::string deviceType,
                     std::string deviceOs, std::string deviceName, std::string clientVersion, std::string& loginStatus);
  // Asks the account service to move the account to the described device,
  // confirmed through `mobile` in `language`; `sendResult` receives the
  // reply's "sendResult". The second text is not used. Returns 0 or the
  // request's code.
  int SwitchDevices(std::string mobile, std::string unused, std::string deviceSn, std::string deviceType,
                    std::string deviceOs, std::string deviceName, std::string clientVersion, std::string language,
                    std::string& sendResult);

  // ---------------------------------------------------------------------
  // Uploads
  // ---------------------------------------------------------------------

  // Announces a file (PUT "/files/<owner>/"). Returns 0 with `info` filled
  // (new file id and upload address); -1005 when the server already holds
  // the content, with `existing` filled; a -95xx code for a named 400 or 404
  // failure; the writer's code when the body cannot be built; else the
  // request's code.
  int preUpload(const FileItem& file, FileItem& existing, UploadInfo& info, const std::string& encryptKey);
  // Announces several files of one folder (PUT "/files/<owner>/multi").
  // An empty file list sends nothing and returns 0. Returns the reader's
  // result, -1002 or the request's code.
  int batchPreUpload(int64_t ownerId, const BatchPreUploadRequest& request, BatchPreUploadResponse& response);
  // Replaces an expired upload address (PUT ".../<file>/refreshurl"). `newUrl`
  // is cleared first. Returns 0, -1000 for an empty address, -1002 or the
  // request's code.
  int refreshUploadURL(const int64_t& ownerId, const int64_t& fileId, std::string expiredUrl, std::string& newUrl);
  // Sends a whole file's bytes to its upload address (PUT). Returns 0, -1000
  // for an empty address or a null byte pointer, or the request's code (-1403: the
  // address expired).
  int totalUpload(const std::string& uploadUrl, unsigned char* data, unsigned int size);
  // The same pulling `size` bytes through `read`, which receives a record
  // whose data field is `readContext`; `progress` (may be null) stops the
  // transfer with a non-zero result (-2042). -1000 for a null read function or context.
  int totalUpload(const std::string& uploadUrl, int64_t size, RequestReadFunction read, void* readContext,
                  RequestProgressFunction progress, void* progressData);
  // Sends one numbered part (PUT "<address>?partId=<n>"); results as totalUpload.
  int partUpload(const std::string& uploadUrl, int partId, unsigned char* data, unsigned int size);
  int partUpload(const std::string& uploadUrl, int partId, int64_t size, RequestReadFunction read, void* readContext,
                 RequestProgressFunction progress, void* progressData);
  // Commits the listed parts in order (PUT "<address>?commit"). Returns 0,
  // -1000, -1002, a -95xx code for a named 400 or 404 failure, or the
  // request's code.
  int partUploadComplete(const std::string& uploadUrl, const std::list<int>& parts);
  // Abandons an upload in parts (DELETE the address). Returns the request's code.
  int partUploadCancel(const std::string& uploadUrl);
  // Appends the parts the server holds of an upload (GET the address).
  // Returns 0, -1000 for an empty address, or the request's code.
  int getUploadPart(const std::string& uploadUrl, std::vector<PartInfo>& parts);
  // Both keep a file's current content as a version (PUT ".../versions");
  // note the reversed order of the ids. Return the request's code.
  int createVersion(const int64_t& ownerId, const int64_t& fileId);
  int setFileVersion(const int64_t& fileId, const int64_t& ownerId);

  // ---------------------------------------------------------------------
  // Downloads
  // ---------------------------------------------------------------------

  // Reads a file's download address ("/files/<owner>/<file>/url"). Returns 0
  // or the request's code.
  int getDownloadUrl(const int64_t& ownerId, const int64_t& fileId, std::string& url);
  // The same with "?convertPdf=true|false"; also reads the size delivered.
  int getNewDownloadUrl(const int64_t& ownerId, const int64_t& fileId, DownloadFile& file, bool convertPdf);
  // Reads `count` bytes from `offset` of a download address into `data`
  // ("Range"); on 0 `count` is the number received (never more than asked).
  // Returns 0 or the request's code.
  int downloadFile(const std::string& url, unsigned char* data, int64_t& count, int64_t offset);
  // The same handing each chunk to `write`, which receives a record whose
  // data field is `writeContext` and returns the chunk's length (anything
  // else ends with -2023); `progress` may stop it (-2042). -1000 for an
  // empty address, a zero count, a null write function or a null context.
  int downloadFile(const std::string& url, int64_t offset, int64_t count, RequestWriteFunction write,
                   void* writeContext, RequestProgressFunction progress, void* progressData);
  // Reads the size of an object's PDF rendering into `file`'s size. Returns 0
  // or the request's code.
  int GetDownloadPdfSize(int64_t groupId, const std::wstring& objectId, DownloadFile& file);

  // ---------------------------------------------------------------------
  // Files and folders
  // ---------------------------------------------------------------------

  // Node operations on "/files/" (FILE_TYPE 1) or "/folders/" (0) paths;
  // any other FILE_TYPE gives -1000 before anything is sent. Output records
  // are filled only on success; list entries belong to the caller.
  // Deletes a node. Returns 0 or the request's code.
  int removeFile(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type);
  // Renames a node; the reply must name the same node (else -1000).
  // Returns the reader's result, -1000, -1002, a -95xx code or the request's code.
  int renameFile(const int64_t& ownerId, const int64_t& nodeId, const std::string& newName, FILE_TYPE type,
                 FileItem& item);
  // Moves a node to another folder of the same owner; the reply must name the
  // same node (else -1000).
  int moveFile(const int64_t& ownerId, const int64_t& nodeId, const int64_t& destParent, bool autoRename,
               FILE_TYPE type, FileItem& item);
  // Copies a node; `item` receives the copy.
  int copyFile(const int64_t& ownerId, const int64_t& nodeId, const int64_t& destOwnerId, const int64_t& destParent,
               bool autoRename, FILE_TYPE type, FileItem& item);
  // 0 when the node exists, -1404 when not (or being deleted).
  int checkFileExist(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type);
  // Creates a folder (POST "/folders/<owner>/"); on HTTP 201 `item` receives
  // it. Times are FILETIME values; kind 1 computer, 2 disk. Returns 0, -1000
  // for an empty name, -1002, a -95xx code or the request's code.
  int createFolder(const int64_t& ownerId, const int64_t& parentId, const std::string& name,
                   const int64_t& contentCreatedAt, const int64_t& contentModifiedAt, const int& kind, bool autoMerge,
                   FileItem& item);
  // Read a node's record.
  int getFileInfo(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type, FileItem& item);
  int getFileInfoEx(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type, FileItem& item);
  // Appends the ids and names of the path's nodes, from the top down to the
  // node. A node id of 0 returns 0 at once.
  int getFilePath(const int64_t& ownerId, const int64_t& nodeId, std::vector<int64_t>& ids,
                  std::vector<std::string>& names);
  // Reads a user's permissions on a node.
  int getFilePermissions(const int64_t& ownerId, const int64_t& nodeId, const int64_t& userId,
                         File_Permissions& permissions);
  // Appends the children of a folder that have the name.
  int getFileInfoByParentAndName(const int64_t& ownerId, const int64_t& parentId, const std::string& name,
                                 std::list<FileItem*>& items);
  // 0 when a child of that name exists, -1404 when the reply is 25 bytes or less.
  int checkExistByParentAndName(const int64_t& ownerId, const int64_t& parentId, const std::string& name);
  // Appends one page of the entries of a zip file below its entry `parentId`.
  int getZipFileInnerInfo(int64_t fileId, int64_t ownerId, std::string parentId, int pageSize, int offset,
                          std::list<FILE_DIR_INFO>& entries);
  // Extracts entries of a zip file (all when `ids` is empty) into a folder.
  int unZipFile(int64_t fileId, int64_t ownerId, int64_t parentId, std::string password, std::string ids);
  // Reads a user's download counter (service uam).
  int getDownloadNumber(int64_t accountId, int64_t userId, DownloadTimesInfo& info);
  // Appends one page of a folder's children; `total` receives the count.
  int listPage(const int64_t& ownerId, const int64_t& folderId, const PageParam& page, int64_t& total,
               std::list<FileItem*>& items);
  // Appends the nodes whose name holds `name`; with `withPath` `paths`
  // receives the folder path of each.
  int search(const int64_t& ownerId, const std::string& name, const PageParam& page, int64_t& total,
             std::list<FileItem*>& items, bool withPath, std::map<int64_t, std::wstring>& paths);

  // ---------------------------------------------------------------------
  // Sync status and metadata
  // ---------------------------------------------------------------------

  // Marks a node as synchronised or not ("/folders/" for FILE_TYPE 0, else
  // "/files/"). Returns 0, -1002 or the request's code.
  int setSyncStatus(const int64_t& ownerId, const int64_t& nodeId, FILE_TYPE type, bool synced);
  // Download the owner's metadata (changes since a sync version, or all below
  // a folder) into "SyncData\syncdata.db" of the configuration folder. On a
  // failure the node limit and count texts receive the reply's
  // "x-user-node-limit" and "x-user-node-current". Return 0, -9000 when the
  // file cannot be opened or another download holds it, or the request's code.
  int getSyncMetadata(const int64_t& ownerId, int64_t syncVersion, std::string& nodeLimit, std::string& nodeCurrent);
  int getAllMetadata(const int64_t& ownerId, const int64_t& folderId, std::string& nodeLimit, std::string& nodeCurrent);
  // Asks the server to send a mail about a share or link (POST uam "/mails").
  // Returns 0, -1002 or the request's code.
  int sendEmail(const EmailNode& mail);

  // ---------------------------------------------------------------------
  // Users, regions, versions, messages, online edit
  // ---------------------------------------------------------------------

  // Read the storage record of a user from the account service (uam) or the
  // file service (ufm). Return 0, the reader's code or the request's code.
  int GetCurUserInfo(int64_t userId, StorageUserInfo& info);
  int getUserInfo(int64_t userId, StorageUserInfo& info);
  // Appends the server's storage regions. Returns 0, the reader's code or
  // the request's code.
  int listRegionIdInfo(std::vector<RegionIdInfo>& regions);
  // Appends one page of a file's versions; `nextOffset` becomes the offset
  // of the next page, or 0 when there is none (also after a failure).
  // Returns 0, the reader's code or the request's code.
  int listFileVersion(int64_t ownerId, int64_t fileId, const PageParam& page, int64_t& nextOffset,
                      std::vector<FileVersionItem>& versions);
  // Appends up to 100 messages from `startId` on (ufm). Returns 0, -1002,
  // the reader's code or the request's code.
  int getMsg(int64_t startId, std::list<MsgNode>& messages, MsgStatus status);
  // Appends up to 100 messages from `offset` on (uam with `onUam`, else
  // ufm) and sets `totalCount`. Returns 0, -1002, the reader's code, a -95xx
  // code for a named 400 or 404 failure, or the request's code.
  int getMsg(int64_t offset, std::list<MsgNode>& messages, int64_t& totalCount, bool onUam, MsgStatus status);
  // Appends up to 100 system announcements from `offset` on and sets
  // `totalCount`. Returns 0, -1002, the reader's code or the request's code.
  int getSysMsg(int64_t offset, std::list<MsgNode>& announcements, int64_t& totalCount);
  // Marks a message read or unread (uam with `onUam`, else ufm). Returns 0,
  // -1002 or the request's code.
  int updateMsg(int64_t msgId, bool onUam, MsgStatus status);
  // Deletes a message. Returns 0 or the request's code.
  int deleteMsg(int64_t msgId);
  // Reads the address of the server's websocket message channel into `url`
  // (unchanged when the reply has none). Returns 0 or the request's code.
  int getMsgListener(std::string& url);
  // Fetches `url` (a whole address, or a path of the configured server) and
  // writes the reply body to the file `localPath`. Returns 0, -9003 when the
  // file cannot be written, or the request's code (no file is written).
  int downloadByUrl(const std::string& url, std::string localPath);
  // Reads the address of a file's thumbnail of the given size into `url`
  // (unchanged when the reply has none). Returns 0 or the request's code.
  int getThumbUrl(int64_t ownerId, int64_t fileId, int height, int width, std::string& url);
  // Reads the address of a file's online preview (mode 0) or edit (any
  // other mode) into `uri`. Returns 0 or the request's code.
  int getOnLineEditUri(int mode, int64_t fileId, int64_t ownerId, std::wstring& uri);
  // Reads the online-edit settings: `canEdit`, and when it is true the
  // extension lists and the size limit in bytes (-1 for none, bounded to
  // the int range). Returns 0 or the request's code.
  int getOnlineEditEnable(std::wstring& previewTypes, std::wstring& preeditTypes, int& maxSize, bool& canEdit);

  // ---------------------------------------------------------------------
  // Groups and roles
  // ---------------------------------------------------------------------

  // Group operations of the file service. Each returns 0, -1002 when its
  // body cannot be built, the reader's code or the request's code.
  // Appends one page of the user's group memberships and sets `totalCount`.
  int getGroupListUser(const int64_t& ownerId, const PageParam& page, const std::string& keyword,
                       const std::string& type, const std::string& listRole, int64_t& totalCount,
                       std::vector<UserGroupNodeInfo>& memberships);
  // Creates a group; only HTTP 201 fills `group` (an HTTP 200 returns 0
  // and leaves it untouched).
  int createGroup(const std::string& name, const std::string& description, const std::string& type,
                  const std::string& status, GroupNode& group);
  // Changes a group (empty type and status are not sent).
  int updateGroup(const int64_t& groupId, const std::string& name, const std::string& description,
                  const std::string& type, const std::string& status, GroupNode& group);
  int deleteGroup(const int64_t& groupId);
  int getGroup(const int64_t& groupId, GroupNode& group);
  // Adds a member; only HTTP 201 fills `membership`, as for createGroup.
  int addGroupMember(const int64_t& groupId, const std::string& userType, const int64_t& userId,
                     const std::string& groupRole, UserGroupNodeInfo& membership);
  int deleteGroupMember(const int64_t& groupId, const int64_t& memberId);
  // Changes a member's role in the group.
  int updateGroupUserInfo(const int64_t& groupId, const int64_t& memberId, const std::string& groupRole,
                          UserGroupNodeInfo& membership);
  // Appends one page of a group's members and sets `totalCount`.
  int getGroupListMemberInfo(const int64_t& groupId, const std::string& keyword, const std::string& groupRole,
                             const PageParam& page, int64_t& totalCount, std::vector<UserGroupNodeInfo>& memberships);
  // Appends the server's system roles with their permissions.
  int getSystemRoleList(std::vector<PermissionRole>& roles);

  // ---------------------------------------------------------------------
  // Access control
  // ---------------------------------------------------------------------

  // Access-control entries of a node (file service). Each returns 0, -1002
  // when its body cannot be built, the reader's code or the request's code
  // (-1005 for HTTP 201, with the output untouched).
  // Gives a user or group a role on a node; `entry` receives the new entry.
  int addNodeAccesControl(const int64_t& ownerId, const int64_t& userId, const int64_t& nodeId,
                          const std::string& userType, const std::string& role, AccesNode& entry);
  // Changes the role of an entry.
  int updateNodeAccesControl(const int64_t& ownerId, const int64_t& aclId, const std::string& role, AccesNode& entry);
  int deleteNodeAccesControl(const int64_t& ownerId, const int64_t& aclId);
  // Appends one page of a node's entries and sets `totalCount`.
  int listNodeAccesControl(const int64_t& ownerId, const int64_t& nodeId, const int& offset, const int& limit,
                           int64_t& totalCount, std::vector<AccesNode>& entries);
  // Reads the permissions `userId` has on a node into `permissions`.
  int getNodeAccesControl(const int64_t& ownerId, const int64_t& nodeId, const int64_t& userId, AccesNode& permissions);

 private:
  friend class RestClientTestPeer;

  // Maps the server's error name in a failed reply to a -95xx code: with
  // status -1400 from the invalid-argument table, with -1404 from the
  // missing-object table. Returns 0 and stores the code when found, else -1.
  int errorCodeDispatch(int& code, int status, const Malloc_Buffer& reply) const;
  // Refines an HTTP 412 reply by the reason named in its text; -1412 when none.
  int getHttpPerconditionErrorCode(const std::string& body) const;

  // Which reply-text refinements an exchange applies.
  enum RefineRules { REFINE_STANDARD, REFINE_FAULT_REPORT };
  // The common course of both request overloads.
  int exchange(const std::map<std::string, std::string>& headers, const std::string& uri, const _SERVICE_TYPE& service,
               HttpRequest& http, RequestParam& param, const std::string& authorization, const std::string& contentType,
               bool useAppCredential, RefineRules rules) EXCLUDES(lock);

  static const std::map<std::string, int> badRequestCodes_;
  static const std::map<std::string, int> notFoundCodes_;

  // A copy of the configuration, taken under the lock, for one exchange.
  Configure currentConfigure() EXCLUDES(lock);

  TOKEN credential;  // the owner's thread's alone
  locking::Mutex lock;
  Configure configure GUARDED_BY(lock);
  HttpRequest httpRequest;
  int lastError GUARDED_BY(lock);
  std::string errorMsg GUARDED_BY(lock);
  uint32_t requestTime GUARDED_BY(lock);
};
