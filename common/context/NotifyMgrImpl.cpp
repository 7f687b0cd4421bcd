// The notification manager and its thread.
#include "common/context/internal/NotifyMgrImpl.h"

#include <cwchar>
#include <iomanip>
#include <sstream>

#include "common/context/NotifyRelay.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "platform/Window.h"

namespace {

const char* const kLogCategory = "NotifyMgr";

const wchar_t* const kLocalEditCache = L"\\.VendrelLocalEditCache\\";
const wchar_t* const kLocalEditOpenAs = L"\\.VendrelLocalEditCache\\openas";
const wchar_t* const kViewCache = L"\\.VendrelLocalCache\\";

// The status local editing gives a download into its cache that failed.
constexpr int kLocalEditFailed = 5;

// The decimal integer at the start of `text`; 0 when it starts with none.
long readNumber(const std::wstring& text) { return std::wcstol(text.c_str(), nullptr, 10); }

bool contains(const std::wstring& text, const wchar_t* part) { return text.find(part) != std::wstring::npos; }

// A window handle as a pointer is written: upper-case hexadecimal, at least
// eight digits.
std::wstring handleText(int64_t handle) {
  std::wostringstream out;
  out << std::uppercase << std::hex << std::setw(8) << std::setfill(L'0') << static_cast<uint64_t>(handle);
  return out.str();
}

}  // namespace

NotifyMgrImpl::NotifyMgrImpl(NotifyRelay* relay, int64_t creationId) : relay_(relay) {
  listeners_.push_back(creationId);
  worker_.start();
}

NotifyMgrImpl::~NotifyMgrImpl() {
  stop();
  locking::MutexLock guard(ringLock_);
  for (ExplorerMsgItem* item : explorer_) delete item;
  explorer_.clear();
}

int NotifyMgrImpl::notify(const NOTIFY_PARAM& param) {
  // The poster never waits on the worker, nor does a handler that posts;
  // after a stop the notification is dropped.
  worker_.post([this, param] {
    handle(param);
    handled_.fetch_add(1);
    pruneListeners();
  });
  return 0;
}

void NotifyMgrImpl::addNotify(int64_t window) {
  locking::MutexLock guard(listenerLock_);
  listeners_.push_back(window);
}

void NotifyMgrImpl::removeNotify(int64_t window) {
  locking::MutexLock guard(listenerLock_);
  listeners_.remove(window);
}

int NotifyMgrImpl::getPartUploads(std::vector<PartUploadItem>& items) {
  locking::MutexLock guard(listenerLock_);
  items = partUploads_;
  return 0;
}

void NotifyMgrImpl::removePartUpload(std::wstring uploadAddress, bool all) {
  locking::MutexLock guard(listenerLock_);
  if (all) {
    partUploads_.clear();
    return;
  }
  for (auto it = partUploads_.begin(); it != partUploads_.end(); ++it) {
    if (it->uploadAddress == uploadAddress) {
      partUploads_.erase(it);
      return;
    }
  }
}

void NotifyMgrImpl::stop() {
  // From the worker itself this only asks it to end after the current
  // notification.
  const bool first = !worker_.stopping();
  worker_.stop();
  if (first) {
    VD_LOG_AS("NotifyMgrImpl::notifyThread", LEVEL_EVENT, RC_STOPPED_BY_TASK, "notify thread interrupted.");
  }
}

std::vector<ExplorerMsgItem*> NotifyMgrImpl::getExplorerMsg() {
  locking::MutexLock guard(ringLock_);
  std::vector<ExplorerMsgItem*> items(explorer_.begin(), explorer_.end());
  explorer_.clear();
  return items;
}

void NotifyMgrImpl::handle(const NOTIFY_PARAM& param) {
  switch (param.code) {
    case NOTIFY_TRANS_COMPLETE: {
      const long type = readNumber(param.param2);
      if (contains(param.param3, kLocalEditCache)) {
        if (type == 2) {
          // The copy's baseline is taken before a client can learn of the
          // copy: one that opens and saves it at once must not see its save
          // taken for the downloaded state. The relay runs outside the ring's
          // lock (local editing takes its own locks, and readers of the ring
          // must not wait behind them).
          if (relay_ != nullptr) relay_->localEditUpdateTime(param.param3);
          putExplorerMsg(
              contains(param.param3, kLocalEditOpenAs) ? EXPLORER_LOCAL_EDIT_OPENAS : EXPLORER_LOCAL_EDIT_READY,
              param.param3);
        } else if (type == 1) {
          if (relay_ != nullptr) relay_->localEditUpdateComplete(param.param3, param.param1);
        }
      }
      if (contains(param.param3, kViewCache) && type == 2) putExplorerMsg(EXPLORER_VIEW_CACHE_READY, L"");
      if (type == 1) {
        putExplorerMsg(EXPLORER_REFRESH, handleText(relay_ != nullptr ? relay_->refreshWindow() : 0));
      }
      break;
    }
    case NOTIFY_TRANS_FAILED: {
      if (!contains(param.param3, kLocalEditCache) || relay_ == nullptr) break;
      if (readNumber(param.param2) == 2) {
        relay_->localEditUpdateComplete(param.param3, param.param1);
      } else {
        relay_->localEditUpdateStatus(param.param3, kLocalEditFailed, param.param1);
      }
      break;
    }
    case NOTIFY_PART_UPLOAD:
      addPartUpload(param);
      break;
    case NOTIFY_SERVER_TASK_DONE:
      if (readNumber(param.param6) == 1) putExplorerMsg(EXPLORER_REFRESH, L"");
      break;
    default:
      if (param.code > NOTIFY_EXPLORER_BASE) putExplorerMsg(param.code, param.param1);
      break;
  }
}

void NotifyMgrImpl::addPartUpload(const NOTIFY_PARAM& param) {
  PartUploadItem item;
  item.reserved = 0;
  item.groupId = param.param1;
  item.uploadAddress = param.param3;
  locking::MutexLock guard(listenerLock_);
  // One entry per group: its reader cancels the first entry of a group only.
  for (const PartUploadItem& listed : partUploads_) {
    if (listed.groupId == item.groupId) return;
  }
  if (partUploads_.empty() || !item.uploadAddress.empty()) partUploads_.push_back(item);
}

void NotifyMgrImpl::putExplorerMsg(int code, const std::wstring& text) {
  locking::MutexLock guard(ringLock_);
  putExplorerMsgLocked(code, text);
}

void NotifyMgrImpl::putExplorerMsgLocked(int code, const std::wstring& text) {
  ExplorerMsgItem* item = new ExplorerMsgItem();
  item->code = code;
  item->param = text;
  if (explorer_.size() >= kExplorerCapacity) {
    delete explorer_.front();
    explorer_.pop_front();
  }
  explorer_.push_back(item);
}

void NotifyMgrImpl::pruneListeners() {
  locking::MutexLock guard(listenerLock_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (worker_.stopping()) return;
    if (!platform::IsWindow(*it)) {
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
}
