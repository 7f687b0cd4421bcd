#pragma once
// The configuration manager and the path manager of a context.
#include <cstdint>
#include <map>
#include <string>

#include "common/context/ConfigureMgr.h"
#include "common/context/PathMgr.h"
#include "foundation/ThreadAnnotations.h"

// Any thread of the context reads and changes the configuration.
class ConfigureMgrImpl : public ConfigureMgr {
 public:
  // The settings of the INI file at `path` (the program-wide ones only while
  // it is empty).
  explicit ConfigureMgrImpl(const std::wstring& path);
  ~ConfigureMgrImpl() override;

  int save() override EXCLUDES(lock_);
  int load() override EXCLUDES(lock_);
  // The record itself, for callers that read single fields without the lock.
  Configure* getConfigure() override;
  int setUser(int64_t id, int64_t parentId) override EXCLUDES(lock_);
  Configure getConfigureCopy() override EXCLUDES(lock_);
  void updateConfigure(const std::function<void(Configure&)>& change) override EXCLUDES(lock_);

 private:
  // Reads the rows of the program-wide Config.ini into the record.
  void readProgramRows() REQUIRES(lock_);
  // load and save with the record lock held by the caller.
  int loadLocked() REQUIRES(lock_);
  int saveLocked() REQUIRES(lock_);

  // Guards the record's fields and the path against load and setUser while
  // readers take copies.
  locking::SharedMutex lock_;
  std::wstring path_ GUARDED_BY(lock_);
  Configure* const configure_ PT_GUARDED_BY(lock_);
};

class PathMgrImpl : public PathMgr {
 public:
  explicit PathMgrImpl(UserContext* context);
  ~PathMgrImpl() override;

  FileObjectId getRootPath() override;

 private:
  UserContext* context_;
};

// Parses an MFTMaxSize text ("C:1000|D:2000") into a map from the upper-case
// drive text to its size; pieces without ":" are skipped, a later piece
// replaces an earlier one with the same key.
std::map<std::wstring, int64_t> parseMftMaxSize(const std::wstring& text);
