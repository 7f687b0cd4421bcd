// The share manager: shares received and given, their members, the user and
// group directories, mail templates, the sync mark, the search and the cloud
// path of a node. The link operations are in ShareResMgrLinks.cpp, the
// invitations in ShareResMgrInvite.cpp.
//
// Every operation that talks to the server checks its arguments (-1000, no
// request, no log), borrows a client of kind "other" for the exchange, acts
// as the context's cloud user where it addresses the user's own nodes, logs
// a failure once and returns the REST layer's code unchanged.
#include "common/resources/ShareResMgrImpl.h"

#include <cinttypes>

#include "common/context/ConfigureMgr.h"
#include "common/context/ContextAssembly.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/resources/BorrowedClient.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/RestClient.h"

namespace {

const char* const kLogCategory = "ShareResMgr";

// Members of a share are read in pages of this size.
const int kMemberPageSize = 100;

// Converts one search result into a folder entry (the fields the search
// reply carries; the rest keep their defaults).
FILE_DIR_INFO toDirInfo(const FileItem& item) {
  // Works by value: every field is copied or converted, so the entry stays valid after search
  // deletes the item it came from.
  FILE_DIR_INFO info;
  info.id = item.id;
  info.parent = item.parent;
  // The REST records hold names as UTF-8 while folder entries use wide strings, so name, object id
  // and extra type are converted; the other fields are copied as they are.
  info.name = Utility::utf8ToWide(item.name);
  info.type = item.type;
  info.size = item.size;
  info.modifiedAt = item.modifiedAt;
  info.createdAt = item.createdAt;
  info.versions = item.versions;
  info.objectId = Utility::utf8ToWide(item.objectId);
  info.fingerprint = item.fingerprint;
  info.extraType = Utility::utf8ToWide(item.extraType);
  info.ownedBy = item.ownedBy;
  // The bits are ORed in below, so the field has to start from zero. An item that is encrypted and
  // shared, but has no link and no sync mark, ends with FILE_DIR_FLAG_ENCRYPT |
  // FILE_DIR_FLAG_SHARE.
  info.flags = 0;
  if (item.isEncrypt) info.flags |= FILE_DIR_FLAG_ENCRYPT;
  if (item.isSharelink) info.flags |= FILE_DIR_FLAG_SHARELINK;
  if (item.isShare) info.flags |= FILE_DIR_FLAG_SHARE;
  if (item.isSync) info.flags |= FILE_DIR_FLAG_SYNC;
  return info;
}

}  // namespace

// Builds the manager with the context's managers that it uses; the
// context's accessor builds its own through this.
ShareResMgr* ShareResMgr::create(UserContext* context) {
  // The assembly takes a reference, so a null context cannot be passed on to it. The manager built
  // here has no network manager either, so its requests end with RC_NO_MEMORY before anything
  // reads the context.
  if (context == nullptr) return new ShareResMgrImpl(nullptr, nullptr, nullptr, nullptr);
  return contextAssembly().makeShareResMgr(*context).manager;
}

// Only stores the pointers and calls nothing on them, so null managers are accepted here and dealt
// with at the point of use.
ShareResMgrImpl::ShareResMgrImpl(UserContext* context, ConfigureMgr* configure, UserInfoMgr* userInfo,
                                 NetworkMgr* network)
    : context_(context), configure_(configure), userInfo_(userInfo), network_(network) {}

// Deletes none of the four pointers: they are borrowed, and the context and its managers outlive
// this object.
ShareResMgrImpl::~ShareResMgrImpl() = default;

// Asked anew for each request and not cached, so the id is the one the user information holds at
// that moment. Without user information the context is dereferenced, so it must not be null then.
// The operations in this file call this after their client check, which has already returned when
// there is no network manager; keep that order.
int64_t ShareResMgrImpl::owner() {
  if (userInfo_ != nullptr) return userInfo_->getCloudUserId();
  // Without user information the context's id is the owner of its nodes.
  return context_->getContextId();
}

std::string ShareResMgrImpl::senderName() {
  // An empty name is a valid result and means that there is no user information to ask.
  return userInfo_ == nullptr ? std::string() : Utility::wideToUtf8(userInfo_->getName());
}

int ShareResMgrImpl::listReceiveShareRes(const std::string& keyword, std::vector<ShareNode>& shares,
                                         const PageParam& page, int64_t& total) {
  // The pattern of the operations below: the borrowed client lives until the end of the scope, so
  // every return path ends the borrowing. The null check must come before the first use, and its
  // RC_NO_MEMORY is returned without a log entry.
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->listReceiveShareRes(keyword, page, total, shares);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "listReceiveShareRes of %s failed.", keyword.c_str());
  return rc;
}

