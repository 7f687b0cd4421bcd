#pragma once
// Writers of the JSON request bodies sent to the cloud server. Each writer
// builds one document, writes it in jsoncpp's styled layout (three-blank
// indent, members in byte order of their keys, raw UTF-8, a final newline)
// and hands the text to out with stringToDataBuffer, so the body's size
// counts the terminating zero. Every writer returns 0, or -9201 when the
// buffer for the text cannot be allocated (out then holds no data). Times
// held as FILETIME are sent as milliseconds since 1970, 0 when negative.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "net/VDNetExport.h"
#include "net/records/DataBuffer.h"
#include "net/records/Records.h"
#include "net/records/RecordsTeam.h"

struct LoginReqInfo;
struct ShareLinkNodeEx;

class VDNET_API JsonGeneration {
 public:
  JsonGeneration() = delete;

  // ---- logins, accounts, users and devices ----

  // {"domain" (only when not empty), "loginName", "password"}.
  static int genLoginInfo(const LoginReqInfo& info, DATA_BUFFER_STRU& out);
  // {"accountId", "key"}.
  static int genAllowShareInfo(const AllowShareReqInfo& info, DATA_BUFFER_STRU& out);
  // {"loginName"}.
  static int genLoginName(const std::string& loginName, DATA_BUFFER_STRU& out);
  // {"keyword" trimmed, "limit", "offset" 0, "type" "auto"}.
  static int genListDomainUserParam(const std::string& keyword, int limit, DATA_BUFFER_STRU& out);
  // {"domain" (also when empty), "loginName"}.
  static int genLoginStatus(std::string loginName, std::string domain, DATA_BUFFER_STRU& out);
  // {"language", "mobile"}.
  static int genSwitchDevices(std::string mobile, std::string language, DATA_BUFFER_STRU& out);

  // ---- files, folders, uploads, searches, server tasks and locks ----

  // {"name"}.
  static int genNewName(const std::string& name, DATA_BUFFER_STRU& out);
  // {"autoRename", "destOwnerId", "destParent"}.
  static int genDestFolder(const int64_t& destParent, const int64_t& destOwnerId, bool autoRename,
                           DATA_BUFFER_STRU& out);
  // {"autoMerge", "contentCreatedAt", "contentModifiedAt", "extraType"
  // ("computer" for kind 1, "disk" for kind 2, absent otherwise), "name",
  // "parent", "rootFolderId" (the parent again)}.
  static int genNewFolder(const std::string& name, const int64_t& parent, const int64_t& contentCreatedAt,
                          const int64_t& contentModifiedAt, const int& kind, bool autoMerge, DATA_BUFFER_STRU& out);
  // The pre-upload of one file: "sha1" for algorithm 0, "md5" and
  // "blockMD5" for algorithm 1, neither for any other.
  static int genUploadReq(const FileItem& file, const std::string& encryptKey, DATA_BUFFER_STRU& out);
  // {"uploadUrl"}.
  static int genUploadUrl(const std::string& uploadUrl, DATA_BUFFER_STRU& out);
  // {"parts": [{"partId"}, ...]}.
  static int genPartList(const std::list<int>& parts, DATA_BUFFER_STRU& out);
  // {"limit", "offset", "order" (when not empty), "withExtraType" "true"}.
  static int genListFolder(const PageParam& page, DATA_BUFFER_STRU& out);
  // {"limit", "name" trimmed, "offset", "order" and "thumbnail" (when not
  // empty), "withPath" true (only when asked)}.
  static int genSearch(const PageParam& page, const std::string& name, bool withPath, DATA_BUFFER_STRU& out);
  // A server task: {"autoRename", "destFolderId", "destOwnerId",
  // "srcNodeList": [{"srcNodeId"}, ...], "srcOwnerId", "type"}.
  static int genTaskInfo(int64_t srcOwnerId, const std::list<int64_t>& srcNodeIds, int64_t destOwnerId,
                         int64_t destFolderId, const std::string& type, bool autoRename, DATA_BUFFER_STRU& out);
  // The batch pre-upload request.
  static int genBatchPreUploadReq(const BatchPreUploadRequest& request, DATA_BUFFER_STRU& out);
  // {"did" 0, "encryptStatus" 1/0, "fileId", "objectId" and "token" (when
  // not empty)}.
  static int genSetGWLockStatus(int64_t fileId, const std::string& token, const std::string& objectId, bool encrypted,
                                DATA_BUFFER_STRU& out);
  // {"did" 0, "fileId", "parentId"}.
  static int genGetGWLockStatus(int64_t fileId, int64_t parentId, DATA_BUFFER_STRU& out);
  // {"source"}.
  static int genLockFileStatus(DATA_BUFFER_STRU& out, int source);

