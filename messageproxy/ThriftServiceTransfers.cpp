// Transfers of the integration clients: uploads and downloads handed to the
// transfer engine of a user context, and the task groups they make, looked
// at, paused, resumed and deleted by their text id. An answer only says
// whether the work was queued; it runs later on the engine's threads.
#include <cinttypes>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "common/context/FileObjectId.h"
#include "common/context/NotifyMgr.h"
#include "common/context/PathMgr.h"
#include "common/context/UserContext.h"
#include "common/resources/LocalEditMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "messageproxy/ThriftServiceImpl.h"

namespace {

const char* const kLogCategory = "MessageProxy";

// Task types given to the engine.
constexpr int kUploadTask = 1;
constexpr int kDownloadTask = 2;
constexpr int kMailAttachmentTask = 16;
constexpr int kOfficeDocumentTask = 32;

// Posted after an upload or a download was queued, with the text "1".
constexpr int kNotifyTaskQueued = 2071;

// Passed to getProperty by downloadFile, which asks only when the item is a file.
constexpr int kRemoteFile = 1;

// What updateFileStatus answers when nobody is logged in.
constexpr int kNotLoggedInStatus = 4;

// Builds the function name for VD_LOG_AS, so that a shared helper logs under the operation that
// called it.
std::string qualified(const char* operation) { return std::string("ThriftServiceImpl::") + operation; }

// Called by upload and downloadFile once the engine has answered RC_OK; the mail and office
// uploads queue their work without this notification.
void postQueued(UserContext* context) {
  NOTIFY_PARAM queued;
  queued.code = kNotifyTaskQueued;
  queued.param1 = L"1";
  context->getNotifyMgr()->notify(queued);
}

// The engine of `context`; null, logged under `operation`, while it cannot
// be had.
AsyncTaskMgr* engineOf(UserContext* context, const char* operation) {
  AsyncTaskMgr* engine = context->getAsyncTaskMgr();
  if (engine == nullptr) {
    VD_LOG_AS(qualified(operation), LEVEL_ERROR, RC_NO_MEMORY, "transfer engine of %" PRId64 " is not available.",
              context->getContextId());
  }
  return engine;
}

// A new group id: a GUID in upper-case text.
std::wstring newGroupId() {
  // The returned buffer belongs to this function and is released with std::free, so the text must
  // be copied into the wide string first. A null buffer gives an empty group id.
  char* guid = Utility::createGuidString();
  if (guid == nullptr) return std::wstring();
  std::wstring group = Utility::utf8ToWide(guid);
  std::free(guid);
  return group;
}

// A name from the client that is joined to a local folder must stay one
// component of it: not empty, not "." or "..", and without separators or NUL.
bool isSafeLocalName(const std::string& utf8, const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The raw bytes are searched too, so a NUL is caught even if the conversion to wide text ended
  // at it and hid the rest from the check below.
  if (utf8.find('\0') != std::string::npos) return false;
  // The length 3 must be given because the set itself contains a NUL; without it the set would end
  // after the backslash. "a/b" matches at index 1 and is refused, "a.txt" matches nothing and
  // passes.
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

}  // namespace

int32_t ThriftServiceImpl::uploadImpl(const std::string& localPath, const int64_t remoteParentId, UserContext* context,
                                      const int type, const std::string& group) {
  // The null test on the context is needed here, since uploadOutlook and uploadOffice pass on
  // their lookup unchecked.
  if (localPath.empty() || remoteParentId < 0 || context == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid param.");
    return RC_INVALID_PARAM;
  }
  PathMgr* paths = context->getPathMgr();
  // Both ends of the transfer start as copies of the context's root path, and only the fields that
  // differ are then set: path and type for the local side, the id for the remote parent.
  FileObjectId local = paths->getRootPath();
  local.localPath = Utility::utf8ToWide(localPath);
  // 0 marks a folder and 1 a file, the same coding downloadFile uses.
  local.fileType = Utility::isDirectory(local.localPath) ? 0 : 1;
  FileObjectId remoteParent = paths->getRootPath();
  remoteParent.id = remoteParentId;
  // The group is queued in upper case, while getTask and onTaskGroup pass theirs on as received. A
  // client that uploads under "ab12" has its work queued as "AB12" and should use that spelling in
  // later calls.
  const std::wstring groupId = Utility::toUpperW(Utility::utf8ToWide(group));
  AsyncTaskMgr* engine = engineOf(context, "uploadImpl");
  if (engine == nullptr) return RC_NO_MEMORY;
  return engine->upload(groupId, local, remoteParent, type);
}

// Uploads into the space of the given user id and type. Arguments refused in the first test leave
// no log record, whereas a context that cannot be found has already been logged by
// getUserContextOf. A remote parent id of 0 is accepted, a user id of 0 is not.
int32_t ThriftServiceImpl::upload(const std::string& localPath, const int64_t remoteParentId, const int64_t userId,
                                  const int32_t userType, const std::string& group) {
  if (localPath.empty() || remoteParentId < 0 || userId <= 0) return RC_INVALID_PARAM;
  UserContext* context = getUserContextOf(userId, userType, "upload");
  if (context == nullptr) return RC_INVALID_PARAM;
  const int32_t result = uploadImpl(localPath, remoteParentId, context, kUploadTask, group);
  // Posted only for work the engine accepted, so a refused upload is never announced as queued.
  if (result == RC_OK) postQueued(context);
  return result;
}

// Targets the default context, so the client sends no user id. With no login the null context is
// refused and logged inside uploadImpl.
int32_t ThriftServiceImpl::uploadOutlook(const std::string& localPath, const int64_t remoteParentId,
                                         const std::string& group) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  return uploadImpl(localPath, remoteParentId, context, kMailAttachmentTask, group);
}

