// Browsing and file operations of the integration clients: cloud and local
// folder listings, names, permissions, new folders and renames through the
// context's file-system manager, and removing, copying and moving handed to
// the server as server-side tasks.
#include <cinttypes>
#include <list>
#include <string>

#include "common/context/FileObjectId.h"
#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/PathMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/resources/ShareResMgr.h"
#include "common/transfer/RestTaskMgr.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "messageproxy/internal/HandlerSupport.h"
#include "net/rest/RestClient.h"

namespace {

const char* const kLogCategory = "MessageProxy";

// Kinds of object handed to the file-system manager.
constexpr int kRemoteFile = 1;
constexpr int kLocalFolder = 2;
constexpr int kRemoteFolder = 3;

// Entries asked for per page of a cloud folder listing.
constexpr unsigned int kListPageSize = 1000;

// Extra types of createFolderNoSync.
constexpr int kNoExtraType = 0;
constexpr int kComputerExtraType = 1;

// Asks for an explorer refresh through the notification manager of the given context. createFolder
// and renameFolderEx call it once the server has accepted their change; createFolderNoSync and
// renameFolder leave it out. The context must not be null, as it is used unchecked.
void postRefresh(UserContext* context) {
  NOTIFY_PARAM refresh;
  refresh.code = EXPLORER_REFRESH;
  context->getNotifyMgr()->notify(refresh);
}

// Keeps the order of the selection and any duplicate ids. An empty selection gives an empty list,
// which addServerTask rules out before it calls this.
std::list<int64_t> remoteIdsOf(const std::vector<SevrinThriftService::Select_Files>& files) {
  std::list<int64_t> ids;
  for (const SevrinThriftService::Select_Files& file : files) ids.push_back(file.remoteid);
  return ids;
}

}  // namespace

// Reads the whole cloud folder page by page into one list and converts it only when the last page
// is in. The answer is therefore complete or untouched: when a later page fails, the pages already
// read are dropped and the client gets nothing from them.
void ThriftServiceImpl::listRemoteDir(std::vector<SevrinThriftService::File_Node>& _return, const int64_t fileId,
                                      const int64_t userId, const int32_t userType) {
  UserContext* context = getUserContextOf(userId, userType, "listRemoteDir");
  if (context == nullptr) return;
  // A local copy of the root object serves as the template: only the id is replaced, and the other
  // fields keep the root's values. The other methods here build their objects the same way.
  FileObjectId folder = context->getPathMgr()->getRootPath();
  folder.id = fileId;
  PageParam page;
  page.limit = kListPageSize;
  // Sorted by type, then by name within a type. The order is set once and goes out with every
  // page, because an offset only has a meaning within one fixed order; changing it between pages
  // could repeat or skip entries.
  page.order.push_back({"type", "asc"});
  page.order.push_back({"name", "asc"});
  int64_t total = 0;
  std::list<FILE_DIR_INFO> entries;
  SyncFileSystemMgr* fileSystem = context->getSyncFileSystemMgr();
  for (;;) {
    // The list grows over all pages, so the size before the call is what shows whether this page
    // added anything.
    const size_t before = entries.size();
    const int result = fileSystem->listPage(folder, entries, page, total);
    if (result != RC_OK) {
      VD_LOG(LEVEL_ERROR, result, "list remote folder of %" PRId64 " failed.", fileId);
      return;
    }
    // Compares the accumulated count, so it can only end the loop on the first page: 300 entries
    // stop here, whatever total says. Once 1000 entries are in, the two checks below decide.
    if (entries.size() < kListPageSize) break;
    // A page that brings nothing new ends the listing even when the server
    // reported more entries than it hands out.
    if (entries.size() == before) break;
    // Moves on by the page size asked for, not by the number of entries received. With 2500
    // entries and a total of 2500, the offset grows by 1000 twice, the list holds 1000, 2000 and
    // then 2500 entries, and the third pass ends at the check against total. A total of exactly
    // 1000 ends after one page, without an extra empty request.
    page.offset += kListPageSize;
    if (static_cast<int64_t>(entries.size()) >= total) break;
  }
  _return.reserve(entries.size());
  for (const FILE_DIR_INFO& entry : entries) {
    _return.push_back(proxy::toFileNode(entry, proxy::NodeSource::RemoteListing));
  }
}

