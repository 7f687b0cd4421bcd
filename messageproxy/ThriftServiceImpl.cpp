#include "messageproxy/ThriftServiceImpl.h"

#include <cinttypes>

#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "transboost/helpers/LanguageConf.h"

namespace {

const char* const kLogCategory = "MessageProxy";

std::string operationName(const char* operation) { return std::string("ThriftServiceImpl::") + operation; }

}  // namespace

ThriftServiceImpl::ThriftServiceImpl() { createLanguageConf(); }

ThriftServiceImpl::~ThriftServiceImpl() { deleteLanguageConf(); }

UserContext* ThriftServiceImpl::getDefaultContext(const char* operation) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  if (context == nullptr) {
    VD_LOG_AS(operationName(operation), LEVEL_ERROR, RC_INVALID_PARAM, "can not find default usercontext.");
  }
  return context;
}

UserContext* ThriftServiceImpl::getUserContextOf(int64_t userId, int32_t userType, const char* operation) {
  UserContext* defaultContext = getDefaultContext(operation);
  if (defaultContext == nullptr) return nullptr;
  UserContextId key;
  key.id = userId;
  key.parentId = defaultContext->getContextId();
  key.type = static_cast<UserContextType>(userType);
  UserContext* context = UserContextMgr::getInstance()->getUserContext(key);
  if (context == nullptr) {
    VD_LOG_AS(operationName(operation), LEVEL_ERROR, RC_INVALID_PARAM, "can not find usercontext of %" PRId64 ".",
              userId);
  }
  return context;
}

UserContext* ThriftServiceImpl::GetUserContext(int64_t ownerId, const char* operation) {
  if (ownerId < 0) return nullptr;
  UserContext* defaultContext = getDefaultContext(operation);
  if (defaultContext == nullptr) return nullptr;
  UserInfoMgr* userInfoMgr = defaultContext->getUserInfoMgr();
  UserContextId key;
  key.id = ownerId;
  key.type =
      userInfoMgr != nullptr && ownerId == userInfoMgr->getUserId() ? UserContext_OwnSpace : UserContext_Teamspace;
  key.parentId = defaultContext->getContextId();
  UserContext* context = UserContextMgr::getInstance()->getUserContext(key);
  if (context == nullptr) {
    VD_LOG_AS(operationName(operation), LEVEL_ERROR, RC_INVALID_PARAM, "can not find usercontext of %" PRId64 ".",
              ownerId);
  }
  return context;
}

int32_t ThriftServiceImpl::getServiceStatus() { return SevrinThriftService::Service_Status::Service_Status_Uninitial; }

int64_t ThriftServiceImpl::getCurrentUserId() {
  UserContext* context = getDefaultContext("getCurrentUserId");
  return context != nullptr ? context->getContextId() : -1;
}

int64_t ThriftServiceImpl::getPersonOnoff() { return 1; }

void ThriftServiceImpl::listRemoteDir(std::vector<SevrinThriftService::File_Node>& /*_return*/,
                                      const int64_t /*fileId*/, const int64_t /*userId*/, const int32_t /*userType*/) {}

void ThriftServiceImpl::listLocalDir(std::vector<SevrinThriftService::File_Node>& /*_return*/,
                                     const std::string& /*localPath*/) {}

void ThriftServiceImpl::GetPathName(std::string& /*_return*/, const int64_t /*fileId*/) {}

bool ThriftServiceImpl::checkFileExist(const int64_t /*fileId*/) { return false; }

int32_t ThriftServiceImpl::upload(const std::string& /*localPath*/, const int64_t /*remoteParentId*/,
                                  const int64_t /*userId*/, const int32_t /*userType*/, const std::string& /*group*/) {
  return RC_INVALID_PARAM;
}

void ThriftServiceImpl::getTask(SevrinThriftService::TransTask_RootNode& /*_return*/, const std::string& /*group*/) {}

int32_t ThriftServiceImpl::pauseTask(const std::string& /*group*/) { return RC_INVALID_PARAM; }

int32_t ThriftServiceImpl::delTask(const std::string& /*group*/) { return RC_INVALID_PARAM; }

int32_t ThriftServiceImpl::resumeTask(const std::string& /*group*/) { return RC_INVALID_PARAM; }

int32_t ThriftServiceImpl::isTaskExist(const std::string& /*group*/) { return RC_INVALID_PARAM; }

void ThriftServiceImpl::createShareLink(std::string& /*_return*/, const int64_t /*fileId*/) {}

