#pragma once
// The trash manager of a user context: lists the trashed files and folders of
// an owner (and announces the path each item had before), deletes them for
// good or restores them one by one, in batches or all at once (server tasks
// that the manager follows until they end), and applies for the recovery of
// files the server holds back as infected. Created by TrashResMgr::create
// through UserContext::getTrashResMgr and deleted by the context.
//
// Other modules call it through its virtual slots only: the order below
// never changes and new operations go at the end.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/VDCommonExport.h"
#include "net/records/RecordsTeam.h"

class UserContext;

// Notifications of the trash manager (posted to the context's NotifyMgr).
enum TrashNotifyCode : int {
  // The former path of one listed item. param1: its id in decimal; param2:
  // the path, each name followed by "/" ("NoSuchParent" when its folder is
  // gone, empty after another failure).
  TRASH_NOTIFY_ITEM_PATH = 410,
  TRASH_NOTIFY_RESTORE_ALL_DONE = 411,    // the restore-all task ended
  TRASH_NOTIFY_RESTORE_ALL_FAILED = 412,  // refused, or ended otherwise
  // The restore-all task ended with conflicts. param1: the ids of the
  // conflicting nodes, comma-separated.
  TRASH_NOTIFY_RESTORE_ALL_CONFLICT = 413,
  TRASH_NOTIFY_DELETE_ALL_DONE = 414,    // the delete-all task ended
  TRASH_NOTIFY_DELETE_ALL_FAILED = 415,  // refused, or ended otherwise
};

class VDCOMMON_API TrashResMgr {
 public:
  TrashResMgr();
  TrashResMgr(const TrashResMgr&);
  TrashResMgr& operator=(const TrashResMgr&);
  virtual ~TrashResMgr();  // slot 0

  // Every operation returns 0 or the REST layer's code.

  // 1: one page of the owner's trash; then, whatever the result, announces
  // the former path of every item the two lists hold (410, folders first).
  virtual int listTrashFile(int64_t ownerId, std::list<FileNodeInfo>& files, std::list<FolderNodeInfo>& folders,
                            int64_t& total, ListParam param) = 0;
  // 2: appends the names of the node's path, from the top down.
  virtual int getFilePathNode(int64_t& ownerId, int64_t& nodeId, std::list<std::wstring>& names) = 0;
  // 3: appends each name of the node's path followed by "/"; the text
  // becomes "NoSuchParent" when the node or its folder is gone.
  virtual int getFilePath(int64_t& ownerId, int64_t& nodeId, std::wstring& path) = 0;
  // 4: deletes one node for good.
  virtual int deleteTrashFile(int64_t& ownerId, int64_t& nodeId) = 0;
  // 5: starts emptying the whole trash as a server task and follows it
  // (414 or 415 at its end); `taskId` receives the task's id. -9450 while a
  // delete-all or restore-all is still followed.
  virtual int deleteTrashFileAll(int64_t& ownerId, std::string& taskId) = 0;
  // 6: deletes the listed nodes for good.
  virtual int deleteTrashFileBatch(int64_t& ownerId, std::vector<int64_t> nodeIds) = 0;
  // 7: restores one node into its folder.
  virtual int restoreTrashFile(int64_t& ownerId, int64_t& nodeId) = 0;
  // 8: starts restoring the whole trash as a server task and follows it
  // (411, 412 or 413 at its end). -9450 as for slot 5.
  virtual int restoreTrashFileAll(int64_t& ownerId, std::string& taskId) = 0;
  // 9: restores the listed nodes; `failedIds` receives those whose folder is gone.
  virtual int restoreTrashFileBatch(int64_t& ownerId, std::vector<int64_t> nodeIds, std::string& failedIds) = 0;
  // 10: restores the nodes ("," separated ids) into another folder.
  virtual int restoreTrashFileBatchToDestFolder(int64_t ownerId, int64_t destFolderId, const std::string& nodeIds) = 0;
  // 11: applies for the recovery of files held as infected.
  virtual int recoverVirusFile(int64_t& ownerId, std::vector<int64_t> nodeIds, std::wstring& fileName,
                               std::wstring& loginName, int64_t userId) = 0;

  // A new manager bound to the context; nothing runs until an operation
  // starts a worker.
  static TrashResMgr* create(UserContext* context);
};
