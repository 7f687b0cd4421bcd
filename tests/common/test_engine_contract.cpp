// The engine's completion contract, over the ways a task ends: a run that
// ends gives its type's observer exactly one result, delivered while the
// row is still in the task tables; a run stopped by a pause or a restart
// gives none, and the row's next run gives the one result; a deleted group
// gives none at all. The rows are the backup's (type 64), whose observer
// records what the backup would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/ITransmit.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/internal/AsyncTaskMgrSupport.h"
#include "foundation/ResultCodes.h"
#include "platform/ThreadAnnotations.h"
#include "tests/common/test_engine_support.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/Seeding.h"

using namespace enginetest;

namespace {

// One call of the observer with a result (a cancelled task is none).
struct Delivery {
  std::wstring source;
  bool success = false;
  int code = 0;
  bool rowThere = false;  // the row was still in its table when the result came
};

// The observer of type 64: records each result and whether the task's row
// was still there when it came.
class ContractObserver : public ITransmitNotify {
 public:
  explicit ContractObserver(TransTableMgr* tables) : tables_(tables) {}

  int notify(ITransmit* transmit, const FILE_DIR_INFO&, const FILE_DIR_INFO&) override EXCLUDES(lock_) {
    if (transmit == nullptr || transmit->getStatus() != TRANSMIT_COMPLETED) return 0;
    TransTask* task = transmit->getTransTask();
    if (task == nullptr) return 0;
    if (task->IsCancel()) {
      locking::MutexLock guard(lock_);
      ++cancelled_;
      return 0;
    }
    const std::shared_ptr<st_AsyncTransDetailNode>& node = task->getDetailNode();
    Delivery d;
    d.source = node->source;
    d.success = !task->IsError();
    d.code = task->GetErrorCode();
    std::shared_ptr<TransDetailTable> detail = tables_->getDetailTable(node->rootNode->groupId, false);
    std::shared_ptr<st_AsyncTransDetailNode> row;
    d.rowThere = detail && detail->getNode(node->source, row) == 0;
    locking::MutexLock guard(lock_);
    deliveries_.push_back(d);
    return 0;
  }

  // Results of a batch's pre-upload: the files the server held already and
  // those refused, each one result.
  int batchPreuploadNotify(const std::shared_ptr<st_AsyncTransDetailNode>& parent, const std::list<UploadUrl>&,
                           const std::vector<FileItem>& uploaded, const std::list<FailedInfo>& failed) override
      EXCLUDES(lock_) {
    const std::wstring folder = parent->source.substr(0, parent->source.rfind(L'\\') + 1);
    locking::MutexLock guard(lock_);
    for (const FileItem& item : uploaded) {
      Delivery d;
      d.source = folder + std::wstring(item.name.begin(), item.name.end());
      d.success = true;
      deliveries_.push_back(d);
    }
    for (const FailedInfo& info : failed) {
      Delivery d;
      d.source = info.path;
      d.code = info.errorCode;
      deliveries_.push_back(d);
    }
    return 0;
  }

  // The files at these paths are not the ones their uploads are for.
  void refuse(std::set<std::wstring> paths) EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    refused_ = std::move(paths);
  }
  bool ownsFileAt(const std::wstring& localPath, int64_t, const std::wstring&) override EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    return refused_.count(localPath) == 0;
  }

  // A row replaced before its end by one for another server folder.
  void notifyReplaced(const std::shared_ptr<st_AsyncTransDetailNode>& row) override EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    replaced_.push_back(row->source + L" for " + row->parent);
  }
  std::vector<std::wstring> replaced() EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    return replaced_;
  }

  std::vector<Delivery> of(const std::wstring& source) EXCLUDES(lock_) {
    locking::MutexLock guard(lock_);
    std::vector<Delivery> out;
    for (const Delivery& d : deliveries_)
      if (d.source == source) out.push_back(d);
    return out;
  }

 private:
  TransTableMgr* const tables_;
  locking::Mutex lock_;
  std::vector<Delivery> deliveries_ GUARDED_BY(lock_);
  int cancelled_ GUARDED_BY(lock_) = 0;
  std::set<std::wstring> refused_ GUARDED_BY(lock_);
  std::vector<std::wstring> replaced_ GUARDED_BY(lock_);
};