// Lists a folder of this computer through the logged-in user's context, in one call without
// paging. On failure the answer stays as it was passed in, so only the log tells a failed listing
// from an empty folder.
void ThriftServiceImpl::listLocalDir(std::vector<SevrinThriftService::File_Node>& _return,
                                     const std::string& localPath) {
  UserContext* context = getDefaultContext("listLocalDir");
  if (context == nullptr) return;
  FileObjectId folder = context->getPathMgr()->getRootPath();
  folder.localPath = Utility::utf8ToWide(localPath);
  std::list<FILE_DIR_INFO> entries;
  const int result = context->getSyncFileSystemMgr()->listFolder(folder, entries, kLocalFolder);
  if (result != RC_OK) {
    VD_LOG(LEVEL_ERROR, result, "list local folder of %s failed.", Utility::wideToAnsi(folder.localPath).c_str());
    return;
  }
  _return.reserve(entries.size());
  for (const FILE_DIR_INFO& entry : entries) {
    _return.push_back(proxy::toFileNode(entry, proxy::NodeSource::LocalListing));
  }
}

// Joins the names of the folders above the node with slashes and adds the node's own name. If the
// server's path is A, B and the node C itself, the loop gives "A/B/" and the last step "A/B/C".
// The two parts come from separate queries, and a failure of either is not reported to the client.
void ThriftServiceImpl::GetPathName(std::string& _return, const int64_t fileId) {
  UserContext* context = getDefaultContext("GetPathName");
  if (context == nullptr) return;
  // Each part that fails is left out of the text. The server's path ends
  // with the node itself, whose name comes last from its own record, so it
  // is not taken twice.
  std::wstring path;
  std::list<FilePathNode> nodes;
  if (context->getShareResMgr()->getFilePathNodes(fileId, nodes) == RC_OK) {
    for (const FilePathNode& node : nodes) {
      if (node.id != fileId) path += node.name + L"/";
    }
  }
  FileObjectId object = context->getPathMgr()->getRootPath();
  object.id = fileId;
  FILE_DIR_INFO info;
  context->getSyncFileSystemMgr()->getProperty(object, info, kRemoteFolder);
  _return = Utility::wideToUtf8(path + info.name);
}

// False covers more than a missing file: a result other than RC_OK and the lack of a logged-in
// user give it too, so it does not prove that the file is gone.
bool ThriftServiceImpl::checkFileExist(const int64_t fileId) {
  UserContext* context = getDefaultContext("checkFileExist");
  if (context == nullptr) return false;
  return context->getShareResMgr()->checkFileExist(fileId) == RC_OK;
}

// Answers the permission bits on the folder parentId. 0 stands both for no rights and for each
// failure, such as a missing context or a failed query, so the client cannot tell them apart.
int32_t ThriftServiceImpl::getFilePermissions(const int64_t userId, const int32_t userType, const int64_t parentId) {
  UserContext* context = getUserContextOf(userId, userType, "getFilePermissions");
  if (context == nullptr) return 0;
  UserContext* defaultContext = UserContextMgr::getInstance()->getDefaultUserContext();
  if (defaultContext == nullptr) return 0;
  FileObjectId object = context->getPathMgr()->getRootPath();
  object.id = parentId;
  // The folder itself is the object asked about, so its id fills the parent field as well.
  object.parentId = parentId;
  object.ownerId = userId;
  // The rights asked for are those of the logged-in user.
  const int64_t asker = defaultContext->getContextId();
  int permissions = 0;
  if (context->getSyncFileSystemMgr()->getFilePermissions(object, asker, permissions) != RC_OK) return 0;
  return permissions;
}

// Starts from defaultName and lets the file-system manager settle the name to use under parentId.
// On failure the answer is left untouched and the default name is not handed back.
void ThriftServiceImpl::getNewName(std::string& _return, const int64_t userId, const int32_t userType,
                                   const int64_t parentId, const std::string& defaultName) {
  UserContext* context = getUserContextOf(userId, userType, "getNewName");
  if (context == nullptr) return;
  FileObjectId object = context->getPathMgr()->getRootPath();
  object.parentId = parentId;
  object.name = Utility::utf8ToWide(defaultName);
  std::wstring name = object.name;
  const int result = context->getSyncFileSystemMgr()->getNewName(object, name);
  if (result != RC_OK) {
    VD_LOG(LEVEL_ERROR, result, "get new name of %" PRId64 " failed.", parentId);
    return;
  }
  _return = Utility::wideToUtf8(name);
}

