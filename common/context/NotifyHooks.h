#pragma once
// What the notification thread hands on to parts of the library that sit
// above the context layer (local editing), and a replacement of the hot-key
// manager's refresh window. Each part registers its function when it starts;
// an unregistered function is skipped.
#include <cstdint>
#include <functional>
#include <string>

#include "common/VDCommonExport.h"

class UserContext;

struct NotifyHooks {
  // LocalEditMgr::updateTime / updateComplete / updateStatus for a path in the
  // local-edit cache, with the context of the notification manager. The last
  // text of updateComplete and updateStatus is the transfer group the
  // notification is about.
  std::function<void(UserContext*, const std::wstring&)> localEditUpdateTime;
  std::function<void(UserContext*, const std::wstring&, const std::wstring&)> localEditUpdateComplete;
  std::function<void(UserContext*, const std::wstring&, int, const std::wstring&)> localEditUpdateStatus;
  // Replaces the hot-key manager's refresh window handle when set.
  std::function<int64_t()> refreshWindow;
};

// Replaces the registered functions (the whole set).
VDCOMMON_API void setNotifyHooks(const NotifyHooks& hooks);

// A copy of the registered functions.
VDCOMMON_API NotifyHooks notifyHooks();