  // ---- shares, share links and e-mail ----

  // An array with one object of sixteen keys per ShareNode.
  static int genShareNodeList(const std::vector<ShareNode>& nodes, DATA_BUFFER_STRU& out);
  // {"sharedUser": {"id", "type"}}.
  static int genInviteShares(const ShareNodeEx& user, DATA_BUFFER_STRU& out);
  // {"roleName", "sharedUser": {"id", "type"}}.
  static int genInviteSharesV2(const ShareNodeEx& user, DATA_BUFFER_STRU& out);
  // {"effectiveAt" and "expireAt" (each only when not -1),
  // "plainAccessCode"}.
  static int genShareLinkNode(const ShareLinkNode& link, DATA_BUFFER_STRU& out);
  // {"accessCodeMode", "downLoadTimes", "effectiveAt", "expireAt" (0 for
  // -1), "identities": [{"identity"}, ...], "plainAccessCode", "role"}.
  static int genShareLinkNodeV2(const ShareLinkNode& link, DATA_BUFFER_STRU& out);
  // An array holding one object with the user's fields.
  static int genShareUserInfo(const ShareUserInfo& user, DATA_BUFFER_STRU& out);
  // {"keyword" trimmed, "limit", "offset", "order" [], "thumbnail"}.
  static int genListShareParam(const std::string& keyword, const PageParam& page, DATA_BUFFER_STRU& out);
  // {"emails" (each address followed by ";"), "linkUrl"}.
  static int genSendShareLinkByEmailParam(const std::string& linkUrl, std::vector<std::string>& emails,
                                          DATA_BUFFER_STRU& out);
  // {"access", "effectiveAt", "expireAt" (0 for -1), "plainAccessCode"}.
  static int genCreateShareLink(const std::string& access, const ShareLinkNodeEx& link, DATA_BUFFER_STRU& out);
  // {"mailTo": [{"email"}], "params": [{"name", "value"}, ...], "type"}.
  static int genEmailNode(const EmailNode& mail, DATA_BUFFER_STRU& out);
  // {"limit", "offset", "order" [], "ownedBy", "thumbnail"}.
  static int genListFilesHadShareLink(int64_t ownedBy, const PageParam& page, DATA_BUFFER_STRU& out);
  // {"message", "source", "subject"}.
  static int genSetEmailInfo(const EmailInfoNode& info, DATA_BUFFER_STRU& out);
  // {"roleName", "sharedUserIds" (ids joined with ",")}.
  static int genAddUsers(std::vector<int64_t> userIds, DATA_BUFFER_STRU& out, std::string roleName);
  // {"type", "userId" (ids joined with ",")}.
  static int genDeleteSharedUsers(std::vector<int64_t> userIds, DATA_BUFFER_STRU& out, std::string type);

  // ---- messages, groups and access control ----

  // {"limit" 100, "startId", "status" ("all", "unread", "read" or "")}.
  static int genMsgStartId(int64_t startId, MsgStatus status, DATA_BUFFER_STRU& out);
  // {"limit" 100, "offset", "status" ("all", "unread", "read" or "")}.
  static int genMsgOffset(int64_t offset, MsgStatus status, DATA_BUFFER_STRU& out);
  // {"limit" 100, "offset"}.
  static int genSysMsgOffset(int64_t offset, DATA_BUFFER_STRU& out);
  // {"status" ("unread", "read" or "")}.
  static int genMsgStatus(MsgStatus status, DATA_BUFFER_STRU& out);
  // {"keyword" trimmed, "limit", "offset", "order", "type"}.
  static int genListGroups(const std::string& keyword, const std::string& type, const PageParam& page,
                           DATA_BUFFER_STRU& out);
  // {"keyword" unchanged, "limit", "listRole", "offset", "order", "type"}.
  static int genGroupParam(const PageParam& page, DATA_BUFFER_STRU& out, const std::string& keyword,
                           const std::string& type, const std::string& listRole);
  // {"groupRole", "keyword" unchanged, "limit", "offset",
  // "order": [{"direction", "filed"}, ...]}.
  static int genGroupListMemberInfoParam(const PageParam& page, DATA_BUFFER_STRU& out, const std::string& keyword,
                                         const std::string& groupRole);
  // {"description", "name", "status" and "type" (when not empty)}.
  static int genGroupInfo(const std::string& name, const std::string& description, const std::string& status,
                          const std::string& type, DATA_BUFFER_STRU& out);
  // {"groupRole", "member": {"userId", "userType"}}.
  static int genGroupMember(const std::string& userType, const int64_t& userId, const std::string& groupRole,
                            DATA_BUFFER_STRU& out);
  // {"groupRole"}.
  static int genGroupMemberInfo(const std::string& groupRole, DATA_BUFFER_STRU& out);
  // {"resource": [{"nodeId", "ownerId"}], "role", "user": [{"id", "type"}]}.
  static int genAddAccessNode(const int64_t& ownerId, const int64_t& userId, const int64_t& nodeId,
                              const std::string& userType, const std::string& role, DATA_BUFFER_STRU& out);
  // {"role"}.
  static int genUpdateAccessNode(const std::string& role, DATA_BUFFER_STRU& out);
  // {"limit", "nodeId", "offset"}.
  static int genListAccessNode(const int64_t& nodeId, const int& offset, const int& limit, DATA_BUFFER_STRU& out);