class CompletionContract : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    configure(2);
    pumpStep = 20;
    observeBackup = false;
    observer = std::make_shared<ContractObserver>(tables.get());
    ASSERT_EQ(0, context->getAsyncTaskMgr()->addNotify(ATT_BackupAll, observer));
  }

  // A backup group holding one file row, as the backup queues its files;
  // returns the row's source. `content` empty: no such local file.
  std::wstring queueRow(const std::string& group, const std::string& content) {
    const std::string name = group + ".txt";
    const std::wstring source =
        content.empty() ? winOf("gone/" + name) : writeLocal("files/" + name, content);
    auto root = rootOf(wide(group), ATT_BackupAll, 0, winOf("files/" + group), L"0", wide(group), 1);
    root->status = ATS_Waiting;
    // The row first: a group the schedule thread finds without rows is done.
    std::unique_ptr<TransDetailTable> detail(tables->createDetailTable(wide(group)));
    auto row = detailOf(root, source, L"0", wide(name), static_cast<int64_t>(content.size()));
    row->status = ATS_Waiting;
    EXPECT_EQ(0, detail->addNode(row));
    detail.reset();
    EXPECT_EQ(0, tables->getRootTable(ATT_BackupAll)->addNode(root));
    return source;
  }
  std::shared_ptr<st_AsyncTransDetailNode> row(const std::string& group, const std::wstring& source) {
    return detailRow(wide(group), source);
  }
  bool running(const std::string& group, const std::wstring& source) {
    auto r = row(group, source);
    return r && r->status == ATS_Running;
  }
  // The next pre-upload is answered late (and fails): its task runs a while.
  void holdNextPreUpload() {
    context->getConfigureMgr()->updateConfigure([](Configure& c) { c.requestTimeOut = 3600; });
    devserver::ScriptedReply held;
    held.delay = std::chrono::milliseconds(2000);
    held.status = 500;
    server->script({"PUT", "/ufm/api/v1/files/*/", devserver::MatchKind::Glob, false}, held, 1);
  }
  // Sets the group and its row waiting again, as a resume does.
  void resume(const std::string& group, const std::wstring& source) {
    ASSERT_EQ(0, tables->getRootTable(ATT_BackupAll)->updateStatus(wide(group), ATS_Waiting));
    ASSERT_EQ(0, tables->getDetailTable(wide(group), false)->updateStatus(source, ATS_Waiting));
    scheduler->wake();
  }

  // Each file of `rels` had exactly one result, a success, and the server
  // holds its local content under its name.
  void expectOneSuccessEach(const std::vector<std::string>& rels) {
    for (const std::string& rel : rels) {
      SCOPED_TRACE(rel);
      const std::vector<Delivery> got = observer->of(winOf(rel));
      ASSERT_EQ(1u, got.size());
      EXPECT_TRUE(got[0].success) << got[0].code;
      EXPECT_EQ(vendrel::test::readFile(nativeOf(rel)),
                seed->contentOf(seed->childNamed(userId, 0, std::filesystem::path(rel).filename().string())));
    }
  }

  // The upload the backup queues for the local file `rel`.
  std::shared_ptr<st_AsyncUploadTaskParam> paramOf(const std::string& rel) {
    auto param = std::make_shared<st_AsyncUploadTaskParam>();
    param->localPath = winOf(rel);
    param->fileType = 1;
    param->size = static_cast<int64_t>(std::filesystem::file_size(nativeOf(rel)));
    param->remoteParentId = 0;
    return param;
  }

  std::shared_ptr<ContractObserver> observer;
};

