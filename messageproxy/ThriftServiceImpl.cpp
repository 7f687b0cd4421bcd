/*
 * Ties the life of the process's LanguageConf to the handler object and turns ids sent by a client
 * into user contexts. Both lookups by id start from the default context, whose context id becomes
 * the parent in the key, so they fail when nobody is logged in. Nothing found is kept here: each
 * call asks UserContextMgr again, and the caller must test the returned pointer for null.
 */
#include "messageproxy/ThriftServiceImpl.h"

#include <cinttypes>

#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "rpchelpers/LanguageConf.h"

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
  // The null test comes first, so a default context without a user info manager asks for the
  // teamspace type instead of dereferencing null. With login user id 7, owner 7 gives
  // UserContext_OwnSpace and owner 9 gives UserContext_Teamspace.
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

