// VDThriftService: the UI's transfer requests. Each item of the request's
// list becomes one task group of its own (a new upper-case UUID); the owner's
// user context is made sure of, and the whole list goes to the transfer
// engine in one call.
#include <cstdint>
#include <list>
#include <memory>

#include <json/value.h>

#include "common/context/FileObjectId.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonParser.h"
#include "transboost/TransBoostUtility.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/JsonArgs.h"
#include "rpchelpers/RpcPaths.h"
#include "rpchelpers/UserConfigReader.h"

namespace {

const char* const kLogCategory = "VendrelThransService";

// The value logged for an address (the low 32 bits, as the log always shows).
unsigned addressOf(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

std::wstring newGroupId() { return Utility::toUpperW(Utility::createUuidW()); }

// Makes sure that the context {userId, own, type} exists; the engine finds
// it later by the user id.
void ensureOwnerContext(int64_t userId, int64_t own, UserContextType type) {
  // The context the call returns is not used; the call is made for its effect on the manager
  // alone. The parent is the context id of the logged-in user, also when the owner is someone
  // else.
  UserContextId key;
  key.id = userId;
  key.parentId = own;
  key.type = type;
  UserContextMgr::getInstance()->getUserContext(key);
}

}  // namespace

// Null has two causes, nobody logged in or a context without an engine, and both callers turn
// either into -1. The engine is the one of the logged-in user even when the files belong to
// another owner; that owner reaches it only as the user id passed with the list.
AsyncTaskMgr* VendrelTransThriftService::transferEngine() {
  UserContext* context = currentContext();
  return context != nullptr ? context->getAsyncTaskMgr() : nullptr;
}

// Builds the complete parameter list before the engine is touched, so a request that fails on one
// item queues none of them. Returns -1 without a login, a readable request or an engine,
// RC_INVALID_PARAM for a path that cannot be mapped, 0 when there is nothing to upload, and
// otherwise the engine's own result.
int32_t VendrelTransThriftService::Upload(const std::string& uploadJson) {
  const char* const function = "VendrelTransThriftService::Upload";
  VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::Upload:uploadinfo:%x", addressOf(&uploadJson));
  UserContext* context = currentContext();
  if (context == nullptr || uploadJson.empty()) return -1;
  Json::Value root;
  if (!jsonargs::parse(uploadJson, root)) return -1;
  int userType = 0;
  jsonargs::readInt(root, "usertype", userType);

  std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>> params;
  int64_t userId = -1;
  // On a non-const Json::Value this lookup adds a null member when the name is missing. The array
  // test then fails and the request ends as an empty one, with 0.
  const Json::Value& list = root["uploadlist"];
  if (list.isArray()) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const Json::Value& item = list[i];
      std::wstring given;
      int64_t remoteParentId = 0;
      int fileType = -1;
      jsonargs::readWString(item, "localpath", given);
      jsonargs::readInt64(item, "remoteparentid", remoteParentId);
      jsonargs::readInt(item, "type", fileType);
      // The first item decides the owner of the whole list. With the user ids 7 and 9 in two
      // items, both files are uploaded for 7.
      if (i == 0) jsonargs::readInt64(item, "userid", userId);
      auto param = std::make_shared<st_AsyncUploadTaskParamEx>();
      if (!pathFromRpc(given, param->localPath)) {
        VD_LOG_AS(function, LEVEL_ERROR, RC_INVALID_PARAM, "the local path %s lies on no drive.",
                  Utility::wideToUtf8(given).c_str());
        return RC_INVALID_PARAM;
      }
      // Without a type in the request the disk decides: a directory gives 0, and everything else
      // gives 1, including a path that does not exist.
      if (fileType == -1) fileType = Utility::isDirectory(param->localPath) ? 0 : 1;
      param->fileType = fileType;
      param->size = 0;
      // The size stays 0 for folders and for files that are not there, so the size is asked for
      // only where a file can answer.
      if (fileType == 1 && Utility::pathExists(param->localPath)) param->size = Utility::getFileSize(param->localPath);
      param->remoteParentId = remoteParentId;
      param->groupId = newGroupId();
      params.push_back(param);
    }
  }
  // A missing or empty list counts as success, and this is settled before a context or an engine
  // is needed.
  if (params.empty()) return 0;

  // The logged-in user's own space is the context whose id is the cloud user
  // id: the engine finds the context of a task by that id (the user id of the
  // login reply may differ from it).
  const int64_t own = context->getContextId();
  // -1 means that the first item named no owner, so the upload goes to the logged-in user's own
  // space.
  if (userId == -1) userId = own;
  if (userId >= 0) {
    // A Space4 context is made sure of even for the user's own id, a Teamspace context only for a
    // foreign one. With own = 12 and another usertype, user id 12 needs nothing more, while user
    // id 40 gets the Teamspace context {40, 12}.
    if (userType == UserContext_Space4) {
      ensureOwnerContext(userId, own, UserContext_Space4);
    } else if (userId != own) {
      ensureOwnerContext(userId, own, UserContext_Teamspace);
    }
  }
  AsyncTaskMgr* engine = transferEngine();
  if (engine == nullptr) {
    VD_LOG_AS(function, LEVEL_ERROR, -1, "transfer engine not available.");
    return -1;
  }
  // The contexts must be in place before this call, because the engine looks up the owner by
  // userId.
  const int result = engine->uploads(params, ATT_Upload, userId);
  VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::userid %d", static_cast<int>(userId));
  return result;
}

