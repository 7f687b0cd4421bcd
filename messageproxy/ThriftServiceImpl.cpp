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

int32_t ThriftServiceImpl::addNotify(const int64_t /*handle*/) { return RC_INVALID_PARAM; }

int32_t ThriftServiceImpl::removeNotify(const int64_t /*handle*/) { return RC_INVALID_PARAM; }

int32_t ThriftServiceImpl::sendMessage(const int32_t /*type*/, const std::string& /*msg1*/, const std::string& /*msg2*/,
                                       const std::string& /*msg3*/, const std::string& /*msg4*/,
                                       const std::string& /*msg5*/) {
  return RC_INVALID_PARAM;
}

bool ThriftServiceImpl::needAddFullBackup(const std::string& /*strPath*/) { return false; }

int32_t ThriftServiceImpl::addFullBackup(const std::string& /*strPath*/) { return -1; }

void ThriftServiceImpl::setCurrentFolder(const int64_t /*remoteid*/, const int64_t /*parentid*/,
                                         const int64_t /*ownerid*/) {}

void ThriftServiceImpl::setSelectFile(const std::vector<SevrinThriftService::Select_Files>& /*filelist*/) {}

void ThriftServiceImpl::Open(const std::vector<SevrinThriftService::Select_Files>& /*filelist*/,
                             const std::string& /*group*/) {}

void ThriftServiceImpl::OpenAs(const std::vector<SevrinThriftService::Select_Files>& /*filelist*/,
                               const std::string& /*group*/) {}

void ThriftServiceImpl::GetFilePermission(std::vector<SevrinThriftService::File_Permission>& /*_return*/,
                                          const std::vector<SevrinThriftService::Select_Files>& /*files*/) {}

void ThriftServiceImpl::SetCurrentHWND(const int64_t /*hWnd*/) {}

void ThriftServiceImpl::WriteClipboard(const std::vector<SevrinThriftService::Select_Files>& /*files*/) {}

void ThriftServiceImpl::GetExplorerMsg(std::vector<SevrinThriftService::Explorer_Message>& /*_return*/) {}

void ThriftServiceImpl::GetFileLockStatus(SevrinThriftService::File_Edit_Lock& /*_return*/,
                                          const SevrinThriftService::Select_Files& /*file*/) {}

void ThriftServiceImpl::ReleaseFileLockStatus(const int64_t /*fileid*/, const int64_t /*ownerid*/,
                                              const int64_t /*parentid*/, const std::string& /*name*/) {}