// Each row: how the run ends, then what the observer must have had.
TEST_F(CompletionContract, EveryWayATaskEndsGivesExactlyOneResultBeforeItsRowGoes) {
  struct Case {
    const char* group;
    const char* content;              // empty: the local file is missing
    std::function<void(const std::wstring&)> during;  // while the run is held (null: not held)
    int results;                      // results delivered in the end
    bool success;                     // of the last result
  };
  scheduler.reset(new TransTaskScheduler(context, tables.get()));
  const Case cases[] = {
      // Sent: one success, then the row goes.
      {"sent", "sent", nullptr, 1, true},
      // The file is gone before a byte is read: one failure; the row stays failed.
      {"missing", "", nullptr, 1, false},
      // Paused while it runs, then resumed: nothing for the stopped run, one
      // success for the next.
      {"paused", "paused",
       [&](const std::wstring& source) {
         ASSERT_EQ(0, scheduler->interruptRunningTask(L"paused"));
         EXPECT_EQ(ATS_Paused, row("paused", source)->status);
         EXPECT_TRUE(observer->of(source).empty());
         resume("paused", source);
       },
       1, true},
      // A source paused on its own, then resumed.
      {"source", "source",
       [&](const std::wstring& source) {
         ASSERT_EQ(0, scheduler->interruptRunningTask(L"source", source));
         EXPECT_TRUE(observer->of(source).empty());
         resume("source", source);
       },
       1, true},
      // The engine restarted while it runs (offline, online): the row waits
      // again and its next run gives the one result.
      {"restart", "restart",
       [&](const std::wstring& source) {
         ASSERT_EQ(0, scheduler->interrupt());
         EXPECT_EQ(ATS_Waiting, row("restart", source)->status);
         EXPECT_TRUE(observer->of(source).empty());
         ASSERT_EQ(0, scheduler->start());
       },
       1, true},
  };
  scheduler->start();
  std::vector<std::wstring> sources;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.group);
    if (k.during) holdNextPreUpload();
    const size_t puts = requestsTo("PUT", "/files/").size();
    const std::wstring source = queueRow(k.group, k.content);
    sources.push_back(source);
    scheduler->wake();
    if (k.during) {
      // The run waits in its pre-upload.
      ASSERT_TRUE(pumpUntil([&] { return running(k.group, source) && requestsTo("PUT", "/files/").size() > puts; }));
      k.during(source);
      server->clearScripts();
    }
    ASSERT_TRUE(pumpUntil([&] { return static_cast<int>(observer->of(source).size()) >= k.results; }));
    // The row's end: gone after a success, failed after a failure.
    ASSERT_TRUE(pumpUntil([&] {
      auto r = row(k.group, source);
      return k.success ? !r : (r && r->status == ATS_Failed);
    }));
    const std::vector<Delivery> got = observer->of(source);
    ASSERT_EQ(static_cast<size_t>(k.results), got.size());
    EXPECT_EQ(k.success, got.back().success);
    if (!k.success) {
      EXPECT_NE(0, got.back().code);
      EXPECT_EQ(got.back().code, row(k.group, source)->errorCode);
    }
    EXPECT_TRUE(got.back().rowThere);
  }
  // A server refusal before the first byte: one failure with its code.
  server->script({"PUT", "/ufm/api/v1/files/*/", devserver::MatchKind::Glob, false},
                 devserver::ScriptedReply::error(500, "InternalServerError"), -1);
  const std::wstring refused = queueRow("refused", "refused");
  scheduler->wake();
  ASSERT_TRUE(pumpUntil([&] {
    auto r = row("refused", refused);
    return r && r->status == ATS_Failed && !observer->of(refused).empty();
  }));
  server->clearScripts();

  // A group deleted while its run is held: no result, ever.
  holdNextPreUpload();
  const std::wstring deleted = queueRow("deleted", "deleted");
  scheduler->wake();
  ASSERT_TRUE(pumpUntil([&] { return running("deleted", deleted); }));
  ASSERT_EQ(0, scheduler->interruptRunningTask(L"deleted"));
  ASSERT_EQ(0, tables->getRootTable(ATT_BackupAll)->deleteNode(L"deleted"));
  ASSERT_EQ(0, tables->removeDetailTable(L"deleted"));
  server->clearScripts();
  const uint64_t later = clock->tickMs() + 5000;
  ASSERT_TRUE(pumpUntil([&] { return clock->tickMs() >= later; }, 200));

  // Nothing came twice, or late, for any row.
  for (size_t i = 0; i < sources.size(); ++i)
    EXPECT_EQ(static_cast<size_t>(cases[i].results), observer->of(sources[i]).size()) << cases[i].group;
  const std::vector<Delivery> refusals = observer->of(refused);
  ASSERT_EQ(1u, refusals.size());
  EXPECT_FALSE(refusals[0].success);
  EXPECT_EQ(-1500, refusals[0].code);
  EXPECT_TRUE(refusals[0].rowThere);
  EXPECT_TRUE(observer->of(deleted).empty());
  EXPECT_EQ("sent", seed->contentOf(seed->childNamed(userId, 0, "sent.txt")));
  EXPECT_EQ("restart", seed->contentOf(seed->childNamed(userId, 0, "restart.txt")));
}

