// Status and account queries of the integration clients: the service's work
// mode, who is logged in, the personal-space switch, the space quotas and
// where the service program lives. None of them changes anything.
#include <string>

#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/context/WorkModeMgr.h"
#include "common/resources/TeamspaceResMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "messageproxy/internal/HandlerSupport.h"
#include "rpchelpers/ServiceUtility.h"

namespace {

const char* const kLogCategory = "MessageProxy";

}  // namespace

// The number from WorkModeMgr goes out unchanged, so clients read work modes as Service_Status
// values and the two numberings must agree.
int32_t ThriftServiceImpl::getServiceStatus() {
  UserContext* context = getDefaultContext("getServiceStatus");
  if (context == nullptr) return SevrinThriftService::Service_Status::Service_Status_Uninitial;
  return context->getWorkmodeMgr()->getWorkMode();
}

// The context id of the default context serves as the user id; listTeamspace relies on the same
// equality.
int64_t ThriftServiceImpl::getCurrentUserId() {
  UserContext* context = getDefaultContext("getCurrentUserId");
  return context != nullptr ? context->getContextId() : -1;
}

int64_t ThriftServiceImpl::getPersonOnoff() {
  // Without a login the switch reads as on, as it does when the request fails.
  UserContext* context = getDefaultContext("getPersonOnoff");
  if (context == nullptr) return 1;
  return context->getUserInfoMgr()->getPersonOnoff();
}

void ThriftServiceImpl::getUserName(std::string& _return) {
  UserContext* context = getDefaultContext("getUserName");
  if (context == nullptr) return;
  UserInfoMgr* userInfo = context->getUserInfoMgr();
  StorageUserInfo info = proxy::emptyUserInfo();
  // The result code is not looked at: the answer is whatever name info holds after the call,
  // starting from emptyUserInfo().
  userInfo->getCurUserInfo(userInfo->getUserId(), info);
  _return = info.name;
}

// A constant answer, given without looking for a login.
bool ThriftServiceImpl::IsChangeUser() { return false; }

bool ThriftServiceImpl::isAdministratorUser() {
  UserContext* context = getDefaultContext("isAdministratorUser");
  if (context == nullptr) return false;
  return context->getUserInfoMgr()->isAdministratorUser();
}

// Needs no login, unlike the other queries that return a text here.
void ThriftServiceImpl::getServiceFullPath(std::string& _return) {
  _return = Utility::wideToUtf8(Utility::getModuleDirectory());
}

// Answers two pairs split by a bar: used and limit as readable sizes, then the same two as plain
// numbers. With spaceUsed 1024 and spaceQuota 0, the first pair ends in "/UnLimit" and the second
// is "1024/0". The context is fetched directly from UserContextMgr, so a missing login leaves no
// log record from this function.
void ThriftServiceImpl::GetUserQuato(std::string& _return) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  if (context == nullptr) return;
  UserInfoMgr* userInfo = context->getUserInfoMgr();
  StorageUserInfo info = proxy::emptyUserInfo();
  if (userInfo->getUserInfo(userInfo->getUserId(), info) != RC_OK) return;
  const std::wstring used = Utility::formatFileSize(info.spaceUsed);
  const std::wstring limit = info.spaceQuota > 0 ? Utility::formatFileSize(info.spaceQuota) : L"UnLimit";
  _return = Utility::wideToUtf8(used + L"/" + limit + L"|" + std::to_wstring(info.spaceUsed) + L"/" +
                                std::to_wstring(info.spaceQuota));
}

// Gives only the readable pair, without the plain numbers of GetUserQuato, and writes a quota of
// zero or less as "--". A failed request therefore still answers a text, the formatted zero
// followed by "/--"; only a missing login leaves `_return` untouched.
void ThriftServiceImpl::GetTeamQuato(std::string& _return, const int64_t teamid, const int64_t id) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  if (context == nullptr) return;
  // A failed request leaves the zero sizes of the empty membership.
  TeamspaceMembership membership;
  context->getTeamspaceResMgr()->getTeamspaceMembership(membership, teamid, id);
  const TeamspaceNode& team = membership.teamspace;
  const std::wstring limit = team.spaceQuota > 0 ? Utility::formatFileSize(team.spaceQuota) : L"--";
  _return = Utility::wideToUtf8(Utility::formatFileSize(team.spaceUsed) + L"/" + limit);
}
