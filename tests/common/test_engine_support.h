// Shared set-up of the engine tests: the transfer fixture (fake server, one
// user, task tables, recording notifications, a hand-moved clock) with a
// small owner of a scanner and a scheduler, the rows a caller queues for a
// folder or a single file, and a wait that moves the clock while it waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransTaskScanner.h"
#include "common/transfer/TransTaskScheduler.h"
#include "tests/common/test_xfer_support.h"

namespace enginetest {

using contexttest::narrow;
using contexttest::wide;
using xfertest::kMiB;
using xfertest::patternBytes;

class EngineFixture : public xfertest::XferFixture {
 protected:
  void TearDown() override;

  // Waits (`timeout` of real time at most) until `pred` holds, moving the
  // clock by `stepMs` (0: `pumpStep`) whenever a thread sleeps on it.
  bool pumpUntil(const std::function<bool()>& pred, uint64_t stepMs = 0,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Queues a folder the way the transfer-task manager does: a waiting root
  // row with scan bit 2 and one detail row for the folder itself.
  void queueFolder(const std::wstring& group, int type, const std::wstring& source, const std::wstring& parent,
                   const std::wstring& name);
  // Queues one file as a single-file group (waiting).
  void queueFile(const std::wstring& group, int type, const std::wstring& source, const std::wstring& parent,
                 const std::wstring& name, int64_t size);

  // The group's root row (null when gone) and one detail row (null when gone).
  std::shared_ptr<st_AsyncTransRootNode> rootRow(const std::wstring& group, int type = ATT_Upload);
  std::shared_ptr<st_AsyncTransDetailNode> detailRow(const std::wstring& group, const std::wstring& source);

  // Starts the scanner, the scheduler or both (created on first use).
  void startScanner();
  // Starts the schedule thread; with `observeBackup` the backup's observer
  // (one that does nothing) is registered first, as the backup does.
  void startScheduler();
  bool observeBackup = true;

  // Sets the pool threads and capacity and the retry settings.
  void configure(int threads, int retryTimes = 5, int retryInterval = 30000);

  // Whether a notification of `code` whose first text is `group` was posted.
  bool posted(int code, const std::wstring& group);

  uint64_t pumpStep = 1;
  std::unique_ptr<TransTaskScanner> scanner;
  std::unique_ptr<TransTaskScheduler> scheduler;
};

}  // namespace enginetest