int32_t VendrelTransThriftService::Download(const std::string& downloadJson) {
  VD_LOG_AS("VendrelTransThriftService::Download", LEVEL_EVENT, 0,
            "VendrelTransThriftService::Download:operainfo:%s,usercontext:%x", downloadJson.c_str(),
            addressOf(currentContext()));
  // The three download requests differ only in the kind and in the function name used for the log.
  // The normal kind keeps the type given in each item, so it is the only one that can pass on a
  // folder.
  return queueDownloads(downloadJson, ADK_Normal, "VendrelTransThriftService::Download");
}

int32_t VendrelTransThriftService::DownloadPdf(const std::string& downloadJson) {
  VD_LOG_AS("VendrelTransThriftService::DownloadPdf", LEVEL_EVENT, 0,
            "--VendrelTransThriftService::DownloadPdf:operainfo:%s,usercontext:%x", downloadJson.c_str(),
            addressOf(currentContext()));
  return queueDownloads(downloadJson, ADK_PdfPreview, "VendrelTransThriftService::DownloadPdf");
}

int32_t VendrelTransThriftService::DownloadOnlineFile(const std::string& downloadJson) {
  VD_LOG_AS("VendrelTransThriftService::DownloadOnlineFile", LEVEL_EVENT, 0,
            "VendrelTransThriftService::DownloadOnlineFile:operainfo:%s,usercontext:%x", downloadJson.c_str(),
            addressOf(currentContext()));
  return queueDownloads(downloadJson, ADK_OnlineEdit, "VendrelTransThriftService::DownloadOnlineFile");
}

