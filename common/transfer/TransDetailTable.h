// The detail rows of one task group (tb_trans_detail in the group's own
// database "details\<group>.db"): one row per file or folder, keyed by its
// source. Nothing is kept in memory; every operation is one or more
// statements on the group's database, under the table's own mutex.
//
// Besides the plain row operations the table serves two mechanisms of
// transfers of many files: pending parents (a row whose parent folder does not
// exist yet waits with statusEx bit 1 until the folder is created) and batch
// pre-upload (the small files of one parent wait with statusEx 1 for their
// batch's virtual parent, statusEx 8, which carries the batch).
//
// Copies of a handle share the open database; an operation on a handle
// without a table returns -9201.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/VDCommonExport.h"
#include "common/transfer/TransTaskRecords.h"

class UserContext;

class VDCOMMON_API TransDetailTable {
 public:
  class Impl;

  TransDetailTable();
  TransDetailTable(UserContext* context, const std::wstring& path);
  ~TransDetailTable();

  // Creates the database's folder when missing (-9019 when it cannot),
  // opens the database, creates the table when missing and keeps the root
  // record that every record read gets. -1000 for an empty path.
  int create(const std::shared_ptr<st_AsyncTransRootNode>& rootNode);

  // Closes the database and deletes its file with its log and journal
  // files: 0, or the deletion's Windows error code; 0 when there is no file.
  // -1000 for an empty path.
  int remove();

  // Deletes the database's files (as remove does) once the last copy of
  // this table has let it go, instead of at once: for a group that ended
  // while a task still holds its table. The files stay when another table
  // of this process was made for the same database meanwhile (the group
  // came back under its id).
  void removeWhenReleased();

  // At most `count` waiting rows with statusEx exactly 0 or 8, smaller than
  // `sizeLimit` when it is above 0; -9301 when none.
  int getTopNodes(std::list<std::shared_ptr<st_AsyncTransDetailNode>>& out, int64_t sizeLimit, int count);

  // The first folder still to list that has not failed; -9301 when none.
  int getTopScanNode(std::shared_ptr<st_AsyncTransDetailNode>& out);

  // One row; -9301 when there is none or the source is empty.
  int getNode(const std::wstring& source, std::shared_ptr<st_AsyncTransDetailNode>& out);

  // The file rows (fileType 1), whatever their state; -9301 when none.
  int getFileNodes(std::list<std::shared_ptr<st_AsyncTransDetailNode>>& out);

  // The failed rows; -9301 when none.
  int getNodes(std::list<std::shared_ptr<st_AsyncTransDetailNode>>& out, TaskPage* page);

  // Counts (-9300 on failure): folders still to list; rows whose status has
  // a bit of the mask.
  int getScanNodesCount();
  int getNodesCount(int statusMask);

  // True when the rows that do not wait for a parent have all failed (some
  // may be paused) and nothing is waiting or running.
  bool isError();

  // The error code of the group's first failed row that has a code of its
  // own (neither 0 nor -1): the code its failed group shows. -1 when no
  // failed row has one.
  int failedRowsCode();

  // Inserts rows; a source that exists fails the call (-9300) and, for a
  // list, nothing of it is inserted.
  int addNode(const std::shared_ptr<st_AsyncTransDetailNode>& node);
  int addNodes(const std::list<std::shared_ptr<st_AsyncTransDetailNode>>& nodes);

  // Deletes rows by source; 0 also when absent.
  int deleteNode(const std::wstring& source);
  int deleteNodes(const std::list<std::wstring>& sources);
  // Deletes the row of `source` only while it is failed (status bit 16): a
  // row queued again there since is not the failed transfer. 0 also when
  // absent or not failed.
  int deleteFailedNode(const std::wstring& source);

  int updateStatus(const std::wstring& source, int status);
  // Every row whose status has a bit of the mask back to waiting.
  int updateStatus(int statusMask);
  // Clears statusEx bit 2 (the folder has been listed).
  int removeStatusEx(const std::wstring& source);
  int updateStatusAndErrorCode(const std::wstring& source, int status, int errorCode);
  // Adds `sizeDelta` to the row's size.
  int updateSize(const std::wstring& source, int64_t sizeDelta);
  // Sets the row's size.
  int setSize(const std::wstring& source, int64_t size);
  // Releases a row that waits for its batch (statusEx bit 1 cleared, status
  // waiting) when its size is still `size`, the size its batch announced: 1
  // when released, 0 when the row is gone, paused (held) or was queued again
  // meanwhile with another size, else the table's code.
  int releaseAnnounced(const std::wstring& source, int64_t size);
  // Every running row back to waiting; true when a row changed.
  bool restoreRunningTask();

  // --- Pending parents and batch pre-upload ---

  // Inserts the rows of one call; when the parent of the first row has a
  // virtual parent already, bit 8 is cleared from the stored statusEx of the
  // new rows. A source that exists: -9302 and nothing inserted.
  int checkAndAddNodes(const std::list<std::shared_ptr<st_AsyncTransDetailNode>>& nodes);

  // The rows that exist for the sources of `nodes`; -9301 when none.
  int getRepeatedNodes(std::list<std::shared_ptr<st_AsyncTransDetailNode>>& out,
                       const std::list<std::shared_ptr<st_AsyncTransDetailNode>>& nodes);

  // The rows of `parent` that wait for its virtual parent (statusEx exactly 1).
  int listFilesByStatusEx(const std::wstring& parent, TaskPage* page,
                          std::list<std::shared_ptr<st_AsyncTransDetailNode>>& out);

  // Ends the virtual-parent role of `current` and gives it to the next small
  // file waiting for a batch under the same parent, in one transaction.
  int setNextVirtualParent(const std::shared_ptr<st_AsyncTransDetailNode>& current);

  // Deletes the finished virtual parent `current` and passes the role on, in
  // one transaction.
  int checkAndDeleteNode(const std::shared_ptr<st_AsyncTransDetailNode>& current);

  // Gives every parent without a virtual parent among its small files its
  // first waiting small file as one; true when a row was promoted.
  bool restoreVirtualParent();

  // The rows of a created remote folder: new parent; then the folders, the
  // virtual parent and the large files under it become waiting and ready.
  int updateParent(const std::wstring& oldParent, const std::wstring& newParent);
  int updateStatusForBatchUpload(const std::wstring& parent);

  // The rows of a created local folder: new parent, released at once.
  int updateParentAndStatus(const std::wstring& oldParent, const std::wstring& newParent);

  // Files to upload one by one: waiting and ready (a paused one stays).
  int batchUpdateStatus(const std::list<std::wstring>& sources);

  // Files the server refused: moved under `parent`, failed with code -1.
  int batchUpdateParentAndErrorCode(const std::list<std::wstring>& sources, const std::wstring& parent);

 private:
  std::shared_ptr<Impl> impl_;
};
