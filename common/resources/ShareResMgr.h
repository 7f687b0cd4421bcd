#pragma once
// The share manager of a user context: shares received and given, their
// members, share links, invitations with their e-mails, the user and group
// directories, mail templates, the sync mark of a top-level item, the name
// search and the cloud path of a node. One manager per context, created by
// UserContext::getShareResMgr and deleted by the context.
//
// Other modules call it through its virtual slots only: the order of the
// declarations below never changes and new operations go at the end.
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/VDCommonExport.h"
#include "common/context/FileObjectId.h"
#include "net/records/JsonParser.h"
#include "net/records/Records.h"
#include "net/records/RecordsTeam.h"
#include "net/rest/Configure.h"

class UserContext;

// One step of a cloud path: the node's id and name.
struct FilePathNode {
  int64_t id = -1;
  std::wstring name;
};

class VDCOMMON_API ShareResMgr {
 public:
  ShareResMgr();
  ShareResMgr(const ShareResMgr&);
  ShareResMgr& operator=(const ShareResMgr&);
  virtual ~ShareResMgr();  // slot 0

  // "Owner" below is the context's cloud user id. Every operation returns 0
  // or the REST layer's code unless noted; -1000 for a refused argument,
  // before anything is sent. Output containers are appended to, never
  // cleared.

  // 1: a page of the shares the user received.
  virtual int listReceiveShareRes(const std::string& keyword, std::vector<ShareNode>& shares, const PageParam& page,
                                  int64_t& total) = 0;
  // 2: shares the owner's node with each member and mails each one; the
  // message becomes the node's mail template after each sent mail.
  virtual int setShare(int64_t nodeId, std::vector<ShareNodeEx>& shares, int nodeType, std::wstring nodeName,
                       const std::string& message) = 0;
  // 3: the same for the item at a local path (UTF-8); mail results are not
  // looked at and no template is stored.
  virtual int setShare(int64_t nodeId, std::vector<ShareNodeEx>& shares, const std::string& localPath,
                       const std::string& message) = 0;
  // 4: every member of the owner's share of a node, read 100 at a time.
  virtual int listShareMember(int64_t nodeId, std::vector<ShareNode>& members) = 0;
  // 5: takes one member off the owner's share of a node.
  virtual int delShareMember(int64_t nodeId, const ShareNodeEx& member) = 0;
  // 6: takes users off a share of `ownerId`'s node.
  virtual int deleteSharedUser(int64_t ownerId, int64_t nodeId, std::vector<int64_t> userIds, std::string type) = 0;
  // 7: cancels the whole share of one of the owner's nodes.
  virtual int cancelShare(int64_t nodeId) = 0;
  // 8: leaves a node that `ownerId` shares with the user ("user") or with a
  // group or other member kind of the user (`memberId`).
  virtual int exitShare(int64_t ownerId, int64_t nodeId, const std::string& type, int64_t memberId) = 0;
  // 9: takes a user out of a group.
  virtual int exitGroup(int64_t groupId, int64_t userId) = 0;
  // 10, 11: searches the user directory.
  virtual int listDomainUsers(const std::string& keyword, std::vector<SystemUserInfo>& users, int limit) = 0;
  virtual int listDomainUsers(const std::string& keyword, std::vector<ShareUserInfo>& users, int limit) = 0;
  // 12: one link of the owner's node by its code; `link.url` receives the
  // link address on success.
  virtual int getShareLink(int64_t nodeId, const std::string& linkCode, ShareLinkNode& link) = 0;
  // 13: the link of the owner's node, created when the node has none.
  virtual int getShareLink(int64_t nodeId, ShareLinkNode& link) = 0;
  // 14: a new link with an access-code mode.
  virtual int addShareLink(int64_t nodeId, const std::string& accessCodeMode, ShareLinkNode& link) = 0;
  // 15: the links of the owner's node, with the server's addresses.
  virtual int listShareLinkByFile(int64_t nodeId, int64_t& total, std::vector<ShareLinkNode>& links) = 0;
  // 16, 17: whether the owner's node has a link (read, or listed).
  virtual bool existShareLink(int64_t nodeId) = 0;
  virtual bool existShareLinkByFile(int64_t nodeId) = 0;
  // 18, 19: changes a link (by code, or the node's link).
  virtual int modifyShareLink(int64_t nodeId, const std::string& linkCode, const ShareLinkNodeEx& change,
                              ShareLinkNode& link) = 0;
  virtual int modifyShareLink(int64_t nodeId, const ShareLinkNodeEx& change, ShareLinkNode& link) = 0;
  // 20, 21: deletes a link by code and type, or the node's links.
  virtual int delShareLink(int64_t nodeId, const std::string& linkCode, const std::string& type) = 0;
  virtual int delShareLink(int64_t nodeId) = 0;
  // 22: every setting of the server's system configuration.
  virtual int getServerConfig(ServerSysConfig& config) = 0;
  // 23: asks the server to send a mail.
  virtual int sendEmail(const EmailNode& mail) = 0;
  // 24: a page of the nodes the user shares.
  virtual int listMyShareRes(const std::string& keyword, std::list<MyShareNode>& items, const PageParam& page,
                             int64_t& total) = 0;
  // 25: a page of the owner's nodes that have links.
  virtual int listMyLinkRes(const std::string& keyword, std::list<MyShareNode>& items, const PageParam& page,
                            int64_t& total) = 0;
  // 26: as slot 2 with the members' role names, mailing every member of a
  // group member; the result goes to `result`.
  virtual void setShareV2(int64_t nodeId, std::vector<ShareNodeEx>& shares, int nodeType, std::wstring nodeName,
                          const std::string& message, int& result) = 0;
  // 27: marks a top-level item (parent id 0) as synchronised or not.
  virtual int setSync(const FileObjectId& object, bool sync) = 0;
  // 28: the owner's nodes whose name holds `name`, converted to folder entries.
  virtual int search(const std::string& name, std::list<FILE_DIR_INFO>& items, const PageParam& page, int64_t& total,
                     bool withPath, std::map<int64_t, std::wstring>& paths) = 0;
  // 29: the cloud path of the owner's node, each name followed by "/".
  virtual int getFilePath(const int64_t& nodeId, std::wstring& path) = 0;
  // 30: the nodes of that path, from the top down to the node.
  virtual int getFilePathNodes(const int64_t& nodeId, std::list<FilePathNode>& nodes) = 0;
  // 31: 0 when a folder with that id exists for the owner.
  virtual int checkFileExist(const int64_t& nodeId) = 0;
  // 32, 33: the mail template of the owner's node.
  virtual int getMailInfo(int64_t nodeId, std::string source, EmailInfoNode& info) = 0;
  virtual int setMailInfo(int64_t nodeId, EmailInfoNode& info) = 0;
  // 34: a page of user groups.
  virtual int listGroups(const std::string& keyword, const std::string& type, const PageParam& page, int64_t& total,
                         std::vector<GroupNode>& groups) = 0;
  // 35: a page of a user's group memberships.
  virtual int getGroupListUser(const int64_t& userId, const PageParam& page, const std::string& keyword,
                               const std::string& type, const std::string& listRole, int64_t& total,
                               std::vector<UserGroupNodeInfo>& memberships) = 0;

  // A new manager bound to the context; never null.
  static ShareResMgr* create(UserContext* context);
};