// Reads the member list page by page until the client reports 0 as the next offset. Pages are
// appended as they arrive, so after a failure on a later page the caller still holds the members
// of the earlier ones, together with the error code.
int ShareResMgrImpl::listShareMember(int64_t nodeId, std::vector<ShareNode>& members) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  int64_t nextOffset = 0;
  do {
    // Borrowed inside the loop, so each page has its own short borrowing and no client is held
    // from one page to the next.
    BorrowedClient client(network_);
    if (client.get() == nullptr) return RC_NO_MEMORY;
    // The call overwrites nextOffset, so the offset being requested is kept apart for the request
    // and the failure log. If the replies set nextOffset to 100, 200 and then 0, three requests go
    // out, with offsets 0, 100 and 200.
    const int64_t offset = nextOffset;
    int rc = client->listShareRes(owner(), nodeId, members, nextOffset, offset, kMemberPageSize);
    if (rc != RC_OK) {
      VD_LOG(LEVEL_ERROR, rc, "listShareRes of %" PRId64 " failed at offset %" PRId64 ".", nodeId, offset);
      return rc;
    }
  } while (nextOffset != 0);
  return RC_OK;
}

int ShareResMgrImpl::delShareMember(int64_t nodeId, const ShareNodeEx& member) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->delShareResOwner(owner(), nodeId, member);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "delShareResOwner of %" PRId64 " failed.", nodeId);
  return rc;
}

// The node belongs to `ownerId`, who need not be the context's user, so the id is passed on as
// given and owner() is not asked.
int ShareResMgrImpl::deleteSharedUser(int64_t ownerId, int64_t nodeId, std::vector<int64_t> userIds, std::string type) {
  if (ownerId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->deleteSharedUser(ownerId, nodeId, userIds, type);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "deleteSharedUser of %" PRId64 " failed.", ownerId);
  return rc;
}

int ShareResMgrImpl::cancelShare(int64_t nodeId) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  // Uses the same request as delShareMember. The id -1 names no single member, which makes the
  // request cover the whole share; the other fields keep their defaults.
  ShareNodeEx everyone;
  everyone.id = -1;
  int rc = client->delShareResOwner(owner(), nodeId, everyone);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "delShareResOwner of %" PRId64 " failed.", nodeId);
  return rc;
}

int ShareResMgrImpl::exitShare(int64_t ownerId, int64_t nodeId, const std::string& type, int64_t memberId) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  ShareNodeEx member;
  member.type = type;
  // For "user" the member is the context's own user and `memberId` is ignored; any other type
  // takes `memberId`. With `memberId` 42, type "group" removes member 42, while type "user"
  // removes the id from owner(). The comparison is exact, including case.
  member.id = type == "user" ? owner() : memberId;
  // Here the node is someone else's, so the request is addressed to `ownerId`; owner() serves only
  // as the member that leaves.
  int rc = client->delShareResOwner(ownerId, nodeId, member);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "exitShare of %" PRId64 " failed.", nodeId);
  return rc;
}

// Both ids go to the server as given: no value is refused here, and `userId` is not replaced by
// the context's user.
int ShareResMgrImpl::exitGroup(int64_t groupId, int64_t userId) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->exitGroup(groupId, userId);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "exitGroup of %" PRId64 " failed.", groupId);
  return rc;
}

int ShareResMgrImpl::listDomainUsers(const std::string& keyword, std::vector<SystemUserInfo>& users, int limit) {
  // An empty keyword is refused before a client is borrowed, so it cannot turn into a search of
  // the whole directory. `limit` is passed on unchecked.
  if (keyword.empty()) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->listDomainUsers(keyword, users, limit);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "listDomainUsers of failed.");
  return rc;
}

// Differs from the overload above only in the record type, which selects the client's matching
// overload; the refusal and the returned codes are the same.
int ShareResMgrImpl::listDomainUsers(const std::string& keyword, std::vector<ShareUserInfo>& users, int limit) {
  if (keyword.empty()) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->listDomainUsers(keyword, users, limit);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "listDomainUsers of failed.");
  return rc;
}

int ShareResMgrImpl::getServerConfig(ServerSysConfig& config) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  // OPTION_ALL requests every setting at once, so the caller need not say which ones it wants.
  int rc = client->getServerSysConfig(config, OPTION_ALL);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "GetServerConfig");
  return rc;
}

int ShareResMgrImpl::sendEmail(const EmailNode& mail) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->sendEmail(mail);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "send email to %s failed", mail.email.c_str());
  return rc;
}

int ShareResMgrImpl::listMyShareRes(const std::string& keyword, std::list<MyShareNode>& items, const PageParam& page,
                                    int64_t& total) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->listDistributeShareRes(keyword, page, total, items);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "listDistributeShareRes of %s failed.", keyword.c_str());
  return rc;
}

int ShareResMgrImpl::listMyLinkRes(const std::string& keyword, std::list<MyShareNode>& items, const PageParam& page,
                                   int64_t& total) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->listFilesHadShareLink(owner(), page, total, items);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "listFilesHadShareLink of %s failed.", keyword.c_str());
  return rc;
}

