#pragma once
// The filter manager: the table of name rules, the name checks and the
// content check of uploads. Any thread of the context asks it.
#include <map>
#include <memory>
#include <string>

#include "common/context/FilterMgr.h"
#include "common/context/Inspect.h"
#include "foundation/ThreadAnnotations.h"

class ConfigureMgr;
class KIAChecker;
class UserInfoMgr;

class FilterMgrImpl : public FilterMgr {
 public:
  // Creates the content checker (which loads the content-check library at
  // once, from the program folder that `configure` records) and adds the
  // default rules. `configure` and `userInfo` are the configuration and the
  // user-information manager of its context (not owned; they outlive this
  // manager; a null `userInfo`: no file is sensitive); the latter is asked
  // for the network type of the content check.
  FilterMgrImpl(ConfigureMgr* configure, UserInfoMgr* userInfo);
  ~FilterMgrImpl() override;

  bool isFiltered(const std::wstring& path) override EXCLUDES(mutex_);
  int addFilter(const std::wstring& text, int type) override EXCLUDES(mutex_);
  bool isKIA(const std::wstring& path) override;
  int checkName(const std::wstring& path) override;

  // The longest file name checkName accepts.
  static constexpr size_t kMaxNameLength = 246;

  // The stored rules: pattern -> type.
  VD_INSPECTOR std::map<std::wstring, int> rules() EXCLUDES(mutex_) {
    locking::MutexLock guard(mutex_);
    return rules_;
  }

 private:
  UserInfoMgr* const userInfo_;
  locking::Mutex mutex_;
  std::map<std::wstring, int> rules_ GUARDED_BY(mutex_);
  // Made by the constructor and kept until the destructor; it takes its own
  // lock.
  std::unique_ptr<KIAChecker> checker_;
};