// Common body of the three download requests. As in Upload, the engine gets the list only after
// every item has been accepted, but local folders are created along the way and remain when a
// later item is refused.
int32_t VendrelTransThriftService::queueDownloads(const std::string& downloadJson, int kind, const char* function) {
  UserContext* context = currentContext();
  if (context == nullptr || downloadJson.empty()) return -1;
  Json::Value root;
  if (!jsonargs::parse(downloadJson, root)) return -1;
  int userType = 0;
  jsonargs::readInt(root, "usertype", userType);

  std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>> params;
  int64_t userId = -1;
  const Json::Value& list = root["downloadlist"];
  if (list.isArray()) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const Json::Value& item = list[i];
      int64_t fileId = 0;
      // Declared inside the loop, so an item without a user id does not inherit the one of the
      // item before it.
      int64_t owner = -1;
      int64_t size = 0;
      // The groupId of the request belongs to the content and serves only the PDF size query. It
      // is unrelated to param->groupId, which is a new UUID for the task group.
      int64_t contentGroupId = 0;
      int type = -1;
      std::wstring objectId;
      std::wstring given;
      auto param = std::make_shared<st_AsyncDownloadTaskParamEx>();
      jsonargs::readInt64(item, "fileid", fileId);
      jsonargs::readInt(item, "type", type);
      jsonargs::readInt64(item, "userid", owner);
      jsonargs::readWString(item, "name", param->name);
      jsonargs::readInt64(item, "size", size);
      jsonargs::readInt64(item, "groupId", contentGroupId);
      jsonargs::readWString(item, "objectId", objectId);
      jsonargs::readWString(item, "localpath", given);
      // Each item's owner is used for its own size lookup below, but only the first one goes to
      // the engine as the owner of the list.
      if (i == 0) userId = owner;

      param->remoteId = fileId;
      // The preview and online-edit kinds always concern a single file, so whatever type the
      // request gives is replaced by 1.
      param->fileType = kind == ADK_Normal ? type : 1;
      param->size = size;
      param->downloadKind = kind;
      param->groupId = newGroupId();
      // An item without a localpath goes to the configured download folder; only a path that came
      // with the request has to pass pathFromRpc.
      if (given.empty()) {
        param->localParent = UserConfigReader::readString(L"SETTINGS", L"DownloadPath", L"c:");
      } else if (!pathFromRpc(given, param->localParent)) {
        VD_LOG_AS(function, LEVEL_ERROR, RC_INVALID_PARAM, "the local folder %s lies on no drive.",
                  Utility::wideToUtf8(given).c_str());
        return RC_INVALID_PARAM;
      }
      if (!Utility::pathExists(param->localParent)) {
        VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::local path is not exist,create! path:%s",
                  Utility::wideToAnsi(param->localParent).c_str());
        Utility::createDirectories(param->localParent);
      }
      if (kind == ADK_Normal) {
        if (param->fileType == 1) {
          SyncFileSystemMgr* fileSystem = context->getSyncFileSystemMgr();
          FileObjectId remote;
          remote.id = fileId;
          remote.ownerId = owner;
          FILE_DIR_INFO entry;
          // The size known to the sync file system takes precedence over the one in the request,
          // which stays in force when the lookup fails.
          if (fileSystem != nullptr && fileSystem->getProperty(remote, entry, 1) == 0) param->size = entry.size;
        }
      } else if (UserInfoMgr* userInfoMgr = context->getUserInfoMgr()) {
        DownloadFile file;
        file.fileTotalSize = -1;
        int result;
        if (kind == ADK_PdfPreview) {
          result = userInfoMgr->getDownloadPdfSize(contentGroupId, objectId, file);
        } else {
          // An online edit is found by owner and file id, a PDF preview by content group and
          // object id. When either query fails, the size from the request is kept.
          result = userInfoMgr->getNewDownload(owner, fileId, file, false);
          VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService url:%s,size %d", file.downloadUrl.c_str(),
                    static_cast<int>(file.fileTotalSize));
        }
        if (result == 0) param->size = file.fileTotalSize;
      }
      params.push_back(param);
    }
  }
  if (params.empty()) return 0;

  const int64_t own = context->getContextId();
  if (userId >= 0) {
    // Space16 stands alone, whereas a foreign owner gets a Teamspace context and, for Space4, a
    // second one under the same id. With own = 12, user id 40 and usertype Space4, both {40, 12,
    // Teamspace} and {40, 12, Space4} are made sure of.
    if (userType == UserContext_Space16) {
      ensureOwnerContext(userId, own, UserContext_Space16);
    } else if (userId != own) {
      ensureOwnerContext(userId, own, UserContext_Teamspace);
      if (userType == UserContext_Space4) ensureOwnerContext(userId, own, UserContext_Space4);
    }
  }
  AsyncTaskMgr* engine = transferEngine();
  if (engine == nullptr) {
    VD_LOG_AS(function, LEVEL_ERROR, -1, "transfer engine not available.");
    return -1;
  }
  return engine->downloads(params, ATT_Download, userId);
}
