#pragma once
// The server system configuration of a context: the backup-forbidden rule,
// fetched once and parsed into an attribute mask, excluded folders and the
// server's name filter.
#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "common/context/Inspect.h"
#include "common/context/SysConfigureMgr.h"

class ConfigureMgr;
class NetworkMgr;

class SysConfigureMgrImpl : public SysConfigureMgr {
 public:
  // `configure` and `network` are the configuration and the network manager
  // of its context (not owned; they outlive this manager; either may be null:
  // the rule then cannot be fetched, or the attribute mask has no default).
  SysConfigureMgrImpl(ConfigureMgr* configure, NetworkMgr* network);
  ~SysConfigureMgrImpl() override;

  int getBackupDisableList(std::list<std::wstring>& folders) override;
  bool isBackupDisable(const std::wstring& path) override;
  bool isBackupDisableAttr(int attributes) override;
  SysFilter getSysFilter() override;

  // One item of the rule text: absent, present without a value, or with one.
  struct RuleItem {
    bool present = false;
    std::wstring value;  // empty when there is no value
  };
  // Finds the item `key` in `rule`: the text after the key and one
  // separator character, up to the first ">" after the key.
  static RuleItem findItem(const std::wstring& rule, const std::wstring& key);

  // The monitor root folder named in the product's install folder, without
  // a trailing "\"; empty when there is none.
  static std::wstring monitorRootPath();

  VD_INSPECTOR bool initialised() const { return initialised_.load(); }
  // The attribute mask (valid once initialised).
  VD_INSPECTOR int attributeMask() const { return attributeMask_; }

 private:
  // Runs init once, also when the first queries come on several threads.
  void ensureInit();
  void init();
  void initBackupDisableAttr();
  void initBackupDisableList();
  void initSysFilter();
  // Adds a folder to the list and to the log text.
  void addFolder(const std::wstring& folder, std::wstring& logText);

  ConfigureMgr* const configure_;
  NetworkMgr* const network_;
  std::atomic<bool> initialised_{false};
  std::once_flag once_;
  std::wstring rule_;
  int attributeMask_ = 0;
  std::list<std::wstring> folders_;
  SysFilter filter_;
};
