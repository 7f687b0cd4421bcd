/*
 * Drives a transfer scanner and scheduler against the fixture's task tables and clock. Tests put
 * waiting rows into the root and detail tables, start the workers, wait in a loop that moves the
 * clock, then read back rows or posted notifications. Both workers are built on first start with a
 * raw pointer to the fixture's tables, so they must be gone before the fixture tears those down.
 */
#include "tests/common/test_engine_support.h"

#include "common/context/ConfigureMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/TransRootTable.h"
#include "tests/support/TestSupport.h"

namespace enginetest {

// Both workers are told to end before either is destroyed, and the base teardown comes last. The
// null checks cover tests that started only one of them, or neither.
void EngineFixture::TearDown() {
  if (scanner) scanner->stop();
  if (scheduler) scheduler->interrupt();
  scanner.reset();
  scheduler.reset();
  XferFixture::TearDown();
}

bool EngineFixture::pumpUntil(const std::function<bool()>& pred, uint64_t stepMs, std::chrono::milliseconds timeout) {
  return vendrel::test::waitUntil(
      [&] {
        if (pred()) return true;
        // The predicate is tested before the clock moves, so time stops advancing once it holds.
        // With no sleeper the clock stays put. A step of 0 falls back to pumpStep, which is 1
        // unless a test changes it.
        if (clock->sleepers() > 0) clock->advance(stepMs != 0 ? stepMs : pumpStep);
        return false;
      },
      timeout);
}

void EngineFixture::queueFolder(const std::wstring& group, int type, const std::wstring& source,
                                const std::wstring& parent, const std::wstring& name) {
  auto root = rootOf(group, type, 0, source, parent, name, 0);
  root->status = ATS_Waiting;
  root->statusEx = ROOT_STATUSEX_SCAN;
  std::unique_ptr<TransDetailTable> detail(tables->createDetailTable(group));
  ASSERT_TRUE(detail);
  auto row = detailOf(root, source, parent, name, 0, 0);
  row->status = ATS_Waiting;
  row->statusEx = DETAIL_STATUSEX_SCAN;
  ASSERT_EQ(0, detail->addNode(row));
  // The root goes in last, so a scanner that is already running cannot find it before its detail
  // row is stored.
  ASSERT_EQ(0, tables->getRootTable(type)->addNode(root));
}

void EngineFixture::queueFile(const std::wstring& group, int type, const std::wstring& source,
                              const std::wstring& parent, const std::wstring& name, int64_t size) {
  auto root = rootOf(group, type, 1, source, parent, name, size);
  root->status = ATS_Waiting;
  ASSERT_EQ(0, tables->getRootTable(type)->addNode(root));
}

std::shared_ptr<st_AsyncTransRootNode> EngineFixture::rootRow(const std::wstring& group, int type) {
  std::shared_ptr<st_AsyncTransRootNode> root;
  if (tables->getRootTable(type)->getNode(group, root, false) != 0) return nullptr;
  return root;
}

std::shared_ptr<st_AsyncTransDetailNode> EngineFixture::detailRow(const std::wstring& group,
                                                                  const std::wstring& source) {
  std::shared_ptr<TransDetailTable> detail = tables->getDetailTable(group, false);
  std::shared_ptr<st_AsyncTransDetailNode> row;
  if (!detail || detail->getNode(source, row) != 0) return nullptr;
  return row;
}

void EngineFixture::startScanner() {
  if (!scanner) scanner.reset(new TransTaskScanner(context, tables.get()));
  scanner->start();
}

void EngineFixture::startScheduler() {
  AsyncTaskMgr* engine = context->getAsyncTaskMgr();
  // An observer already registered for the backup type is kept, so a second start adds no other.
  if (observeBackup && engine != nullptr && !engine->getNotify(ATT_BackupAll))
    engine->addNotify(ATT_BackupAll, std::make_shared<ITransmitNotify>());
  if (!scheduler) scheduler.reset(new TransTaskScheduler(context, tables.get()));
  scheduler->start();
}

void EngineFixture::configure(int threads, int retryTimes, int retryInterval) {
  context->getConfigureMgr()->updateConfigure([&](Configure& c) {
    c.maxAsyncTransThread = threads;
    c.maxAsyncTransTask = threads;
    c.retryTaskTimes = retryTimes;
    c.retryTaskInterval = retryInterval;
  });
}

bool EngineFixture::posted(int code, const std::wstring& group) {
  for (const std::wstring& text : notifier->textsOf(code))
    if (text == group) return true;
  return false;
}

}  // namespace enginetest