void ThriftServiceImpl::listTeamspace(std::vector<SevrinThriftService::TeamSpace_Node>& /*_return*/) {}

void ThriftServiceImpl::listTeamspaceMembers(std::vector<SevrinThriftService::TeamSpaceMember_Node>& /*_return*/,
                                             const int64_t /*teamspaceId*/) {}

int32_t ThriftServiceImpl::getFilePermissions(const int64_t /*userId*/, const int32_t /*userType*/,
                                              const int64_t /*parentId*/) {
  return RC_INVALID_PARAM;
}

void ThriftServiceImpl::getNewName(std::string& /*_return*/, const int64_t /*userId*/, const int32_t /*userType*/,
                                   const int64_t /*parentId*/, const std::string& /*defaultName*/) {}

void ThriftServiceImpl::createFolder(SevrinThriftService::File_Node& _return, const int64_t /*userId*/,
                                     const int32_t /*userType*/, const int64_t /*parentId*/,
                                     const std::string& /*name*/) {
  _return.id = -1;
}

void ThriftServiceImpl::createFolderNoSync(SevrinThriftService::File_Node& _return, const int64_t /*userId*/,
                                           const int32_t /*userType*/, const int64_t /*parentId*/,
                                           const std::string& /*name*/, const int32_t /*extraType*/) {
  _return.id = -1;
}

int32_t ThriftServiceImpl::renameFolder(const int64_t /*userId*/, const int32_t /*userType*/, const int64_t /*fileId*/,
                                        const std::string& /*name*/) {
  return RC_INVALID_PARAM;
}

int32_t ThriftServiceImpl::uploadOutlook(const std::string& /*localPath*/, const int64_t /*remoteParentId*/,
                                         const std::string& /*group*/) {
  return RC_INVALID_PARAM;
}

int32_t ThriftServiceImpl::renameFolderEx(const int64_t /*userId*/, const int32_t /*userType*/,
                                          const int64_t /*fileId*/, const std::string& /*name*/,
                                          const int32_t /*filetype*/) {
  return RC_INVALID_PARAM;
}

int32_t ThriftServiceImpl::uploadOffice(const std::string& /*localPath*/, const int64_t /*remoteParentId*/,
                                        const std::string& /*group*/) {
  return RC_INVALID_PARAM;
}

bool ThriftServiceImpl::isAdministratorUser() { return false; }

void ThriftServiceImpl::getServiceFullPath(std::string& /*_return*/) {}

int32_t ThriftServiceImpl::updateFileStatus(const std::string& /*filePath*/, const int64_t /*ownerId*/,
                                            const int32_t /*status*/) {
  return 4;
}

void ThriftServiceImpl::ListTeamspaceByUser(std::vector<SevrinThriftService::UserTeamSpaceInfo>& /*_return*/,
                                            const int64_t /*userid*/) {}

int32_t ThriftServiceImpl::Remove(const int64_t /*ownerid*/, const int64_t /*parentid*/,
                                  const std::vector<int64_t>& /*fileids*/) {
  return RC_INVALID_PARAM;
}

int32_t ThriftServiceImpl::Copy(const int64_t /*srcownerid*/, const int64_t /*srcparentid*/,
                                const std::vector<SevrinThriftService::Select_Files>& /*fileids*/,
                                const int64_t /*destownerid*/, const int64_t /*destparentid*/) {
  return RC_INVALID_PARAM;
}

int32_t ThriftServiceImpl::Move(const int64_t /*srcownerid*/, const int64_t /*srcparentid*/,
                                const std::vector<SevrinThriftService::Select_Files>& /*fileids*/,
                                const int64_t /*destownerid*/, const int64_t /*destparentid*/) {
  return RC_INVALID_PARAM;
}

int32_t ThriftServiceImpl::downloadFile(const int64_t /*fileid*/, const int64_t /*size*/, const int64_t /*ownerid*/,
                                        const std::string& /*target*/,
                                        const SevrinThriftService::File_Type::type /*fileType*/,
                                        const std::string& /*localpath*/, const std::string& /*group*/) {
  return RC_INVALID_PARAM;
}

void ThriftServiceImpl::getUserName(std::string& /*_return*/) {}

bool ThriftServiceImpl::IsChangeUser() { return false; }

void ThriftServiceImpl::GetUserQuato(std::string& /*_return*/) {}

void ThriftServiceImpl::GetTeamQuato(std::string& /*_return*/, const int64_t /*teamid*/, const int64_t /*id*/) {}