// Takes the same path as uploadOutlook and differs only in the task type, 32 instead of 16.
int32_t ThriftServiceImpl::uploadOffice(const std::string& localPath, const int64_t remoteParentId,
                                        const std::string& group) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  return uploadImpl(localPath, remoteParentId, context, kOfficeDocumentTask, group);
}

// Checks the arguments, finds the owner's context, vets the name, prepares the local folder and
// queues one task. The name is checked before the folder is made, so a refused name leaves no new
// folder behind. RC_OK means that the engine accepted the task, not that the file has arrived.
int32_t ThriftServiceImpl::downloadFile(const int64_t fileid, const int64_t size, const int64_t ownerid,
                                        const std::string& target, const SevrinThriftService::File_Type::type fileType,
                                        const std::string& localpath, const std::string& group) {
  if (localpath.empty() || fileid < 0 || ownerid <= 0 || target.empty()) return RC_INVALID_PARAM;
  UserContext* context = GetUserContext(ownerid, "downloadFile");
  if (context == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "can not find usercontext of %" PRId64 ".", ownerid);
    return RC_INVALID_PARAM;
  }
  auto param = std::make_shared<st_AsyncDownloadTaskParamEx>();
  param->name = Utility::utf8ToWide(target);
  if (!isSafeLocalName(target, param->name)) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "refused to download %" PRId64 " as the name %s.", fileid,
           Utility::wideToAnsi(param->name).c_str());
    return RC_INVALID_PARAM;
  }
  param->localParent = Utility::utf8ToWide(localpath);
  if (!Utility::pathExists(param->localParent)) Utility::createDirectories(param->localParent);
  param->remoteId = fileid;
  // Every type other than File_Type_Dir counts as a file and so goes through the size query below.
  param->fileType = fileType != SevrinThriftService::File_Type::File_Type_Dir ? 1 : 0;
  param->size = size;
  param->downloadKind = ADK_Normal;
  // getTask and onTaskGroup refuse an empty group, so a download sent without one gets a fresh id.
  // That id is not returned to the client.
  param->groupId = group.empty() ? newGroupId() : Utility::toUpperW(Utility::utf8ToWide(group));
  if (param->fileType == 1) {
    // The queued size of a file is the one the server reports.
    FileObjectId remote = context->getPathMgr()->getRootPath();
    remote.id = fileid;
    remote.ownerId = ownerid;
    FILE_DIR_INFO info;
    // If the query fails, the client's size stays. With 500 from the client and 800 from the
    // server, 800 is queued; without the server's answer, 500. Folders keep the client's number as
    // well.
    if (context->getSyncFileSystemMgr()->getProperty(remote, info, kRemoteFile) == RC_OK) param->size = info.size;
  }
  AsyncTaskMgr* engine = engineOf(context, "downloadFile");
  if (engine == nullptr) return RC_NO_MEMORY;
  // The engine takes a list, here with a single entry; the owner id goes along with it.
  const int result = engine->downloads({param}, kDownloadTask, ownerid);
  if (result == RC_OK) postQueued(context);
  return result;
}