  // ---- teamspaces and trash ----

  // {"keyword" (when not empty), "limit", "offset",
  // "order": [{"direction", "field"}]}.
  static int genListTeamspacesParam(const std::string& keyword, int limit, int64_t offset, const std::string& field,
                                    const std::string& direction, DATA_BUFFER_STRU& out);
  // {"limit", "offset", "order": [{"direction", "field"}], "userId"}.
  static int genListTeamspaceByUserParam(int64_t userId, int limit, int64_t offset, const std::string& field,
                                         const std::string& direction, DATA_BUFFER_STRU& out);
  // {"description" (when not empty), "maxMembers", "maxVersions", "name",
  // "regionId" (when 0 or greater), "spaceQuota", "status"}.
  static int genCreateOrUpdateTeamspaceParam(const std::string& name, const std::string& description,
                                             int64_t spaceQuota, TeamspaceStatus status, int maxVersions,
                                             int maxMembers, int regionId, DATA_BUFFER_STRU& out);
  // {"name", "value"}.
  static int genSetTeamspaceExtAttributeParam(const std::string& name, const std::string& value, DATA_BUFFER_STRU& out);
  // {"member": {"id", "type"}, "role", "teamRole"}.
  static int genAddTeamspaceMemberParam(TeamspaceRoleType teamRole, const std::string& role, int64_t memberId,
                                        TeamspaceMemberType memberType, DATA_BUFFER_STRU& out);
  // {"role", "userIds": [ids]}.
  static int genAddTeamspaceMembers(const std::string& role, std::vector<int64_t> userIds, DATA_BUFFER_STRU& out);
  // {"memberIds": [ids], "role"}.
  static int genChangeTeamspaceMembersRole(const std::string& role, std::vector<int64_t> memberIds,
                                           DATA_BUFFER_STRU& out);
  // {"memberIds": [ids]}.
  static int genDeleteTeamspaceMembers(std::vector<int64_t> memberIds, DATA_BUFFER_STRU& out);
  // {"role", "teamRole"}.
  static int genUpdateTeamspaceMemberParam(TeamspaceRoleType teamRole, const std::string& role, DATA_BUFFER_STRU& out);
  // {"keyword" (when not empty), "limit", "method" "dept", "offset",
  // "order": [{"direction", "field"}], "teamRole"}.
  static int genListTeamspacesMembersParam(const std::string& keyword, TeamspaceRoleType teamRole, int limit,
                                           int64_t offset, const std::string& field, const std::string& direction,
                                           DATA_BUFFER_STRU& out);
  // {"method" "dept"}.
  static int genListSharedepat(DATA_BUFFER_STRU& out);
  // {"limit", "offset", "order": [{"direction", "field"}]}.
  static int genListTrashFileParam(int limit, int64_t offset, const std::string& field, const std::string& direction,
                                   DATA_BUFFER_STRU& out);
  // {"autoRename" true (only when asked), "nodeIds" (ids joined with ",")}.
  static int genTrashFileBatch(std::vector<int64_t> nodeIds, DATA_BUFFER_STRU& out, bool autoRename);
  // {"autoRename" true, "destFolderId", "nodeIds"}.
  static int genTrashFileBatchToDestFolder(const std::string& nodeIds, const int64_t& destFolderId,
                                           DATA_BUFFER_STRU& out);
  // {"srcOwnerId" (a string), "type"}.
  static int genTrashFileTask(const std::string& srcOwnerId, const std::string& type, DATA_BUFFER_STRU& out);
};
