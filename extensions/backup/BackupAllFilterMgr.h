// The selection of the whole-disk backup: which local paths it covers, from
// the task's selected (include) and excluded folders. It keeps the stored
// paths in step with the file system (a selected folder that was moved or
// renamed keeps its identity through its file id) and applies a changed
// selection to the volume databases, cancelling the queued uploads of
// entries that left it.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "foundation/ThreadAnnotations.h"

class SysConfigureMgr;
class BackupAllMgr;
class UserContext;
class AsyncTaskMgr;
class BackupAllDbMgr;

// Types of the path map.
enum BackupPathType {
  BA_PATH_INCLUDE = 0,
  BA_PATH_EXCLUDE = 1,
};

// The slot order is fixed: never insert an operation in between.
class VDEXTENSIONS_API BackupAllFilterMgr {
 public:
  virtual ~BackupAllFilterMgr();

  // 1: adds to `ids` the file id of every stored selected folder of the
  // volume that lies below a folder of the drive's root (those directly
  // under the root are reached by the walk from the root). 0.
  virtual int getSelectedIds(const std::wstring& volume, std::set<int64_t>& ids) = 0;
  // 2: brings the stored selected and excluded paths in step with the file
  // system and adds them to the path map. 0.
  virtual int refreshPaths() = 0;
  // 3: excludes every node of the volumes that left the selection, cancels
  // their queued uploads and removes those volumes. 0.
  virtual int removeDeselectedVolumes() = 0;
  // 4: applies the stored selection to the nodes of every selected volume
  // and cancels the uploads that it excludes now. 0.
  virtual int applyFilterChange() = 0;
  // 5: the type of a path listed itself: true when excluded, false when
  // selected, `defaultValue` when not listed.
  virtual bool isExcluded(const std::wstring& path, bool defaultValue) = 0;
  // 6: true when the selection does not cover the path: the nearest listed
  // folder at or above it is excluded, or none is listed.
  virtual bool isFiltered(const std::wstring& path) = 0;

  // A filter over the stored selection.
  static BackupAllFilterMgr* create(UserContext* context);
  // A filter over the given selection; nothing is read from the task.
  static BackupAllFilterMgr* create(UserContext* context, const std::list<std::wstring>& include,
                                    const std::list<std::wstring>& exclude);
};

// The scan's filter is refreshed by the backup's thread and by RPC threads
// (a changed selection); the walks of the scans ask it on their thread.
class VDEXTENSIONS_API BackupAllFilterMgrImpl : public BackupAllFilterMgr {
 public:
  // The databases are those of `dbs`; `owner` is the backup manager that
  // made this filter (not owned; it outlives it), which closes the task when
  // nothing selected is left. A filter that only reads the selection, or is
  // made on its own through the interface, has none (null) and tells no one.
  BackupAllFilterMgrImpl(UserContext* context, BackupAllDbMgr& dbs, const std::map<std::wstring, int>& paths,
                         unsigned maxLength, BackupAllMgr* owner);
  // As the creates of the interface, with the databases of `dbs`.
  static BackupAllFilterMgrImpl* create(UserContext* context, BackupAllDbMgr& dbs, BackupAllMgr* owner);
  static BackupAllFilterMgrImpl* create(UserContext* context, BackupAllDbMgr& dbs,
                                        const std::list<std::wstring>& include, const std::list<std::wstring>& exclude);
  ~BackupAllFilterMgrImpl() override;
  BackupAllFilterMgrImpl(const BackupAllFilterMgrImpl&) = delete;
  BackupAllFilterMgrImpl& operator=(const BackupAllFilterMgrImpl&) = delete;

  int getSelectedIds(const std::wstring& volume, std::set<int64_t>& ids) override;
  int refreshPaths() override EXCLUDES(mutex_);
  int removeDeselectedVolumes() override;
  int applyFilterChange() override;
  bool isExcluded(const std::wstring& path, bool defaultValue) override EXCLUDES(mutex_);
  bool isFiltered(const std::wstring& path) override EXCLUDES(mutex_);

  // Keeps one stored path in step with the file system; `id` is its stored
  // file id (-1: none yet) and takes the id stored for it.
  void flushPath(const std::wstring& path, int64_t& id, bool include);
  // True when the path or a folder above it (below the drive's root) has an
  // attribute that the server keeps out of backups.
  bool isBackupHide(const std::wstring& path);
  // Marks for the existence check the nodes under the volume's check paths
  // (the whole volume when a drive's root is listed).
  void markCheckPaths(const std::wstring& volume);

 private:
  // Deletes from the backup group the uploads that the volume's nodes no
  // longer cover.
  void removeFilteredUploads(const std::wstring& volume);

  UserContext* context_;
  BackupAllDbMgr& dbs_;
  AsyncTaskMgr* const transfers_;  // the context's, which outlives this object
  SysConfigureMgr* const sys_;     // the context's, which outlives this object
  BackupAllMgr* const owner_;      // null: no manager to tell
  // Also orders the refreshes, whose stored paths are brought in step one
  // refresh at a time.
  locking::Mutex mutex_;
  std::map<std::wstring, int> paths_ GUARDED_BY(mutex_);
  unsigned maxLength_ GUARDED_BY(mutex_) = 0;
};
