// The backup task database "backupAllTaskInfo.db": the one backup task of the
// user, its run counters, its selected and excluded folders and the volumes
// of the selection with their change-journal positions. One process-wide
// object serves every backup thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllNodes.h"

struct BackupAllTaskInfo;

// The task row.
struct VDEXTENSIONS_API BackupAllTaskNode {
  int64_t remoteId = -1;    // the remote root folder (the row key)
  int type = 0;             // period type
  std::wstring userDefine;  // period text
  int64_t nextStartTime = 0;
  int status = 0;
  int64_t firstStartTime = 0;
  int64_t curStartTime = 0;
  int64_t curRunTime = 0;
  bool isFilterChange = false;
};

// Volume states of tb_backupAllVolume.
enum BackupVolumeStatus {
  BA_VOLUME_WAITING = 0,  // selected, waiting for a full scan
  BA_VOLUME_SCANNED = 1,  // incremental scans continue from its usn
  BA_VOLUME_REMOVED = 2,  // left the selection, to be taken out
};

// Every operation returns 0, -9300 when the database failed, and -9301 where
// stated when no row matches. The slot order is fixed.
class VDEXTENSIONS_API BackupAllTaskDb {
 public:
  virtual ~BackupAllTaskDb();

  virtual int addNode(const BackupAllTaskNode& node) = 0;                                       // 1
  virtual int setStartInfo(const BackupAllTaskNode& node) = 0;                                  // 2
  virtual int setPeriodInfo(const BackupAllTaskNode& node) = 0;                                 // 3
  virtual int updateRemoteId(int64_t id) = 0;                                                   // 4
  virtual int updateStatus(int status) = 0;                                                     // 5
  virtual int addRunTime(int64_t seconds, const BackupAllTaskInfo& info) = 0;                   // 6
  virtual int updateNextStartTime(int64_t remoteId, std::wstring period, int64_t next) = 0;     // 7
  virtual int selectNextStartTime(int64_t remoteId, int64_t& next) = 0;                         // 8
  virtual int getTaskInfo(BackupAllTaskInfo& info) = 0;                                         // 9
  virtual int updateFilterChange(bool changed) = 0;                                             // 10
  virtual int getNode(BackupAllTaskNode& node) = 0;                                             // 11
  virtual int getVolumeInfo(std::map<std::wstring, int64_t>& volumes, int status) = 0;          // 12
  virtual int getVolumeInfo(std::map<std::wstring, int64_t>& volumes) = 0;                      // 13
  virtual int updateVolumeUsn(const std::wstring& volume) = 0;                                  // 14
  virtual int updateVolumeUsn(const std::wstring& volume, int64_t usn) = 0;                     // 15
  virtual int getPathInfo(const std::wstring& folder, std::map<std::wstring, int>& paths) = 0;  // 16
  virtual int getPathInfo(std::map<std::wstring, int>& paths, unsigned& maxLength) = 0;         // 17
  virtual int getPathInfo(std::map<std::wstring, int64_t>& selected,
                          std::map<std::wstring, int64_t>& excluded) = 0;                           // 18
  virtual int getPathInfo(std::set<std::wstring>& selected, std::set<std::wstring>& excluded) = 0;  // 19
  virtual int updateIdByPath(const std::wstring& path, const int64_t& id) = 0;                      // 20
  virtual int updatePathById(const int64_t& id, const std::wstring& path) = 0;                      // 21
  virtual int getSelectPathById(const int64_t& id, std::wstring& path) = 0;                         // 22
  virtual int getNextSelectPath(const std::set<int64_t>& ids, BATaskNode& node) = 0;                // 23
  virtual int updatePathInfo(const std::list<std::wstring>& selected, const std::list<std::wstring>& excluded,
                             const std::set<std::wstring>& oldSelected,
                             const std::set<std::wstring>& oldExcluded) = 0;  // 24
  virtual int deleteAllPathInfo() = 0;                                        // 25
  virtual int deletePath(const std::wstring& path) = 0;                       // 26
  virtual int updateVolumeInfo(const std::set<std::wstring>& volumes,
                               const std::map<std::wstring, int64_t>& removed) = 0;  // 27
  virtual int deleteVolumeInfo() = 0;                                                // 28
  virtual int updateBackupType(int type) = 0;                                        // 29
  virtual int getBackupType(int& type) = 0;                                          // 30

  // The process-wide object; the first call creates it with the database in
  // `folder`, later calls ignore the folder.
  static BackupAllTaskDb* getInstance(const std::wstring& folder);

  // Deletes the process-wide object; the next getInstance creates a new one.
  static void releaseInstance();
};