// A batch left in the task tables when the engine stopped (its carrier's
// batch under way, or the uploads the batch gave addresses to), and the same
// files queued again over those rows before the engine starts again: each
// file gets exactly one result, and the server holds the file as its upload
// found it.
TEST_F(CompletionContract, ABatchLeftInTheTablesEndsInOneResultPerFileAcrossARestartAndARequeue) {
  struct Case {
    const char* group;
    const char* held;  // the requests under way (answered late, failing) when the engine stops
    bool requeue;      // the files left are rewritten and queued again before the engine starts
  };
  const Case cases[] = {
      {"carrier", "/ufm/api/v1/files/*/multi", false},
      {"carrierq", "/ufm/api/v1/files/*/multi", true},
      {"uploads", "/ufm/api/v1/uploads/*", false},
  };
  auto paramsOf = [&](const std::vector<std::string>& rels) {
    std::list<std::shared_ptr<st_AsyncUploadTaskParam>> params;
    for (const std::string& rel : rels) params.push_back(paramOf(rel));
    return params;
  };
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.requestTimeOut = 3600; });
  scheduler.reset(new TransTaskScheduler(context, tables.get()));
  scheduler->start();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.group);
    const std::string g = k.group;
    std::vector<std::string> rels;
    for (int i = 0; i < 3; ++i) {
      rels.push_back(g + "/" + g + "-f" + std::to_string(i) + ".txt");
      writeLocal(rels.back(), g + " file " + std::to_string(i));
    }
    // The carrier's own upload needs no content request: the server holds
    // its content already.
    seed->addFile(userId, 0, g + "-copy.txt", g + " file 0");
    devserver::ScriptedReply late;
    late.delay = std::chrono::milliseconds(1500);
    late.status = 500;
    server->script({"PUT", k.held, devserver::MatchKind::Glob, false}, late, -1);
    const std::string heldPart = std::string(k.held).find("multi") != std::string::npos ? "/multi" : "/uploads/";
    const size_t heldBefore = requestsTo("PUT", heldPart).size();
    ASSERT_EQ(0, asynctasks::addUploadRows(tables.get(), scheduler.get(), wide(g), paramsOf(rels)));
    auto root = rootOf(wide(g), ATT_BackupAll, 0, winOf(g), L"0", wide(g), 1);
    root->status = ATS_Waiting;
    ASSERT_EQ(0, tables->getRootTable(ATT_BackupAll)->addNode(root));
    scheduler->wake();
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("PUT", heldPart).size() > heldBefore; }));
    // The engine stops while they are under way, and starts again.
    ASSERT_EQ(0, scheduler->interrupt());
    scheduler.reset(new TransTaskScheduler(context, tables.get()));
    if (k.requeue) {
      std::vector<std::string> again;
      for (const std::string& rel : rels) {
        if (!row(g, winOf(rel))) continue;
        writeLocal(rel, vendrel::test::readFile(nativeOf(rel)) + ", rewritten while the engine was down");
        again.push_back(rel);
      }
      ASSERT_FALSE(again.empty());
      ASSERT_EQ(0, asynctasks::addUploadRows(tables.get(), scheduler.get(), wide(g), paramsOf(again)));
    }
    server->clearScripts();
    scheduler->start();
    ASSERT_TRUE(pumpUntil([&] {
      for (const std::string& rel : rels)
        if (observer->of(winOf(rel)).empty() || row(g, winOf(rel))) return false;
      return true;
    }));
    expectOneSuccessEach(rels);
  }
}

