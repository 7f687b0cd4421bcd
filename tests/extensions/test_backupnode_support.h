// Shared set-up of the change-journal reader and backup node tests: a private
// drive table and program folder, the user-context manager, a context with
// doubles of the managers the backup reads, and the fake cloud server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/context/ConfigureMgr.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "net/rest/Configure.h"
#include "platform/ChangeJournal.h"
#include "platform/Path.h"
#include "tests/support/TestSupport.h"

// Puts doubles into a context's manager slots; the context then owns them.
class UserContextTestAccess {
 public:
  static void setSysConfigureMgr(UserContext& context, SysConfigureMgr* manager) {
    put(context.sysConfigureMgr_, manager);
  }
  static void setAsyncTaskMgr(UserContext& context, AsyncTaskMgr* manager) { put(context.asyncTaskMgr_, manager); }

 private:
  template <class T>
  static void put(UserContext::Slot<T>& slot, T* manager) {
    slot.ptr.store(manager);
    slot.owned = true;
    slot.destroy = [](void* p) { delete static_cast<T*>(p); };
  }
};

namespace backupnodetest {

// The server's system configuration as a test sets it, with a hook called
// for every path the walk asks about. The context's managers take it when
// they are made, so a test changes it in place rather than replacing it.
class FakeSysConfigureMgr : public SysConfigureMgr {
 public:
  int getBackupDisableList(std::list<std::wstring>& folders) override {
    folders = disabled;
    return 0;
  }
  bool isBackupDisable(const std::wstring& path) override {
    std::function<void(const std::wstring&)> hook;
    {
      std::lock_guard<std::mutex> guard(hookLock_);
      hook = onPath_;
    }
    if (hook) hook(path);
    for (const auto& folder : disabled)
      if (folder == path) return true;
    return false;
  }
  void setHook(std::function<void(const std::wstring&)> hook) {
    std::lock_guard<std::mutex> guard(hookLock_);
    onPath_ = std::move(hook);
  }
  bool isBackupDisableAttr(int attributes) override { return (attributes & disableMask) != 0; }
  SysFilter getSysFilter() override { return filter; }

  std::list<std::wstring> disabled;
  int disableMask = 0;
  SysFilter filter;

 private:
  std::mutex hookLock_;
  std::function<void(const std::wstring&)> onPath_;
};

// Drives C: (and those given) in a temporary folder, the program folder with
// the shipped settings, and the user-context manager around each test.
class BackupFixture : public ::testing::Test {
 protected:
  explicit BackupFixture(const std::string& letters = "C") : drives(letters) {
    platform::reloadDriveTable();
    for (const char* name : {"Config.ini", "log4cpp.conf"}) {
      std::filesystem::copy_file(std::string(VENDREL_SOURCE_DIR) + "/foundation/dist/" + name,
                                 drives.programDir() + "/" + name);
    }
    hub = UserContextMgr::getInstance();
    context = hub->createUserContext(-1000);
    sys = new FakeSysConfigureMgr();
    UserContextTestAccess::setSysConfigureMgr(*context, sys);
  }
  ~BackupFixture() override {
    platform::stopChangeJournals();
    UserContextMgr::releaseInstance();
  }

  // Native path of a Windows-form path.
  static std::string native(const std::wstring& path) { return platform::toNativePath(path); }
  std::string root(char letter = 'C') const { return drives.root(letter); }

  vendrel::test::TestDrives drives;
  UserContextMgr* hub = nullptr;
  UserContext* context = nullptr;
  FakeSysConfigureMgr* sys = nullptr;  // owned by the context
};

}  // namespace backupnodetest