void ThriftServiceImpl::getTask(SevrinThriftService::TransTask_RootNode& _return, const std::string& group) {
  // Reset before the first early return, so every failure answers a blank node and no values the
  // caller left in it.
  _return = SevrinThriftService::TransTask_RootNode();
  if (group.empty()) return;
  UserContext* context = getDefaultContext("getTask");
  if (context == nullptr) return;
  AsyncTaskMgr* engine = engineOf(context, "getTask");
  if (engine == nullptr) return;
  std::shared_ptr<st_AsyncTransRootNode> row;
  const int result = engine->getTask(Utility::utf8ToWide(group), row);
  // A good result code without a row is treated as a failure too, because the copying below
  // dereferences the row.
  if (result != RC_OK || !row) {
    VD_LOG(LEVEL_ERROR, result, "failed to get task.");
    return;
  }
  // The group is echoed in the client's own spelling, not read back from the row.
  _return.group = group;
  _return.source = Utility::wideToUtf8(row->source);
  _return.parent = Utility::wideToUtf8(row->parent);
  _return.name = Utility::wideToUtf8(row->name);
  _return.type = row->type;
  _return.fileType = row->fileType;
  _return.status = row->status;
  _return.statusEx = row->statusEx;
  _return.userId = row->userId;
  _return.userType = row->userType;
  _return.userName = Utility::wideToUtf8(row->userName);
  _return.priority = row->priority;
  _return.size = row->size;
  _return.transedSize = row->transedSize;
  _return.errorCode = row->errorCode;
}

// Runs `operation` of the default context's engine on `group`, passed on as
// received (not upper-cased).
int32_t ThriftServiceImpl::onTaskGroup(const char* operation, const std::string& group,
                                       const std::function<int(AsyncTaskMgr&, const std::wstring&)>& action) {
  // An empty group never reaches the action. The client gets RC_INVALID_PARAM both for an empty
  // group and for a missing login, RC_NO_MEMORY when the engine cannot be had, and otherwise the
  // action's own result.
  if (group.empty()) return RC_INVALID_PARAM;
  UserContext* context = getDefaultContext(operation);
  if (context == nullptr) return RC_INVALID_PARAM;
  AsyncTaskMgr* engine = engineOf(context, operation);
  if (engine == nullptr) return RC_NO_MEMORY;
  return action(*engine, Utility::utf8ToWide(group));
}

// Supplies only the engine call; the checks, the lookup and the text conversion are left to
// onTaskGroup, as in the operations that follow.
int32_t ThriftServiceImpl::pauseTask(const std::string& group) {
  return onTaskGroup("pauseTask", group,
                     [](AsyncTaskMgr& engine, const std::wstring& id) { return engine.pauseTask(id); });
}

int32_t ThriftServiceImpl::delTask(const std::string& group) {
  return onTaskGroup("delTask", group,
                     [](AsyncTaskMgr& engine, const std::wstring& id) { return engine.deleteTask(id); });
}

int32_t ThriftServiceImpl::resumeTask(const std::string& group) {
  return onTaskGroup("resumeTask", group,
                     [](AsyncTaskMgr& engine, const std::wstring& id) { return engine.resumeTask(id); });
}

// Answers the result code of the engine's lookup, not a yes or no: RC_OK is the good case, and the
// row itself is dropped.
int32_t ThriftServiceImpl::isTaskExist(const std::string& group) {
  return onTaskGroup("isTaskExist", group, [](AsyncTaskMgr& engine, const std::wstring& id) {
    std::shared_ptr<st_AsyncTransRootNode> row;
    return engine.getTask(id, row);
  });
}

int32_t ThriftServiceImpl::updateFileStatus(const std::string& filePath, const int64_t /*ownerId*/,
                                            const int32_t /*status*/) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  if (context == nullptr) {
    VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "call updateFileStatus can not find default usercontext.");
    // The client gets 4 here, although the log record carries RC_INVALID_PARAM.
    return kNotLoggedInStatus;
  }
  // Whatever the client sends, the cached copy is now being edited.
  LocalEditMgr::GetInstance(context)->updateStatus(Utility::ansiToWide(filePath), LOCALEDIT_EDITING);
  return RC_OK;
}
