// The root rows of the task groups of one user context (tb_trans_root), one
// per group, keyed by its group id, with a memory cache of root records:
//
// - full cache (mode 1, "backup_root_table.db"): every row lives in memory;
//   changes other than adding and deleting reach the database only when the
//   cache is flushed, which rewrites the whole table in cache order;
// - partial cache (mode 2, "root_table.db"): the groups the scheduler works
//   on stay in memory; every change but progress is written at once, progress
//   is written back by the flush.
//
// The lists (getTopNodes, getNodes) and getNode of a cached group hand out
// copies taken under the table's lock, as the cached records change under it
// while other threads report; only getNode with addToCache shares the record
// it caches, and that holder reads only the fields a row never changes (ids,
// paths, type, owner). Copies of a handle share one table; an operation on a
// handle without a table returns -9201.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/VDCommonExport.h"
#include "common/transfer/TransTaskRecords.h"

class UserContext;

// Cache modes of TransRootTable::create.
enum TransRootCacheMode : int {
  ROOT_CACHE_FULL = 1,
  ROOT_CACHE_PARTIAL = 2,
};

class VDCOMMON_API TransRootTable {
 public:
  class Impl;

  TransRootTable();
  TransRootTable(UserContext* context, const std::wstring& path);
  ~TransRootTable();

  // Opens the database, creates the table when missing and, in mode 1,
  // loads every row. -1000 for an empty path, -9300 when the database fails.
  int create(int cacheMode);

  // The next groups for the scheduler filling `count` transfer threads:
  // running folder groups (handed out again), then waiting groups; a running
  // single-file group occupies one thread. -9301 when nothing is found.
  int getTopNodes(std::list<std::shared_ptr<st_AsyncTransRootNode>>& out, unsigned count);

  // The first group whose folders the scanner must list; -9301 when none.
  int getTopScanNode(std::shared_ptr<st_AsyncTransRootNode>& out);

  // The record of one group; -9301 when there is none.
  int getNode(const std::wstring& groupId, std::shared_ptr<st_AsyncTransRootNode>& out, bool addToCache);

  // The groups whose type has a bit of `typeMask`; -9301 when none.
  int getNodes(int typeMask, std::list<std::shared_ptr<st_AsyncTransRootNode>>& out, TaskPage* page);

  // The running groups; -9301 when none.
  int getNodes(std::list<std::shared_ptr<st_AsyncTransRootNode>>& out, TaskPage* page);

  // Adds groups; -9302 for a group that exists already.
  int addNode(const std::shared_ptr<st_AsyncTransRootNode>& node);
  int addNodes(const std::list<std::shared_ptr<st_AsyncTransRootNode>>& nodes);

  // Deletes one group, or every group of a type; 0 also when absent.
  int deleteNode(const std::wstring& groupId);
  int deleteNodes(int typeMask);

  // Status changes: one group; every group of a type; every running group
  // back to waiting.
  int updateStatus(const std::wstring& groupId, int status);
  int updateStatus(int typeMask, int status);
  int updateStatus();

  // Sets statusEx bit 4 (rows still being added); clears `bits`.
  int addStatusEx(const std::wstring& groupId);
  int removeStatusEx(const std::wstring& groupId, int bits);

  int updateSize(const std::wstring& groupId, int64_t size);
  // Adds `delta` to the group's size, on the cached record under the table's
  // lock and in the database; the new size goes to `total` when given.
  int addSize(const std::wstring& groupId, int64_t delta, int64_t* total = nullptr);

  // Progress: adds to the transferred size and the size; the transferred
  // size never passes the size.
  int updateTransedSizeAndSize(const std::wstring& groupId, int64_t transedDelta, int64_t sizeDelta);

  int updateStatusAndErrorCode(const std::wstring& groupId, int status, int errorCode);

  // The number of groups of a type (mode 1: every cached group); -9300 on
  // failure.
  int getNodesCount(int typeMask);

  // ORs the statuses of the type's groups into *statusBits (flushes first).
  int getStatus(int typeMask, int* statusBits);

  // Sets one group back to waiting; false when it does not exist.
  bool restoreRunningTask(const std::wstring& groupId);

  // Writes the cache back, then (mode 2) drops the records nobody else holds.
  int flushCache();

  // The groups as a reader that lists the whole table often sees them,
  // kept in memory (mode 2 only) so that such a list costs no query: the
  // fixed text of each group, made once by the reader's `ListHeadWriter`
  // from the fields a row never changes (ids, paths, names, type, file
  // type), and the values that change (status, sizes, error). The table
  // builds the listing on the first read (one query of every row) and from
  // then on changes it with every change it makes, so that it always holds
  // what getNodes would read. A failed statement drops it; the next read
  // builds it again.
  struct ListedTask {
    const char* head;  // the writer's text
    size_t headSize;
    int type;
    int status;
    int statusEx;
    int64_t userId;
    int userType;
    int64_t size;
    int64_t transedSize;
    int errorCode;
  };
  using ListHeadWriter = void (*)(const st_AsyncTransRootNode& node, std::string& out);
  // From one snapshot of the listing (taken under its lock; the callbacks
  // run after it is released, so changes go on meanwhile): `begin` with the
  // total bytes of the heads and the number of the groups listed (a group
  // listed for two masks counts twice), then `visit` for every group whose
  // type has a bit of the mask, mask by mask, each in the order of getNodes. -1000 in mode 1 or without a writer; -9300 when
  // the listing cannot be built.
  int readListing(ListHeadWriter writer, const std::vector<int>& typeMasks, const std::function<void(size_t, size_t)>& begin,
                  const std::function<void(const ListedTask&)>& visit);

 private:
  std::shared_ptr<Impl> impl_;
};
