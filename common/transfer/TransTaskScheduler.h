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
#pragma once

#include <memory>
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