// Creates the folder `name` under `parentId` with an extra type (0 none,
// 1 "computer"); fills `_return` and answers 0, or logs and answers the
// failure with the failed node in `_return`.
int ThriftServiceImpl::createRemoteFolder(const char* operation, SevrinThriftService::File_Node& _return,
                                          UserContext* context, const int64_t parentId, const std::string& name,
                                          const int extraType) {
  FileObjectId parent = context->getPathMgr()->getRootPath();
  parent.id = parentId;
  // The object describes the parent by its id but carries the name of the new folder, which is
  // also passed on its own to create.
  parent.name = Utility::utf8ToWide(name);
  FILE_DIR_INFO created;
  const int result = context->getSyncFileSystemMgr()->create(parent, parent.name, created, kRemoteFolder, extraType, 1);
  if (result != RC_OK) {
    VD_LOG_AS(std::string("ThriftServiceImpl::") + operation, LEVEL_ERROR, result, "create folder of %s failed.",
              Utility::wideToAnsi(parent.name).c_str());
    _return = proxy::failedFileNode();
    return result;
  }
  _return = proxy::toFileNode(created, proxy::NodeSource::CreatedFolder);
  return RC_OK;
}

void ThriftServiceImpl::createFolder(SevrinThriftService::File_Node& _return, const int64_t userId,
                                     const int32_t userType, const int64_t parentId, const std::string& name) {
  // The failed node is set first, so that the early return below already answers a failure. Only
  // createRemoteFolder replaces it with a real node.
  _return = proxy::failedFileNode();
  UserContext* context = getUserContextOf(userId, userType, "createFolder");
  if (context == nullptr) return;
  if (createRemoteFolder("createFolder", _return, context, parentId, name, kNoExtraType) == RC_OK) postRefresh(context);
}

// Creates the folder as createFolder does, without the refresh, and when it lies at the top
// (parentId 0) also switches its synchronisation off. Both steps must succeed there for the client
// to get the real node. A folder deeper down, say with parentId 42, is answered right after
// creation.
void ThriftServiceImpl::createFolderNoSync(SevrinThriftService::File_Node& _return, const int64_t userId,
                                           const int32_t userType, const int64_t parentId, const std::string& name,
                                           const int32_t extraType) {
  _return = proxy::failedFileNode();
  UserContext* context = getUserContextOf(userId, userType, "createFolderNoSync");
  if (context == nullptr) return;
  if (extraType != kNoExtraType && extraType != kComputerExtraType) {
    // Nothing is sent for an extra type the clients do not define.
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "create folder of %s failed.",
           Utility::wideToAnsi(Utility::utf8ToWide(name)).c_str());
    return;
  }
  if (createRemoteFolder("createFolderNoSync", _return, context, parentId, name, extraType) != RC_OK) return;
  if (parentId != 0) return;
  // A folder at the top of the space is marked as not synchronised.
  UserContext* defaultContext = UserContextMgr::getInstance()->getDefaultUserContext();
  if (defaultContext == nullptr) {
    _return = proxy::failedFileNode();
    return;
  }
  int kind = RestClient_Other;
  RestClient* client = defaultContext->getNetworkMgr()->getRestClient(kind);
  ConnectionGuarder guard(defaultContext, client);
  // Needs the id of the new folder, which createRemoteFolder has put into _return, so _return must
  // not be reset before this call. A missing client is turned into RC_NO_MEMORY and takes the same
  // failure path as a refused request.
  const int result = client == nullptr ? RC_NO_MEMORY : client->setSyncStatus(userId, _return.id, FILE_TYPE_DIR, false);
  if (result != RC_OK) {
    VD_LOG(LEVEL_ERROR, result, "set folder %s unsync failef.", Utility::wideToAnsi(Utility::utf8ToWide(name)).c_str());
    // The folder has been created by now and is not removed here: the failed node tells the client
    // that the marking failed, not that nothing was made.
    _return = proxy::failedFileNode();
  }
}

// Renames folders only and returns the manager's code unchanged. No refresh is posted, unlike in
// renameFolderEx.
int32_t ThriftServiceImpl::renameFolder(const int64_t userId, const int32_t userType, const int64_t fileId,
                                        const std::string& name) {
  UserContext* context = getUserContextOf(userId, userType, "renameFolder");
  if (context == nullptr) return RC_INVALID_PARAM;
  FileObjectId object = context->getPathMgr()->getRootPath();
  object.id = fileId;
  const std::wstring newName = Utility::utf8ToWide(name);
  const int result = context->getSyncFileSystemMgr()->rename(object, newName, kRemoteFolder);
  if (result != RC_OK) {
    VD_LOG(LEVEL_ERROR, result, "rename folder of %s failed.", Utility::wideToAnsi(newName).c_str());
  }
  return result;
}