// A file queued again over a row its batch gave an address, rewritten within
// its change time's tick (its size changes, its time not): while the batch is
// announced, or once the engine stopped with the row left waiting with its
// address. The address the batch got for the file as it was is not used for
// what it holds now: the file gets one result, its content on the server.
TEST_F(CompletionContract, AFileQueuedAgainOverItsBatchsAddressGoesUpAsItIsThen) {
  configure(1);  // the carrier holds the only thread while its batch is announced
  auto rewriteInTheSameTick = [&](const std::string& rel) {
    const auto changed = std::filesystem::last_write_time(nativeOf(rel));
    writeLocal(rel, vendrel::test::readFile(nativeOf(rel)) + ", and then larger");
    std::filesystem::last_write_time(nativeOf(rel), changed);
  };
  for (const bool stopped : {false, true}) {
    const std::string g = stopped ? "left" : "announced";
    SCOPED_TRACE(g);
    const std::string f0 = g + "/" + g + "-f0.txt";
    const std::string f1 = g + "/" + g + "-f1.txt";
    writeLocal(f0, g + " carrier");
    writeLocal(f1, g + " small");
    seed->addFile(userId, 0, g + "-copy.txt", g + " carrier");
    scheduler.reset(new TransTaskScheduler(context, tables.get()));
    std::thread stop;
    server->hold(
        {"PUT", "/ufm/api/v1/files/*/multi", devserver::MatchKind::Glob, false},
        [&] {
          if (stopped) {
            // The engine stops as the batch is answered: the answer's rows
            // are left waiting with their addresses.
            // (It has stopped its schedule thread once the carrier, which
            // waits for this answer, is cancelled and its row waits again.)
            stop = std::thread([&] { scheduler->interrupt(); });
            EXPECT_TRUE(vendrel::test::waitUntil(
                [&] {
                  auto carrier = row(g, winOf(f0));
                  return carrier && carrier->status == ATS_Waiting;
                },
                std::chrono::seconds(60)));
            return;
          }
          rewriteInTheSameTick(f1);
          EXPECT_EQ(0, asynctasks::addUploadRows(tables.get(), scheduler.get(), wide(g), {paramOf(f1)}));
        },
        1);
    ASSERT_EQ(0, asynctasks::addUploadRows(tables.get(), scheduler.get(), wide(g), {paramOf(f0), paramOf(f1)}));
    auto root = rootOf(wide(g), ATT_BackupAll, 0, winOf(g), L"0", wide(g), 1);
    root->status = ATS_Waiting;
    ASSERT_EQ(0, tables->getRootTable(ATT_BackupAll)->addNode(root));
    scheduler->start();
    if (stopped) {
      ASSERT_TRUE(pumpUntil([&] { return stop.joinable(); }));
      stop.join();
      auto left = row(g, winOf(f1));
      ASSERT_TRUE(left);
      ASSERT_EQ(0, left->statusEx);
      ASSERT_FALSE(dataNodeOf(wide(g), winOf(f1))->userDefine.empty());
      rewriteInTheSameTick(f1);
      ASSERT_EQ(0, asynctasks::addUploadRows(tables.get(), scheduler.get(), wide(g), {paramOf(f1)}));
      scheduler.reset(new TransTaskScheduler(context, tables.get()));
      scheduler->start();
    }
    ASSERT_TRUE(pumpUntil([&] {
      return !observer->of(winOf(f0)).empty() && !observer->of(winOf(f1)).empty() && !row(g, winOf(f0)) &&
             !row(g, winOf(f1));
    }));
    expectOneSuccessEach({f0, f1});
  }
}

// Files of a batch whose observer refuses them (the file at the path is not
// the one the upload is for) each end in one result, a failure as changed,
// with nothing of them sent: also when the observer refuses every file the
// batch's pre-upload would announce.
TEST_F(CompletionContract, FilesOfABatchItsObserverRefusesEachEndInOneFailure) {
  const std::string g = "refusals";
  std::vector<std::string> rels;
  for (int i = 0; i < 3; ++i) {
    rels.push_back(g + "/" + g + "-f" + std::to_string(i) + ".txt");
    writeLocal(rels.back(), g + " file " + std::to_string(i));
  }
  observer->refuse({winOf(rels[1]), winOf(rels[2])});
  scheduler.reset(new TransTaskScheduler(context, tables.get()));
  ASSERT_EQ(0, asynctasks::addUploadRows(tables.get(), scheduler.get(), wide(g),
                                         {paramOf(rels[0]), paramOf(rels[1]), paramOf(rels[2])}));
  auto root = rootOf(wide(g), ATT_BackupAll, 0, winOf(g), L"0", wide(g), 1);
  root->status = ATS_Waiting;
  ASSERT_EQ(0, tables->getRootTable(ATT_BackupAll)->addNode(root));
  scheduler->start();
  ASSERT_TRUE(pumpUntil([&] {
    for (const std::string& rel : rels)
      if (observer->of(winOf(rel)).empty()) return false;
    return true;
  }));
  expectOneSuccessEach({rels[0]});
  for (const std::string* rel : {&rels[1], &rels[2]}) {
    SCOPED_TRACE(*rel);
    const std::vector<Delivery> got = observer->of(winOf(*rel));
    ASSERT_EQ(1u, got.size());
    EXPECT_FALSE(got[0].success);
    EXPECT_EQ(RC_FILE_CHANGED, got[0].code);
    EXPECT_EQ(0, seed->childNamed(userId, 0, std::filesystem::path(*rel).filename().string()));
  }
}

