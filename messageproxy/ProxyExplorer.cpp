// Explorer integration of the shell clients: their listener windows, their
// own notifications, the view window of the hot keys and the queue of
// explorer messages of the logged-in user's own context.
#include <cinttypes>

#include "common/context/HotKeyMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "messageproxy/ThriftServiceImpl.h"

namespace {

const char* const kLogCategory = "MessageProxy";

// The notification manager of the default context; null (logged) when
// nobody is logged in.
NotifyMgr* defaultNotifyMgr(ThriftServiceImpl& handler, const char* operation) {
  UserContext* context = handler.getDefaultContext(operation);
  return context != nullptr ? context->getNotifyMgr() : nullptr;
}

}  // namespace

// Registers a listener window. 0, or -1000 when nobody is logged in.
int32_t ThriftServiceImpl::addNotify(const int64_t handle) {
  NotifyMgr* notifyMgr = defaultNotifyMgr(*this, "addNotify");
  if (notifyMgr == nullptr) return RC_INVALID_PARAM;
  notifyMgr->addNotify(handle);
  return 0;
}

// Forgets a listener window. 0, or -1000 when nobody is logged in.
int32_t ThriftServiceImpl::removeNotify(const int64_t handle) {
  NotifyMgr* notifyMgr = defaultNotifyMgr(*this, "removeNotify");
  if (notifyMgr == nullptr) return RC_INVALID_PARAM;
  notifyMgr->removeNotify(handle);
  return 0;
}

// Posts a client's notification; a code above 8192 comes back through
// GetExplorerMsg with msg1. The manager's result, or -1000 when nobody is
// logged in.
int32_t ThriftServiceImpl::sendMessage(const int32_t type, const std::string& msg1, const std::string& msg2,
                                       const std::string& msg3, const std::string& msg4, const std::string& msg5) {
  NotifyMgr* notifyMgr = defaultNotifyMgr(*this, "sendMessage");
  if (notifyMgr == nullptr) return RC_INVALID_PARAM;
  const NOTIFY_PARAM param(type, Utility::utf8ToWide(msg1), Utility::utf8ToWide(msg2), Utility::utf8ToWide(msg3),
                           Utility::utf8ToWide(msg4), Utility::utf8ToWide(msg5), std::wstring(), std::wstring());
  return notifyMgr->notify(param);
}

// Names the view window whose hot keys count and whose handle the refresh
// messages carry: its low 32 bits, as a window handle is 32 bits wide.
// Nothing happens while nobody is logged in.
void ThriftServiceImpl::SetCurrentHWND(const int64_t hWnd) {
  if (UserContextMgr::getInstance()->getDefaultUserContext() == nullptr) return;
  const HWND window = static_cast<HWND>(static_cast<uint32_t>(static_cast<uint64_t>(hWnd) & 0xFFFFFFFFu));
  HotKeyMgr* hotKeys = HotKeyMgr::GetInstance();
  hotKeys->SetCurHwnd(window);
  hotKeys->SetRefreshHwnd(window);
}

// Hands out every queued explorer message, oldest first, and empties the
// queue. Empty while nobody is logged in.
void ThriftServiceImpl::GetExplorerMsg(std::vector<SevrinThriftService::Explorer_Message>& _return) {
  UserContext* context = UserContextMgr::getInstance()->getDefaultUserContext();
  NotifyMgr* notifyMgr = context != nullptr ? context->getNotifyMgr() : nullptr;
  if (notifyMgr == nullptr) return;
  for (ExplorerMsgItem* item : notifyMgr->getExplorerMsg()) {
    if (item == nullptr) continue;
    SevrinThriftService::Explorer_Message message;
    message.msg = item->code;
    message.param = Utility::wideToUtf8(item->param);
    _return.push_back(message);
    delete item;
  }
}

// Looks up the owner's context, which makes the context of a teamspace the
// first time; nothing is stored.
void ThriftServiceImpl::setCurrentFolder(const int64_t /*remoteid*/, const int64_t /*parentid*/,
                                         const int64_t ownerid) {
  GetUserContext(ownerid, "setCurrentFolder");
}

// The selection is not used.
void ThriftServiceImpl::setSelectFile(const std::vector<SevrinThriftService::Select_Files>& /*filelist*/) {}
