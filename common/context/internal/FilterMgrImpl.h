#pragma once
// The filter manager: the table of name rules, the name checks and the
// content check of uploads.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/context/FilterMgr.h"
#include "common/context/Inspect.h"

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

  bool isFiltered(const std::wstring& path) override;
  int addFilter(const std::wstring& text, int type) override;
  bool isKIA(const std::wstring& path) override;
  int checkName(const std::wstring& path) override;

  // The longest file name checkName accepts.
  static constexpr size_t kMaxNameLength = 246;

  // The stored rules: pattern -> type.
  VD_INSPECTOR std::map<std::wstring, int> rules() {
    std::lock_guard<std::mutex> guard(mutex_);
    return rules_;
  }

 private:
  UserInfoMgr* const userInfo_;
  std::map<std::wstring, int> rules_;
  std::mutex mutex_;
  std::unique_ptr<KIAChecker> checker_;
};