int ShareResMgrImpl::setSync(const FileObjectId& object, bool sync) {
  // Only items directly below the root of a space carry the mark.
  if (object.id == -1 || object.parentId != 0) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  // The owner comes from the object and not from owner(), so the mark is set in the space the item
  // belongs to. The file type is cast without a range check, so the caller must supply a valid
  // FILE_TYPE value.
  int rc = client->setSyncStatus(object.ownerId, object.id, static_cast<FILE_TYPE>(object.fileType), sync);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "setSync id:%" PRId64 " error.", object.id);
  return rc;
}

int ShareResMgrImpl::search(const std::string& name, std::list<FILE_DIR_INFO>& items, const PageParam& page,
                            int64_t& total, bool withPath, std::map<int64_t, std::wstring>& paths) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  // The client fills this list with raw pointers that this method has to delete. It stays local,
  // and callers receive converted copies only.
  std::list<FileItem*> found;
  int rc = client->search(owner(), name, page, total, found, withPath, paths);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "search of %s failed.", name.c_str());
  } else {
    // Entries are converted on success only, so a failed search adds nothing to `items`. Null
    // entries are skipped because toDirInfo needs a real item.
    for (const FileItem* item : found)
      if (item != nullptr) items.push_back(toDirInfo(*item));
  }
  // The REST layer allocated the results; whatever it appended goes.
  for (FileItem* item : found) delete item;
  return rc;
}

// Builds on getFilePathNodes, which has already logged any failure, so none is logged here. On
// failure `path` is left as it was.
int ShareResMgrImpl::getFilePath(const int64_t& nodeId, std::wstring& path) {
  std::list<FilePathNode> nodes;
  int rc = getFilePathNodes(nodeId, nodes);
  if (rc != RC_OK) return rc;
  // Appends to what `path` already holds, so a caller who wants only this path passes an empty
  // string. Nodes "Docs" and "Reports" give "Docs/Reports/"; an empty node list adds nothing and
  // still returns 0.
  for (const FilePathNode& node : nodes) path += node.name + L"/";
  return RC_OK;
}

int ShareResMgrImpl::getFilePathNodes(const int64_t& nodeId, std::list<FilePathNode>& nodes) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  // Collected locally first, so `nodes` is touched only after the request has succeeded.
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  int rc = client->getFilePath(owner(), nodeId, ids, names);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "getFilePath failed");
    return rc;
  }
  // The two lists are parallel; a shorter name list ends the path.
  const size_t count = ids.size() < names.size() ? ids.size() : names.size();
  // With three ids and two names, count is 2 and the third id is dropped. The client's order is
  // kept, which is what getFilePath relies on when it joins the names.
  for (size_t i = 0; i < count; ++i) {
    FilePathNode node;
    node.id = ids[i];
    node.name = Utility::utf8ToWide(names[i]);
    nodes.push_back(node);
  }
  return RC_OK;
}

int ShareResMgrImpl::checkFileExist(const int64_t& nodeId) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  // The code itself is the answer, and a missing folder is an ordinary outcome, so unlike the
  // other operations a result other than 0 is not logged. The type is fixed to FILE_TYPE_DIR, so
  // the question is about folders only.
  return client->checkFileExist(owner(), nodeId, FILE_TYPE_DIR);
}

int ShareResMgrImpl::getMailInfo(int64_t nodeId, std::string source, EmailInfoNode& info) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  // The node is looked up under the context's user, so this reaches templates of the user's own
  // nodes only. The node id is not checked before the request.
  int rc = client->getMailInfo(owner(), nodeId, source, info);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "get email info failed");
  return rc;
}

int ShareResMgrImpl::setMailInfo(int64_t nodeId, EmailInfoNode& info) {
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->setMailInfo(owner(), nodeId, info);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "set email info failed");
  return rc;
}

int ShareResMgrImpl::listGroups(const std::string& keyword, const std::string& type, const PageParam& page,
                                int64_t& total, std::vector<GroupNode>& groups) {
  // Only the keyword is checked; an empty `type` is passed on to the server.
  if (keyword.empty()) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->listGroups(keyword, type, page, total, groups);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "listGroups of failed.");
  return rc;
}

int ShareResMgrImpl::getGroupListUser(const int64_t& userId, const PageParam& page, const std::string& keyword,
                                      const std::string& type, const std::string& listRole, int64_t& total,
                                      std::vector<UserGroupNodeInfo>& memberships) {
  // The keyword is required even though `userId` already names whose memberships are read. The
  // user is taken as given, so it can be someone other than the context's user, and `type` and
  // `listRole` may be empty.
  if (keyword.empty()) return RC_INVALID_PARAM;
  BorrowedClient client(network_);
  if (client.get() == nullptr) return RC_NO_MEMORY;
  int rc = client->getGroupListUser(userId, page, keyword, type, listRole, total, memberships);
  if (rc != RC_OK) VD_LOG(LEVEL_ERROR, rc, "getGroupListUser of failed.");
  return rc;
}
