#pragma once
// What the notification thread hands on beyond its own queues: the transfer
// results of files in the local-edit cache, for local editing (which sits
// above this layer), and the handle of the window that refresh messages
// name (the hot-key manager's). The assembly gives each notification
// manager the library's relay when it builds it. Called on the notification
// thread with none of the manager's locks held.
#include <cstdint>
#include <string>

#include "common/VDCommonExport.h"

class NotifyRelay {
 public:
  virtual ~NotifyRelay() = default;

  // LocalEditMgr::updateTime / updateComplete / updateStatus for a path in
  // the local-edit cache; `group` is the transfer group the notification is
  // about.
  virtual void localEditUpdateTime(const std::wstring& path) = 0;
  virtual void localEditUpdateComplete(const std::wstring& path, const std::wstring& group) = 0;
  virtual void localEditUpdateStatus(const std::wstring& path, int status, const std::wstring& group) = 0;
  // The window handle that a refresh message carries.
  virtual int64_t refreshWindow() = 0;
};

// The library's relay: local editing's manager when one exists, and the
// hot-key manager's refresh window. Defined with the assembly.
VDCOMMON_API NotifyRelay& libraryNotifyRelay();
