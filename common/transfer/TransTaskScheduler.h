// The scheduler of the transfer engine: turns the waiting rows of the task
// tables into running transfer tasks on two thread pools, the normal pool
// (every root type but 64) and the backup pool (type 64). Its schedule thread
// serves the pools in turn (11 and 10 of every 21 passes), picks retries
// first, then one row of each waiting group, then more rows of the running
// groups, and queues one TransTask per row with its observers. It also keeps
// the retry list of failed rows, completes or fails groups whose rows are all
// done, sets rows left running back to waiting, interrupts running tasks on
// request and posts the transfer speeds (notification 206).
//
// Owned by the transfer-task manager: constructed in its initialisation
// (the pools start then), started when the work mode becomes online,
// interrupted when it becomes offline and before it is deleted.
//
// The completion contract. A row the engine accepts (a waiting row of a
// root or detail table) is queued as one task per run, and every run ends
// in one of two ways:
//  - It ends: the task's observers (the bookkeeping first, then the
//    observer registered for the row's type) are each called exactly once
//    with the run's result, success or a failure with its code. That holds
//    also for a failure before the first byte: a file that is gone or
//    cannot be read, a pre-upload the server refuses, an operation that
//    throws. The row leaves the task tables only after every observer had
//    the result (TransTask::afterObserversKnow), so a crash between the two
//    leaves the row, which runs again at the next start: across a crash a
//    result may come twice, never not at all. A failed row stays, marked
//    failed, until the retry list runs it again (not for the backup, which
//    decides itself) or its owner deletes it.
//  - It is stopped before its end: by a pause (interruptRunningTask), a stop
//    or restart of the engine (interrupt, start), a re-add of its source
//    (holdRows), the removal of its context, or the deletion of its group.
//    A stopped run delivers no result (observers that are called see the
//    task cancelled and record nothing). A stop that comes once the
//    bookkeeping has begun to settle the row with the result (for a batch's
//    carrier: once its batch is done) stops nothing: the outcome is sealed
//    (CZOLTTask::SealOutcome), the run ends as above, and the stop waits
//    for it. Every observer of a run thus sees the same outcome.
//    A stopped run's row stays, waiting or paused, and its next run
//    delivers the result, also when a re-add for the same server folder and
//    name replaced it. A re-add for another server folder or name is another
//    task at the same source: the row it replaced, with no result yet, ends
//    there and is told to its type's observer as replaced
//    (ITransmitNotify::notifyReplaced). A row a crash left running is set
//    waiting again within two stalled-row checks. Only the deletion of the
//    whole group (the owner's own request, after which nothing of the group
//    runs) ends a row without a result. A row deleted on its own
//    (AsyncTaskMgr::deleteTasks) while its run goes on still gets that
//    run's result.
// So, short of its group being deleted, every accepted row ends in exactly
// one final result delivered to its type's observer, before the row goes,
// or in the one notice that another task replaced it.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "common/VDCommonExport.h"

class TransTableMgr;
class OwnerContexts;
class UserContext;

class VDCOMMON_API TransTaskScheduler {
 public:
  class Impl;

  // `context` is the own-space context and `tables` the manager's task
  // tables (neither owned; they outlive the scheduler); `owners` makes the
  // context of a group when none is listed. Starts both pools; no schedule
  // thread runs yet.
  TransTaskScheduler(UserContext* context, TransTableMgr* tables, std::shared_ptr<OwnerContexts> owners);
  // The same with the owners the library's assembly gives `context`.
  TransTaskScheduler(UserContext* context, TransTableMgr* tables);
  // Stops a schedule thread that still runs, then shuts both pools down.
  ~TransTaskScheduler();
  TransTaskScheduler(const TransTaskScheduler&) = delete;
  TransTaskScheduler& operator=(const TransTaskScheduler&) = delete;

  // Interrupts everything (as interrupt), then starts a new schedule thread.
  // Returns 0.
  int start();

  // Stops the schedule thread, puts the rows of unfinished folder tasks back
  // to waiting and cancels the tasks of both pools, waiting until they are
  // idle. The pools stay alive. Returns 0. Never called from an engine
  // thread.
  int interrupt();

  // Pauses one group: its running rows and its root row get status 8 and its
  // running tasks are cancelled and waited for. 0, -1 when a detail table is
  // missing, -1000 when no root table holds the group, else the table's code.
  int interruptRunningTask(const std::wstring& groupId);

  // The same for every group whose root type shares a bit with `type`.
  int interruptRunningTask(int type);

  // Stops the running task of one detail row of a group (its row gets status
  // 8). 0 also when no such task runs.
  int interruptRunningTask(const std::wstring& groupId, const std::wstring& source);

  // Holds the group's rows of `sources` for a caller that replaces them:
  // the rows get status 8, so that no task starts for them, and their
  // running tasks are stopped and waited for (one whose result is already
  // being delivered ends with it and settles its row). 0, or the table's
  // code.
  int holdRows(const std::wstring& groupId, const std::set<std::wstring>& sources);

  // Rows were added or set waiting: ends the schedule thread's idle pause so
  // that they start now rather than at its end.
  void wake();

 private:
  std::shared_ptr<Impl> impl_;
};

// Reads one int from wide text (leading white space skipped, an optional
// sign, decimal digits up to the first other character); 0 when no number
// can be read.
VDCOMMON_API int wstringToInt(const std::wstring& text);
