#pragma once
// The share manager's implementation: every operation borrows a REST client
// from the context's network manager, acts as the context's cloud user, logs
// a failure and returns the REST layer's code unchanged. No state but the
// context and its managers; no lock.
#include <string>

#include "common/resources/ShareResMgr.h"

class ConfigureMgr;
class NetworkMgr;
class RestClient;
class UserInfoMgr;

class ShareResMgrImpl : public ShareResMgr {
 public:
  // `configure`, `userInfo` and `network` are the configuration, the
  // user-information and the network manager of `context` (not owned; they
  // outlive this manager; any may be null: the link address then has no
  // server, the context's id is the owner, or every request fails with
  // RC_NO_MEMORY).
  ShareResMgrImpl(UserContext* context, ConfigureMgr* configure, UserInfoMgr* userInfo, NetworkMgr* network);
  ~ShareResMgrImpl() override;

  int listReceiveShareRes(const std::string& keyword, std::vector<ShareNode>& shares, const PageParam& page,
                          int64_t& total) override;
  int setShare(int64_t nodeId, std::vector<ShareNodeEx>& shares, int nodeType, std::wstring nodeName,
               const std::string& message) override;
  int setShare(int64_t nodeId, std::vector<ShareNodeEx>& shares, const std::string& localPath,
               const std::string& message) override;
  int listShareMember(int64_t nodeId, std::vector<ShareNode>& members) override;
  int delShareMember(int64_t nodeId, const ShareNodeEx& member) override;
  int deleteSharedUser(int64_t ownerId, int64_t nodeId, std::vector<int64_t> userIds, std::string type) override;
  int cancelShare(int64_t nodeId) override;
  int exitShare(int64_t ownerId, int64_t nodeId, const std::string& type, int64_t memberId) override;
  int exitGroup(int64_t groupId, int64_t userId) override;
  int listDomainUsers(const std::string& keyword, std::vector<SystemUserInfo>& users, int limit) override;
  int listDomainUsers(const std::string& keyword, std::vector<ShareUserInfo>& users, int limit) override;
  int getShareLink(int64_t nodeId, const std::string& linkCode, ShareLinkNode& link) override;
  int getShareLink(int64_t nodeId, ShareLinkNode& link) override;
  int addShareLink(int64_t nodeId, const std::string& accessCodeMode, ShareLinkNode& link) override;
  int listShareLinkByFile(int64_t nodeId, int64_t& total, std::vector<ShareLinkNode>& links) override;
  bool existShareLink(int64_t nodeId) override;
  bool existShareLinkByFile(int64_t nodeId) override;
  int modifyShareLink(int64_t nodeId, const std::string& linkCode, const ShareLinkNodeEx& change,
                      ShareLinkNode& link) override;
  int modifyShareLink(int64_t nodeId, const ShareLinkNodeEx& change, ShareLinkNode& link) override;
  int delShareLink(int64_t nodeId, const std::string& linkCode, const std::string& type) override;
  int delShareLink(int64_t nodeId) override;
  int getServerConfig(ServerSysConfig& config) override;
  int sendEmail(const EmailNode& mail) override;
  int listMyShareRes(const std::string& keyword, std::list<MyShareNode>& items, const PageParam& page,
                     int64_t& total) override;
  int listMyLinkRes(const std::string& keyword, std::list<MyShareNode>& items, const PageParam& page,
                    int64_t& total) override;
  void setShareV2(int64_t nodeId, std::vector<ShareNodeEx>& shares, int nodeType, std::wstring nodeName,
                  const std::string& message, int& result) override;
  int setSync(const FileObjectId& object, bool sync) override;
  int search(const std::string& name, std::list<FILE_DIR_INFO>& items, const PageParam& page, int64_t& total,
             bool withPath, std::map<int64_t, std::wstring>& paths) override;
  int getFilePath(const int64_t& nodeId, std::wstring& path) override;
  int getFilePathNodes(const int64_t& nodeId, std::list<FilePathNode>& nodes) override;
  int checkFileExist(const int64_t& nodeId) override;
  int getMailInfo(int64_t nodeId, std::string source, EmailInfoNode& info) override;
  int setMailInfo(int64_t nodeId, EmailInfoNode& info) override;
  int listGroups(const std::string& keyword, const std::string& type, const PageParam& page, int64_t& total,
                 std::vector<GroupNode>& groups) override;
  int getGroupListUser(const int64_t& userId, const PageParam& page, const std::string& keyword,
                       const std::string& type, const std::string& listRole, int64_t& total,
                       std::vector<UserGroupNodeInfo>& memberships) override;

  // The body of slot 26: shares with each member (with its role name) and
  // mails users and the members of groups. Returns 0 or the first failure.
  int setShareV2Wrapprt(int64_t nodeId, std::vector<ShareNodeEx>& shares, int nodeType, std::wstring nodeName,
                        const std::string& message);

  // The address of a link: the context's storage server address cut before
  // its first "/api", then "/p/" and the link's code.
  std::string linkAddress(const std::string& linkCode);
  // The same rule on a given server address (UTF-8). Exported for the tests.
  VDCOMMON_API static std::string linkAddressOf(const std::string& serverUrl, const std::string& linkCode);

 private:
  // The context's cloud user id, the owner of the user's nodes.
  int64_t owner();
  // The user's display name as UTF-8.
  std::string senderName();

  UserContext* context_;
  ConfigureMgr* const configure_;
  UserInfoMgr* const userInfo_;
  NetworkMgr* const network_;
};