// A file queued again for another server folder while its row still waits,
// runs or has failed: a row with no result yet ends as replaced (its upload
// to the first folder is another task, which the new row's run does not
// end), one that failed had its result; the new row gets one result, and
// only the new folder holds the file. Queued again for the same folder, the
// new row's result is the row's.
TEST_F(CompletionContract, ARowQueuedAgainForAnotherServerFolderEndsTheOneItReplaced) {
  struct Case {
    const char* group;
    bool running;      // the first row's run is under way (else it waits)
    bool failed;       // the first row failed (its file was missing)
    bool sameFolder;   // queued again for the folder of the first row
    bool replaced;     // the first row ends as replaced
  };
  const Case cases[] = {
      {"waiting", false, false, false, true},
      {"running", true, false, false, true},
      {"failed", false, true, false, false},
      {"same", true, false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.group);
    const std::string g = k.group;
    const std::string rel = g + "/" + g + ".txt";
    const std::string name = g + ".txt";
    writeLocal(rel, g + " content");
    const int64_t other = seed->addFolder(userId, 0, g + "-other");
    scheduler.reset(new TransTaskScheduler(context, tables.get()));
    if (k.failed) std::filesystem::remove(nativeOf(rel));
    auto first = std::make_shared<st_AsyncUploadTaskParam>();
    first->localPath = winOf(rel);
    first->fileType = 1;
    first->size = static_cast<int64_t>(g.size() + 8);
    first->remoteParentId = 0;
    ASSERT_EQ(0, asynctasks::addUploadRows(tables.get(), scheduler.get(), wide(g), {first}, observer.get()));
    auto root = rootOf(wide(g), ATT_BackupAll, 0, winOf(g), L"0", wide(g), 1);
    root->status = ATS_Waiting;
    root->statusEx = ROOT_STATUSEX_ADDING;  // still being filled, as the backup's group: never ended meanwhile
    ASSERT_EQ(0, tables->getRootTable(ATT_BackupAll)->addNode(root));
    if (k.running) {
      holdNextPreUpload();
      const size_t puts = requestsTo("PUT", "/files/").size();
      scheduler->start();
      ASSERT_TRUE(pumpUntil([&] { return running(g, winOf(rel)) && requestsTo("PUT", "/files/").size() > puts; }));
    } else if (k.failed) {
      scheduler->start();
      ASSERT_TRUE(pumpUntil([&] {
        auto r = row(g, winOf(rel));
        return r && r->status == ATS_Failed && observer->of(winOf(rel)).size() == 1;
      }));
      writeLocal(rel, g + " content");
    }
    auto again = paramOf(rel);
    again->remoteParentId = k.sameFolder ? 0 : other;
    ASSERT_EQ(0, asynctasks::addUploadRows(tables.get(), scheduler.get(), wide(g), {again}, observer.get()));
    server->clearScripts();
    if (!k.running && !k.failed) scheduler->start();
    scheduler->wake();
    const size_t before = k.failed ? 1 : 0;
    ASSERT_TRUE(pumpUntil([&] { return observer->of(winOf(rel)).size() > before && !row(g, winOf(rel)); }));
    const std::vector<Delivery> got = observer->of(winOf(rel));
    ASSERT_EQ(before + 1, got.size());
    EXPECT_TRUE(got.back().success) << got.back().code;
    const std::vector<std::wstring> replaced = observer->replaced();
    EXPECT_EQ(k.replaced ? 1 : 0, std::count(replaced.begin(), replaced.end(), winOf(rel) + L" for 0"));
    const int64_t target = k.sameFolder ? 0 : other;
    EXPECT_EQ(g + " content", seed->contentOf(seed->childNamed(userId, target, name)));
    if (!k.sameFolder) {
      EXPECT_EQ(0, seed->childNamed(userId, 0, name));
    }
    // The group's end, as its owner ends it.
    ASSERT_EQ(0, tables->getRootTable(ATT_BackupAll)->deleteNode(wide(g)));
    ASSERT_EQ(0, tables->removeDetailTable(wide(g)));
  }
}

}  // namespace