// Renames a file or a folder and posts a refresh on success. The context is found by userId alone;
// the user type is ignored.
int32_t ThriftServiceImpl::renameFolderEx(const int64_t userId, const int32_t /*userType*/, const int64_t fileId,
                                          const std::string& name, const int32_t filetype) {
  UserContext* context = GetUserContext(userId, "renameFolderEx");
  if (context == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "can not find usercontext of %" PRId64 ".", userId);
    return RC_INVALID_PARAM;
  }
  FileObjectId object = context->getPathMgr()->getRootPath();
  object.id = fileId;
  const std::wstring newName = Utility::utf8ToWide(name);
  // Only 0 means a folder; other values, such as 1 or 5, are renamed as a file.
  const int kind = filetype == 0 ? kRemoteFolder : kRemoteFile;
  const int result = context->getSyncFileSystemMgr()->rename(object, newName, kind);
  if (result != RC_OK) {
    VD_LOG(LEVEL_ERROR, result, "rename folder of %s failed.", Utility::wideToAnsi(newName).c_str());
    return result;
  }
  postRefresh(context);
  return RC_OK;
}

// Hands the deletion over as a server task, so the result is that of addRestTask. The destination
// arguments have no use of their own for a deletion: the owner is repeated and the destination
// parent is 0.
int32_t ThriftServiceImpl::Remove(const int64_t ownerid, const int64_t parentid, const std::vector<int64_t>& fileids) {
  if (ownerid <= 0 || fileids.empty()) return RC_INVALID_PARAM;
  UserContext* context = GetUserContext(ownerid, "Remove");
  if (context == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "can not find usercontext of %" PRId64 ".", ownerid);
    return RC_INVALID_PARAM;
  }
  const std::list<int64_t> ids(fileids.begin(), fileids.end());
  return context->getRestTaskMgr()->addRestTask(ownerid, parentid, ids, ownerid, 0, "delete", false, true);
}

// Copy and Move: hands the remote ids of `files` to the server-task manager
// and answers its result, so that a refusal (-9450 while another task runs)
// reaches the client.
int32_t ThriftServiceImpl::addServerTask(const char* operation, const int64_t srcownerid, const int64_t srcparentid,
                                         const std::vector<SevrinThriftService::Select_Files>& files,
                                         const int64_t destownerid, const int64_t destparentid, bool move) {
  // Owner ids must be above 0, while a parent id of 0 is accepted as the top of a space. This
  // comes before the context lookup because GetUserContext may create a context for an owner it
  // has not met.
  if (srcownerid <= 0 || destownerid <= 0 || srcparentid < 0 || destparentid < 0 || files.empty()) {
    return RC_INVALID_PARAM;
  }
  UserContext* context = GetUserContext(srcownerid, operation);
  if (context == nullptr) {
    VD_LOG_AS(std::string("ThriftServiceImpl::") + operation, LEVEL_ERROR, RC_INVALID_PARAM,
              "can not find usercontext of %" PRId64 ".", srcownerid);
    return RC_INVALID_PARAM;
  }
  std::string type = "move";
  // A copy is named after its destination: with user id 7, destownerid 7 gives "copy" and
  // destownerid 9 gives "save". A move stays "move" whoever owns the destination. The user id is
  // read from the source owner's context.
  if (!move) type = destownerid == context->getUserInfoMgr()->getUserId() ? "copy" : "save";
  return context->getRestTaskMgr()->addRestTask(srcownerid, srcparentid, remoteIdsOf(files), destownerid, destparentid,
                                                type, true, true);
}

int32_t ThriftServiceImpl::Copy(const int64_t srcownerid, const int64_t srcparentid,
                                const std::vector<SevrinThriftService::Select_Files>& fileids,
                                const int64_t destownerid, const int64_t destparentid) {
  return addServerTask("Copy", srcownerid, srcparentid, fileids, destownerid, destparentid, false);
}

int32_t ThriftServiceImpl::Move(const int64_t srcownerid, const int64_t srcparentid,
                                const std::vector<SevrinThriftService::Select_Files>& fileids,
                                const int64_t destownerid, const int64_t destparentid) {
  return addServerTask("Move", srcownerid, srcparentid, fileids, destownerid, destparentid, true);
}
