#pragma once
// The filter manager: the table of name rules, the name checks and the
// content check of uploads.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/context/FilterMgr.h"
#include "common/context/Inspect.h"

class KIAChecker;
class UserInfoMgr;

class FilterMgrImpl : public FilterMgr {
 public:
  // Creates the content checker (which loads the content-check library at
  // once) and adds the default rules. `userInfo` is the user-information
  // manager of `context` (not owned; it outlives this manager; null: no
  // file is sensitive), asked for the network type of the content check.
  FilterMgrImpl(UserContext* context, UserInfoMgr* userInfo);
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
  UserContext* context_;
  UserInfoMgr* const userInfo_;
  std::map<std::wstring, int> rules_;
  std::mutex mutex_;
  std::unique_ptr<KIAChecker> checker_;
};
