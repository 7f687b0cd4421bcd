#pragma once
// What the notification thread hands on to parts of the library that sit
// above the context layer (local editing) or arrive later (the hot-key
// manager's refresh window). Each part registers its function when it starts;
// an unregistered function is skipped.
#include <cstdint>
#include <functional>
#include <string>

#include "common/VDCommonExport.h"

class UserContext;

struct NotifyHooks {
  // LocalEditMgr::updateTime / updateComplete / updateStatus for a path in the
  // local-edit cache, with the context of the notification manager.
  std::function<void(UserContext*, const std::wstring&)> localEditUpdateTime;
  std::function<void(UserContext*, const std::wstring&)> localEditUpdateComplete;
  std::function<void(UserContext*, const std::wstring&, int)> localEditUpdateStatus;
  // The hot-key manager's refresh window handle.
  std::function<int64_t()> refreshWindow;
};

// Replaces the registered functions (the whole set).
VDCOMMON_API void setNotifyHooks(const NotifyHooks& hooks);

// A copy of the registered functions.
VDCOMMON_API NotifyHooks notifyHooks();
