// "Is this file still held open by another program?" — the question a
// Windows program answers by opening the file with no sharing allowed. Here
// the facility scans the open descriptors of the other processes under
// /proc (those this user may look at) for the file's device and inode.
// Tests install a FakeOpenFileProbe.
#pragma once

#include <set>
#include <string>

#include "platform/ThreadAnnotations.h"
#include "platform/WinTypes.h"

namespace platform {

// The replaceable source of the answer.
class OpenFileProbe {
 public:
  virtual ~OpenFileProbe();

  // True when a process other than this one has the native file `native`
  // open. A missing file is held by nobody.
  virtual bool isHeldByOtherProcess(const std::string& native) = 0;
};

// The facility in use: the one a test installed, else the /proc scan. One
// per process (VD_PROCESS_WIDE): a probe a test installs reaches every module.
VD_PROCESS_WIDE OpenFileProbe& currentOpenFileProbe();

// Installs `probe` (null restores the /proc scan). The caller keeps
// ownership and uninstalls it before destroying it.
VD_PROCESS_WIDE void setOpenFileProbe(OpenFileProbe* probe);

// Stand-in for opening the file at `path` (Windows form or native) for
// reading with no sharing and closing it again: ERROR_SUCCESS when it is a
// file that exists and no other process holds open;
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when it is missing,
// ERROR_ACCESS_DENIED for a folder or an unreadable file,
// ERROR_SHARING_VIOLATION while another process holds it. Sets the last
// error to the same code.
DWORD checkExclusiveAccess(const std::wstring& path);

// A probe for tests: the native paths a test marks as held. The test's
// thread marks them; any thread of the code under test asks.
class FakeOpenFileProbe : public OpenFileProbe {
 public:
  bool isHeldByOtherProcess(const std::string& native) override EXCLUDES(mutex_);
  void hold(const std::string& native) EXCLUDES(mutex_);
  void release(const std::string& native) EXCLUDES(mutex_);

 private:
  locking::Mutex mutex_;
  std::set<std::string> held_ GUARDED_BY(mutex_);
};

}  // namespace platform
