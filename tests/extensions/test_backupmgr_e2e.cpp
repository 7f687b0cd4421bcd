// The backup end to end against the fake cloud server, with the real
// transfer engine, scans and journal recorder in temporary volumes C: and
// D:: a first run that mirrors the selection, then changes that the next
// runs carry over.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/WorkModeMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllMgr.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllTransTask.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/ChangeJournal.h"
#include "platform/FileIdIndex.h"
#include "tests/extensions/test_backupmgr_remote.h"
#include "tests/extensions/test_backupnode_support.h"
#include "tests/support/RawDb.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"
#include "tests/support/TransferDefaults.h"

namespace {

using namespace backupnodetest;

class BackupEndToEnd : public BackupFixture {
 protected:
  explicit BackupEndToEnd(const std::string& letters = "CD") : BackupFixture(letters) {
    devserver::Options options;
    options.certDir = drives.base().file("certs");
    server.reset(new devserver::DevServer(options));
    server->start();
    devserver::Seeding seed(*server);
    userId = seed.addUser("alice", "secret").cloudUserId;
    TOKEN token;
    token.token = seed.issueTokens(userId).token;
    token.lifetime = 3600;
    const std::wstring url = Utility::utf8ToWide(server->baseUrl(devserver::Service::Cloudapp));
    const std::wstring ca = Utility::utf8ToWide(server->caCertFile());
    context->getConfigureMgr()->updateConfigure([&](Configure& c) {
      c.serverUrl = url;
      c.caPath = ca;
      c.useSSL = true;
      c.requestConnectTimeOut = 10;
      c.requestTimeOut = 30;
      c.backupInterval = 1;  // an interval task is due again every second
      testsupport::useShippedTransferSettings(c);
    });
    context->setContextId(userId);
    context->setParentId(0);
    context->setType(UserContext_OwnSpace);
    context->setName(L"alice");
    context->getCredentialMgr()->setToken(token);
    std::filesystem::create_directories(root() + "/user");
    BackupAllTaskDb::releaseInstance();
    BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
    engine = context->getAsyncTaskMgr();
    EXPECT_NE(nullptr, engine);
    if (engine != nullptr) {
      EXPECT_EQ(0, engine->init());
    }
    EXPECT_EQ(0, context->getWorkmodeMgr()->setWorkMode(0));
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return context->getWorkmodeMgr()->getWorkMode() == 0; }));
  }
  ~BackupEndToEnd() override {
    BackupAllMgr::releaseInstance();
    if (engine != nullptr) engine->uninit();
    for (wchar_t letter : std::wstring(L"CDN")) platform::forgetFileIds(letter);
  }

  BackupAllMgr* manager() { return BackupAllMgr::getInstance(context); }

  static void write(const std::string& native, const std::string& content) {
    backupremotetest::writeWithFolders(native, content);
  }

  int64_t remote(const std::string& path) { return backupremotetest::remoteBelowBackupRoot(*server, userId, path); }
  std::string remoteContent(const std::string& path) {
    const int64_t id = remote(path);
    return id > 0 ? devserver::Seeding(*server).contentOf(id) : std::string("<missing>");
  }

  std::unique_ptr<devserver::DevServer> server;
  int64_t userId = 0;
  AsyncTaskMgr* engine = nullptr;  // owned by the context
};

TEST_F(BackupEndToEnd, AFirstRunMirrorsTheSelectionAndLaterRunsCarryTheChanges) {
  ASSERT_NE(nullptr, engine);
  write(root('C') + "/Data/A/a.txt", "alpha");
  write(root('C') + "/Data/A/Sub/x.txt", "sub file");
  write(root('C') + "/Data/A/Skip/s.txt", "excluded");
  write(root('C') + "/Docs/d.txt", "docs");
  write(root('C') + "/Docs/old.txt", "old");
  write(root('C') + "/Data/A/Gone/Inner/g.txt", "gone");
  write(root('D') + "/Work/w.txt", "work");
  ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Data\\A", L"C:\\Docs", L"D:\\Work"}, {L"C:\\Data\\A\\Skip"},
                                        BA_PERIOD_INTERVAL, L"", L"MyPC"));

  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] {
        return remoteContent("C/Data/A/a.txt") == "alpha" && remoteContent("C/Data/A/Sub/x.txt") == "sub file" &&
               remoteContent("C/Docs/d.txt") == "docs" && remoteContent("D/Work/w.txt") == "work" &&
               remoteContent("C/Docs/old.txt") == "old" && remoteContent("C/Data/A/Gone/Inner/g.txt") == "gone";
      },
      std::chrono::seconds(90)));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                       std::chrono::seconds(60)));
  EXPECT_EQ(0, remote("C/Data/A/Skip"));
  const BackupAllTaskInfo done = manager()->getTaskInfoSnapshot();
  EXPECT_EQ(0, done.failedCnt);
  EXPECT_EQ(0, done.leftCnt);
  EXPECT_TRUE(manager()->getLogs().empty());  // interval tasks write no log rows

  // Create, change, rename, move and delete: the next runs carry exactly these.
  const int64_t docId = remote("C/Docs/d.txt");
  const int64_t subFileId = remote("C/Data/A/Sub/x.txt");
  write(root('C') + "/Data/A/new.txt", "new");
  write(root('C') + "/Data/A/a.txt", "alpha, changed");
  std::filesystem::rename(root('C') + "/Docs/d.txt", root('C') + "/Docs/d2.txt");
  std::filesystem::rename(root('C') + "/Data/A/Sub/x.txt", root('C') + "/Data/A/x.txt");
  std::filesystem::remove(root('C') + "/Docs/old.txt");
  std::filesystem::remove_all(root('C') + "/Data/A/Gone");
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] {
        return remoteContent("C/Data/A/new.txt") == "new" && remoteContent("C/Data/A/a.txt") == "alpha, changed" &&
               remote("C/Docs/d2.txt") != 0 && remote("C/Data/A/x.txt") != 0;
      },
      std::chrono::seconds(90)));
  // Deleted files and folders leave the volume database (nothing queued or
  // failed is left for them); the backup keeps their server copies.
  EXPECT_EQ(0, vendrel::test::RawDb(root('C') + "/user/local_C.db")
                   .scalar("SELECT COUNT(*) FROM tb_LocalInfo WHERE path IN ('old.txt', 'g.txt') OR path LIKE "
                           "'%Gone%'"));
  EXPECT_EQ("old", remoteContent("C/Docs/old.txt"));
  EXPECT_EQ("gone", remoteContent("C/Data/A/Gone/Inner/g.txt"));
  EXPECT_EQ(docId, remote("C/Docs/d2.txt"));
  EXPECT_EQ(subFileId, remote("C/Data/A/x.txt"));
  EXPECT_EQ(0, remote("C/Docs/d.txt"));
  EXPECT_EQ(0, remote("C/Data/A/Skip"));

  // Changes while the journal recorder is down: the journal cannot answer
  // for them, and the next run walks the volume instead.
  platform::stopChangeJournals();
  write(root('C') + "/Docs/d2.txt", "docs, changed unseen");
  write(root('C') + "/Docs/late.txt", "late");
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] {
        return remoteContent("C/Docs/d2.txt") == "docs, changed unseen" && remoteContent("C/Docs/late.txt") == "late";
      },
      std::chrono::seconds(90)));
  EXPECT_EQ(docId, remote("C/Docs/d2.txt"));
  EXPECT_EQ("alpha, changed", remoteContent("C/Data/A/a.txt"));
}

// The backup stops while its run mends a big damaged volume database: the
// stop does not wait for the mend, and the damaged file stays at its path,
// as it was, for the next start to mend.
TEST_F(BackupEndToEnd, AStopDuringTheMendOfAVolumeDatabaseDoesNotWaitForIt) {
  ASSERT_NE(nullptr, engine);
  for (int i = 0; i < 20; ++i) write(root('C') + "/Data/f" + std::to_string(i) + ".txt", "file");
  ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Data"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED && remote("C/Data/f19.txt") != 0; },
      std::chrono::seconds(120)));
  BackupAllMgr::releaseInstance();
  const std::string file = root('C') + "/user/local_C.db";
  {
    // Records of many files the volume held, and a bad page among them.
    vendrel::test::RawDb raw(file);
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) INSERT INTO tb_LocalInfo "
        "(local_id, local_parent, size, type, path, mtime, op_type, remote_id, error_code, ctime) SELECT "
        "1000000 + i, 999, 10, 1, printf('old %08d.txt', i), 1, 0, 5000000 + i, 0, 1 FROM n");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    vendrel::test::damagePage(file, raw.middleLeaf("tb_LocalInfo").first, raw.pageSize());
  }
  const std::string damaged = vendrel::test::readFile(file);
  BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
  ASSERT_NE(nullptr, manager());  // its next run opens the volume database
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file + ".damaged-mending", ec);
        return !ec && size > 2u * 1000 * 1000;
      },
      std::chrono::seconds(120)));
  BackupAllMgr::releaseInstance();
  EXPECT_TRUE(vendrel::test::readFile(file) == damaged);
  for (const auto& entry : std::filesystem::directory_iterator(root('C') + "/user")) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".damaged-")) << entry.path();
  }
}

// The volume database of a finished backup has a damaged page when the
// backup starts again: the damage is found at open, the records that read are
// kept, and the next run walks the volume and sends only the files whose
// records were lost.
TEST_F(BackupEndToEnd, ADamagedVolumeDatabaseKeepsItsReadableRecordsAndTheNextRunSendsOnlyTheLostOnes) {
  ASSERT_NE(nullptr, engine);
  const int files = 300;
  for (int i = 0; i < files; ++i) {
    write(root('C') + "/Data/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  }
  ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Data"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED && remote("C/Data/f299.txt") != 0; },
      std::chrono::seconds(120)));
  for (int i = 0; i < files; i += 37)
    EXPECT_EQ("file " + std::to_string(i), remoteContent("C/Data/f" + std::to_string(i) + ".txt"));

  // The backup stops and its databases close; a page of the volume's file
  // records goes bad.
  BackupAllMgr::releaseInstance();
  const std::string file = root('C') + "/user/local_C.db";
  std::set<std::string> lost;
  try {
    vendrel::test::RawDb raw(file);
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::pair<long long, long long> leaf = raw.middleLeaf("tb_LocalInfo");
    std::set<std::string> before;
    for (CppSQLite3Query q = raw.db().execQuery("SELECT path FROM tb_LocalInfo WHERE type = 1"); !q.eof();
         q.nextRow()) {
      before.insert(q.getStringField(0));
    }
    vendrel::test::damagePage(file, leaf.first, raw.pageSize());
    ASSERT_GT(leaf.second, 0);
    lost = before;
  } catch (const CppSQLite3Exception& e) {
    FAIL() << e.errorMessage();
  }
  server->keepBodies();
  server->clearRequests();
  BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
  ASSERT_NE(nullptr, BackupAllDbMgr::instance->getLocalDb(L"C:"));
  std::set<std::string> kept;
  {
    vendrel::test::RawDb raw(file);
    for (CppSQLite3Query q = raw.db().execQuery("SELECT path FROM tb_LocalInfo WHERE type = 1"); !q.eof();
         q.nextRow()) {
      kept.insert(q.getStringField(0));
    }
  }
  for (const std::string& path : kept) lost.erase(path);
  EXPECT_FALSE(lost.empty());
  EXPECT_GT(kept.size(), static_cast<size_t>(files / 2)) << "the records that read are kept";
  ASSERT_NE(nullptr, manager());

  // The next run sends the files whose records were lost, and no other.
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] {
        vendrel::test::RawDb raw(file);
        return raw.scalar("SELECT count(*) FROM tb_LocalInfo WHERE type = 1 AND remote_id > 0") == files &&
               raw.scalar("SELECT status FROM tb_IncInfo") != kBackupScanWalkAgain &&
               manager()->getTaskInfo()->status == BA_STATUS_FINISHED;
      },
      std::chrono::seconds(120)));
  // Every file a request of the run names: the pre-uploads carry the names.
  std::set<std::string> sent;
  const std::regex name("f[0-9]+\\.txt");
  for (const devserver::RecordedRequest& request : server->requests()) {
    if (request.method != "PUT" && request.method != "POST") continue;
    for (std::sregex_iterator it(request.body.begin(), request.body.end(), name), end; it != end; ++it) {
      sent.insert(it->str());
    }
  }
  EXPECT_EQ(lost, sent);
  for (const std::string& path : lost)
    EXPECT_EQ("file " + path.substr(1, path.size() - 5), remoteContent("C/Data/" + path));
}

// A folder selected deep below unselected ones is mirrored, and a close in
// the middle of a run ends it without a hang.
TEST_F(BackupEndToEnd, DeepIncludesMirrorAndACloseEndsARun) {
  ASSERT_NE(nullptr, engine);
  write(root('C') + "/Users/me/Docs/d.txt", "deep");
  write(root('C') + "/Users/me/other.txt", "not selected");
  write(root('C') + "/Users/you/y.txt", "not selected");
  for (int i = 0; i < 40; ++i)
    write(root('C') + "/Users/me/Docs/bulk/b" + std::to_string(i) + ".txt", std::to_string(i));
  ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Users\\me\\Docs"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));

  auto mirrored = [&] {
    for (int i = 0; i < 40; ++i)
      if (remoteContent("C/Users/me/Docs/bulk/b" + std::to_string(i) + ".txt") != std::to_string(i)) return false;
    return remoteContent("C/Users/me/Docs/d.txt") == "deep";
  };
  ASSERT_TRUE(vendrel::test::waitUntil(mirrored, std::chrono::seconds(120)))
      << remoteContent("C/Users/me/Docs/d.txt") << " | " << remoteContent("C/Users/me/Docs/bulk/b0.txt") << " | "
      << "status " << manager()->getTaskInfo()->status.load();
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                       std::chrono::seconds(60)));
  EXPECT_EQ(0, remote("C/Users/me/other.txt"));
  EXPECT_EQ(0, remote("C/Users/you"));

  // A close in the middle of a run: the run ends, the selection is forgotten.
  for (int i = 0; i < 40; ++i) write(root('C') + "/Users/me/Docs/more/m" + std::to_string(i) + ".txt", "more");
  ASSERT_EQ(0, manager()->restartBackupTask());
  ASSERT_EQ(0, manager()->closeBackupTask());
  EXPECT_EQ(BA_STATUS_CLOSED, manager()->getTaskInfo()->status.load());
  std::set<std::wstring> selected, excluded;
  ASSERT_EQ(0, manager()->getPathInfo(selected, excluded));
  EXPECT_TRUE(selected.empty());
  BackupAllMgr::releaseInstance();  // no thread is left to hang on
}

// A pause at once after the selection and a resume: the run must go on to
// its end (the pause stops the uploader before it began the transfer group;
// the resumed uploader must still begin it).
TEST_F(BackupEndToEnd, APauseAndResumeAtTheStartOfARunFinishIt) {
  ASSERT_NE(nullptr, engine);
  write(root('C') + "/Docs/d.txt", "docs");
  ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Docs"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
  ASSERT_EQ(0, manager()->pauseBackupTask());
  EXPECT_EQ(BA_STATUS_PAUSED, manager()->getTaskInfo()->status.load());
  ASSERT_EQ(0, manager()->resumeBackupTask());
  EXPECT_TRUE(
      vendrel::test::waitUntil([&] { return remoteContent("C/Docs/d.txt") == "docs"; }, std::chrono::seconds(90)));
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                       std::chrono::seconds(60)));
}

// A run paused after it opened the transfer group and before it handed over
// a file leaves the group paused without a file table (the engine's
// scheduler, which makes the table when it looks at the group, is offline
// here). Resuming the group must lift the pause all the same.
TEST_F(BackupEndToEnd, AGroupPausedBeforeItsFirstFileIsWaitingAgainAfterTheResume) {
  ASSERT_NE(nullptr, engine);
  ASSERT_EQ(0, context->getWorkmodeMgr()->setWorkMode(1));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return context->getWorkmodeMgr()->getWorkMode() == 1; }));
  ASSERT_EQ(0, engine->beginAddAsyncTasks(kBackupGroup, userId, kBackupTaskType));
  ASSERT_EQ(0, engine->pauseTask(kBackupGroup));
  ASSERT_EQ(RC_TASK_NOT_FOUND, engine->getDetailTasksCount(kBackupGroup, ATS_Waiting));

  EXPECT_EQ(0, resumeBackupGroup(engine, userId));
  std::shared_ptr<st_AsyncTransRootNode> group;
  ASSERT_EQ(0, engine->getTask(kBackupGroup, group));
  EXPECT_EQ(ATS_Waiting, group->status);
  EXPECT_NE(0, group->statusEx & ROOT_STATUSEX_ADDING);
}

// The first run's uploader has opened the transfer group and is handing its
// first file over when the run is paused and resumed. The pause leaves the
// group paused before it holds a single file, and the file the old uploader
// still hands over must be sent after the resume: the resume lifts the pause
// of the group even though it has no files yet. (Whether the engine's
// scheduler made the group's file table before the pause is up to its timing
// here; the test above fixes that order.)
TEST_F(BackupEndToEnd, AResumeWhileTheFirstRunHandsItsFirstFileOverFinishesIt) {
  ASSERT_NE(nullptr, engine);
  write(root('C') + "/Docs/d.txt", "docs");
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // Only the first hand-over waits at the gate.
  setBackupUploadQueueHookForTests([gate](const std::wstring&) {
    std::unique_lock<std::mutex> guard(gate->lock);
    if (gate->held) return;
    gate->held = true;
    gate->changed.notify_all();
    gate->changed.wait(guard, [&] { return gate->open; });
  });
  auto openGate = [gate] {
    std::lock_guard<std::mutex> guard(gate->lock);
    gate->open = true;
    gate->changed.notify_all();
  };
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    openGate();
    setBackupUploadQueueHookForTests(nullptr);
  }};

  ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Docs"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] {
        std::lock_guard<std::mutex> guard(gate->lock);
        return gate->held;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(0, manager()->pauseBackupTask());
  ASSERT_EQ(0, manager()->resumeBackupTask());
  std::shared_ptr<st_AsyncTransRootNode> group;
  ASSERT_EQ(0, engine->getTask(kBackupGroup, group));
  EXPECT_EQ(ATS_Waiting, group->status);
  openGate();

  EXPECT_TRUE(
      vendrel::test::waitUntil([&] { return remoteContent("C/Docs/d.txt") == "docs"; }, std::chrono::seconds(90)));
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                       std::chrono::seconds(60)));
}

// A file still being written when its upload went out (the server took the
// first bytes, the writer went on): the upload fails as changed, and the
// file goes again once it holds still, within the same run. When the run
// reports its end the server holds the last save and nothing failed.
TEST_F(BackupEndToEnd, AFileRewrittenDuringItsUploadIsOnTheServerWhenTheRunEnds) {
  ASSERT_NE(nullptr, engine);
  const std::string file = root('C') + "/Busy/save.txt";
  write(file, "the first save");
  std::string last;
  std::thread writer;
  std::atomic<bool> started{false};
  // The writer starts when the first upload of the file's bytes arrives and
  // saves twenty more times, 30 ms apart, as an editor saving a large file.
  server->hold({"*", "/ufm/api/v1/uploads/*", devserver::MatchKind::Glob}, [&] {
    if (started.exchange(true)) return;
    writer = std::thread([&file, &last] {
      std::string content = "the first save";
      for (int save = 0; save < 20; ++save) {
        content += ", and more " + std::to_string(save);
        write(file, content);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      last = content;
    });
  });
  ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Busy"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
  BackupAllTaskInfo ended;
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] {
        if (!started || manager()->getTaskInfo()->status != BA_STATUS_FINISHED) return false;
        ended = manager()->getTaskInfoSnapshot();
        return true;
      },
      std::chrono::seconds(90)));
  const std::string held = remoteContent("C/Busy/save.txt");
  if (writer.joinable()) writer.join();
  EXPECT_EQ(0, ended.failedCnt);
  EXPECT_EQ(last, held);
  // The first upload sent a save that was not the last: the file went twice.
  size_t uploads = 0;
  for (const devserver::RecordedRequest& request : server->requests())
    if (request.path.find("/uploads/") != std::string::npos) ++uploads;
  EXPECT_GE(uploads, 2u);
}

}  // namespace

namespace {

// Everything below `path` on the server, "name/" for a folder and
// "name=content" for a file, in order.
std::set<std::string> serverTree(devserver::DevServer& server, int64_t userId, int64_t folder,
                                 const std::string& prefix = std::string()) {
  std::set<std::string> tree;
  devserver::Seeding seed(server);
  for (const devserver::StoredNode& child : seed.children(userId, folder)) {
    if (child.type == 0) {
      tree.insert(prefix + child.name + "/");
      for (const std::string& below : serverTree(server, userId, child.id, prefix + child.name + "/"))
        tree.insert(below);
    } else {
      tree.insert(prefix + child.name + "=" + seed.contentOf(child.id));
    }
  }
  return tree;
}

// A tree of serverTree one entry a line, for a failure's message.
std::string shown(const std::set<std::string>& tree) {
  std::string text;
  for (const std::string& entry : tree) text += entry + "\n";
  return text;
}

class BackupSwapAcrossParents : public BackupEndToEnd {
 protected:
  // Two folders under different parents trade their places through a third
  // name, after a first run: with the journal reading (`idle`) or with a
  // walk of the volume instead (changes made while it was down). The server
  // ends holding exactly the local tree: no folder left under the name it
  // freed, no copy of a folder's files.
  void swapAndCheck(bool idle) {
    ASSERT_NE(nullptr, engine);
    write(root('C') + "/Data/P1/s1/a.txt", "a");
    write(root('C') + "/Data/P1/s1/b.txt", "b");
    write(root('C') + "/Data/P1/s1/In/i.txt", "i");
    write(root('C') + "/Data/P2/s2/c.txt", "c");
    write(root('C') + "/Data/P2/s2/d.txt", "d");
    ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Data"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
    ASSERT_TRUE(vendrel::test::waitUntil(
        [&] { return remoteContent("C/Data/P1/s1/In/i.txt") == "i" && remoteContent("C/Data/P2/s2/d.txt") == "d"; },
        std::chrono::seconds(90)));
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                         std::chrono::seconds(60)));
    if (!idle) platform::stopChangeJournals();
    const std::string data = root('C') + "/Data";
    std::filesystem::rename(data + "/P1/s1", data + "/P1/tmp");
    std::filesystem::rename(data + "/P2/s2", data + "/P1/s1");
    std::filesystem::rename(data + "/P1/tmp", data + "/P2/s2");
    const std::set<std::string> expected{"P1/",          "P1/s1/",      "P1/s1/c.txt=c", "P1/s1/d.txt=d",
                                         "P2/",          "P2/s2/",      "P2/s2/a.txt=a", "P2/s2/b.txt=b",
                                         "P2/s2/In/",    "P2/s2/In/i.txt=i"};
    const int64_t dataId = remote("C/Data");
    ASSERT_NE(0, dataId);
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return serverTree(*server, userId, dataId) == expected; },
                                         std::chrono::seconds(90)));
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                         std::chrono::seconds(60)));
    EXPECT_EQ(0, manager()->getTaskInfoSnapshot().failedCnt);
    const std::set<std::string> tree = serverTree(*server, userId, dataId);
    EXPECT_EQ(expected, tree) << shown(tree);
  }
};

}  // namespace

TEST_F(BackupSwapAcrossParents, WhileIdleTheServerHoldsExactlyTheSwappedTree) { swapAndCheck(true); }

TEST_F(BackupSwapAcrossParents, WhileDownTheServerHoldsExactlyTheSwappedTree) { swapAndCheck(false); }

namespace {

class BackupUploadFindsAnotherFile : public BackupEndToEnd {
 protected:
  std::string data() { return root('C') + "/Data"; }

  // The first run backs up `files` (path below Data: content).
  void firstRun(const std::map<std::string, std::string>& files) {
    ASSERT_NE(nullptr, engine);
    for (const auto& file : files) write(data() + "/" + file.first, file.second);
    ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Data"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
    ASSERT_TRUE(vendrel::test::waitUntil(
        [&] {
          for (const auto& file : files)
            if (remoteContent("C/Data/" + file.first) != file.second) return false;
          return true;
        },
        std::chrono::seconds(90)));
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                         std::chrono::seconds(60)));
  }

  // `change` runs once, when the next run hands its first files to the
  // engine; `rewrite` then starts that run. The server ends holding
  // `expected` below Data, with every entry but one of `settled`, which
  // names the kept copy that may have moved to a free name.
  void changeWhileQueued(const std::function<void()>& change, const std::function<void()>& rewrite,
                         const std::function<bool(const std::set<std::string>&)>& settled) {
    auto changed = std::make_shared<std::atomic<bool>>(false);
    setBackupUploadQueueHookForTests([changed, change](const std::wstring&) {
      if (!changed->exchange(true)) change();
    });
    struct Cleanup {
      ~Cleanup() { setBackupUploadQueueHookForTests(nullptr); }
    } cleanup;
    rewrite();
    const int64_t dataId = remote("C/Data");
    ASSERT_NE(0, dataId);
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return *changed && settled(serverTree(*server, userId, dataId)); },
                                         std::chrono::seconds(90)));
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                         std::chrono::seconds(60)));
    const std::set<std::string> tree = serverTree(*server, userId, dataId);
    EXPECT_TRUE(settled(tree)) << shown(tree);
  }
};

}  // namespace

// Two changed files are handed to the engine, and right then their folders
// trade names and one of the files is deleted: each upload finds the other
// folder's file at its path. None may send it: the deleted file's server
// copy is kept with its own content, and the other file ends at its new
// place.
TEST_F(BackupUploadFindsAnotherFile, WhenItsFolderTradedNamesWithAnother) {
  firstRun({{"s0/f.txt", "zero"}, {"s1/f.txt", "one"}});
  const std::string root = data();
  changeWhileQueued(
      [root] {
        std::filesystem::rename(root + "/s0", root + "/tmp");
        std::filesystem::rename(root + "/s1", root + "/s0");
        std::filesystem::rename(root + "/tmp", root + "/s1");
        std::filesystem::remove(root + "/s1/f.txt");  // the file of s0, before its upload read it
      },
      [root] {
        // Of one size, so that the size each upload announced tells nothing.
        write(root + "/s0/f.txt", "zero, later");
        write(root + "/s1/f.txt", "ones, later");
      },
      [](const std::set<std::string>& tree) {
        return tree == std::set<std::string>{"s0/", "s0/f.txt=ones, later", "s1/", "s1/f.txt=zero"};
      });
}

// A folder's changed files go up as a batch; right before, one of them is
// deleted and a file of another folder, whose content the server holds
// already, is moved to its path. The batch's pre-upload may not announce it
// for the deleted file's row, which would make it that server file's newest
// version at once (a flash upload): the deleted file's kept copy holds its
// own content, whatever name it is kept under.
TEST_F(BackupUploadFindsAnotherFile, WhenAFileOfAnotherFolderTookItsPlaceInABatch) {
  firstRun({{"D/a.txt", "a"}, {"D/f.txt", "f"}, {"E/f.txt", "moved in"}});
  const std::string root = data();
  changeWhileQueued(
      [root] {
        std::filesystem::remove(root + "/D/f.txt");
        std::filesystem::rename(root + "/E/f.txt", root + "/D/f.txt");
      },
      [root] {
        write(root + "/D/a.txt", "a, later");
        write(root + "/D/f.txt", "f, later");
      },
      [](const std::set<std::string>& tree) {
        std::set<std::string> rest = tree;
        for (const char* entry : {"D/", "D/a.txt=a, later", "D/f.txt=moved in", "E/"})
          if (rest.erase(entry) != 1) return false;
        // The kept copy of the deleted file, under its name moved aside.
        return rest.size() == 1 && rest.begin()->rfind("D/f", 0) == 0 &&
               rest.begin()->substr(rest.begin()->find('=')) == "=f";
      });
}

namespace {

class BackupFolderReplacedByFile : public BackupEndToEnd {
 protected:
  // A folder replaced by a file of its name after a first run (the file may
  // take the folder's number): the run that carries it ends with the file on
  // the server and nothing failed; the folder's server copy is kept under a
  // free name with its own content.
  void replaceAndCheck(bool idle) {
    ASSERT_NE(nullptr, engine);
    write(root('C') + "/Data/s/in.txt", "inside");
    write(root('C') + "/Data/t.txt", "t");
    ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Data"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
    ASSERT_TRUE(vendrel::test::waitUntil(
        [&] { return remoteContent("C/Data/s/in.txt") == "inside" && remoteContent("C/Data/t.txt") == "t"; },
        std::chrono::seconds(90)));
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                         std::chrono::seconds(60)));
    if (!idle) platform::stopChangeJournals();
    std::filesystem::remove_all(root('C') + "/Data/s");
    write(root('C') + "/Data/s", "now a file");
    const int64_t dataId = remote("C/Data");
    ASSERT_NE(0, dataId);
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return remoteContent("C/Data/s") == "now a file"; },
                                         std::chrono::seconds(90)));
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED; },
                                         std::chrono::seconds(60)));
    EXPECT_EQ(0, manager()->getTaskInfoSnapshot().failedCnt);
    std::set<std::string> tree = serverTree(*server, userId, dataId);
    EXPECT_EQ(1u, tree.count("s=now a file")) << shown(tree);
    EXPECT_EQ(1u, tree.count("t.txt=t")) << shown(tree);
    // The kept folder: one folder besides, holding exactly its file.
    ASSERT_EQ(4u, tree.size()) << shown(tree);
    int kept = 0;
    for (const std::string& entry : tree)
      kept += entry.size() > 1 && entry.back() == '/' && tree.count(entry + "in.txt=inside") == 1 ? 1 : 0;
    EXPECT_EQ(1, kept) << shown(tree);
  }
};

}  // namespace

TEST_F(BackupFolderReplacedByFile, WhileIdleTheRunEndsWithTheFileUp) { replaceAndCheck(true); }

TEST_F(BackupFolderReplacedByFile, WhileDownTheRunEndsWithTheFileUp) { replaceAndCheck(false); }

namespace {

// Random change sequences against the whole backup, judged strictly: when a
// run begun after the last change has ended, the server copy of C:\Data
// equals the local tree (every folder, every file with its content), the run
// reports no failure, and every other server item is explained: a file
// deleted or rewritten here (kept by design, also moved along with its
// folder or to a free name) holding its own earlier content, or a folder
// deleted here, kept where it was or where its folder went since. An emptied
// folder left by a move, or a second copy of a folder's files, fails the
// trial.
//
// VENDREL_BACKUP_TRIAL_SEEDS chooses the seeds ("1,2,7" or "0-499"); CI runs
// the default few.
class BackupRandomTrial : public BackupEndToEnd {
 protected:
  using Tree = std::map<std::string, std::string>;  // "rel/" -> "", "rel" -> content

  // VENDREL_BACKUP_TRIAL_TRACE=1 logs every step of the service.
  BackupRandomTrial() {
    if (std::getenv("VENDREL_BACKUP_TRIAL_TRACE") == nullptr) return;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(drives.base().path(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->path().filename() != "log4cpp.conf") continue;
      std::string text = vendrel::test::readFile(it->path().string());
      const size_t at = text.find("rootCategory=INFO");
      if (at != std::string::npos) text.replace(at, 17, "rootCategory=DEBUG");
      std::ofstream(it->path(), std::ios::trunc) << text;
    }
  }

  std::string data() const { return root('C') + "/Data"; }

  Tree localTree() const {
    Tree tree;
    for (auto it = std::filesystem::recursive_directory_iterator(data());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string rel = std::filesystem::relative(it->path(), data()).generic_string();
      if (it->is_directory()) {
        tree[rel + "/"] = "";
      } else {
        tree[rel] = vendrel::test::readFile(it->path().string());
      }
    }
    return tree;
  }

  Tree remoteTree(int64_t folder) {
    Tree tree;
    for (const std::string& entry : serverTree(*server, userId, folder)) {
      if (entry.back() == '/') {
        tree[entry] = "";
      } else {
        const size_t eq = entry.find('=');
        tree[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    return tree;
  }

  // Every path and content the tree ever had.
  void remember() {
    for (const auto& entry : localTree()) {
      history[entry.first].insert(entry.second);
      if (entry.first.back() != '/') written.insert(entry.second);
    }
  }

  // A folder renamed or moved here from `from` to `to`: the server moves
  // its object whole, with what it keeps below it of items deleted here (or
  // moved aside to a free name), so every path the tree had below `from` is
  // one the server may show below `to`.
  void folderMoved(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, std::set<std::string>>> below;
    for (const auto& entry : history)
      if (entry.first.rfind(from + "/", 0) == 0) below.push_back(entry);
    for (const auto& entry : below)
      history[to + entry.first.substr(from.size())].insert(entry.second.begin(), entry.second.end());
  }
  void renameHere(const std::string& from, const std::string& to) {
    const bool folder = std::filesystem::is_directory(abs(from));
    std::filesystem::rename(abs(from), abs(to));
    if (folder) folderMoved(from, to);
  }

  std::string content(size_t size = 0) {
    if (size == 0) size = 1 + rng() % 64;
    std::string text = "v" + std::to_string(++counter) + ":";
    while (text.size() < size) text += static_cast<char>('a' + rng() % 26);
    return text;
  }

  void note(const std::string& what) { log += what + "\n"; }

  void lists(std::vector<std::string>& files, std::vector<std::string>& folders) {
    files.clear();
    folders.clear();
    for (const auto& entry : localTree()) {
      if (entry.first.back() == '/') {
        folders.push_back(entry.first.substr(0, entry.first.size() - 1));
      } else {
        files.push_back(entry.first);
      }
    }
  }
  static std::string parentOf(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }
  static std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }
  std::string abs(const std::string& rel) const { return data() + "/" + rel; }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[rng() % from.size()];
  }

  // One random change; false when it had nothing to act on.
  bool change() {
    std::vector<std::string> files, folders;
    lists(files, folders);
    std::vector<std::string> places = folders;
    places.push_back("");
    switch (rng() % 10) {
      case 0: {  // create a file or a folder with a file
        const std::string where = pick(places);
        const std::string name = "c" + std::to_string(++counter);
        if (rng() % 3 == 0) {
          write(abs(join(where, name) + "/in.txt"), content());
        } else {
          write(abs(join(where, name + ".txt")), content());
        }
        note("create " + join(where, name));
        return true;
      }
      case 1:
      case 2: {  // rewrite
        if (files.empty()) return false;
        const std::string rel = pick(files);
        write(abs(rel), content());
        note("rewrite " + rel);
        return true;
      }
      case 3: {  // rename
        std::vector<std::string> pool = files;
        pool.insert(pool.end(), folders.begin(), folders.end());
        if (pool.empty()) return false;
        const std::string rel = pick(pool);
        const std::string to = join(parentOf(rel), "r" + std::to_string(++counter));
        renameHere(rel, to);
        note("rename " + rel + " " + to);
        return true;
      }
      case 4: {  // move
        std::vector<std::string> pool = files;
        pool.insert(pool.end(), folders.begin(), folders.end());
        if (pool.empty()) return false;
        const std::string rel = pick(pool);
        std::vector<std::string> targets;
        for (const std::string& place : places)
          if (place != rel && place.rfind(rel + "/", 0) != 0 && place != parentOf(rel)) targets.push_back(place);
        if (targets.empty()) return false;
        const std::string to = join(pick(targets), std::filesystem::path(rel).filename().string());
        if (std::filesystem::exists(abs(to))) return false;
        renameHere(rel, to);
        note("move " + rel + " " + to);
        return true;
      }
      case 5: {  // two folders under different parents trade places through a third name
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const std::string& a : folders)
          for (const std::string& b : folders)
            if (a < b && parentOf(a) != parentOf(b) && a.rfind(b + "/", 0) != 0 && b.rfind(a + "/", 0) != 0)
              pairs.emplace_back(a, b);
        if (pairs.empty()) return false;
        const auto& pair = pick(pairs);
        const std::string tmp = join(parentOf(pair.first), "tmp" + std::to_string(++counter));
        renameHere(pair.first, tmp);
        renameHere(pair.second, pair.first);
        renameHere(tmp, pair.second);
        note("swap across " + pair.first + " " + pair.second);
        return true;
      }
      case 6: {  // two siblings trade names through a third one
        std::map<std::string, std::vector<std::string>> siblings;
        for (const std::string& rel : folders) siblings[parentOf(rel)].push_back(rel);
        std::vector<std::vector<std::string>> groups;
        for (auto& group : siblings)
          if (group.second.size() >= 2) groups.push_back(group.second);
        if (groups.empty()) return false;
        const std::vector<std::string>& group = pick(groups);
        const std::string a = group[0], b = group[1];
        const std::string tmp = join(parentOf(a), "tmp" + std::to_string(++counter));
        renameHere(a, tmp);
        renameHere(b, a);
        renameHere(tmp, b);
        note("swap " + a + " " + b);
        return true;
      }
      case 7: {  // a folder replaced by a file of its name, or the reverse
        if (rng() % 2 == 0 && !folders.empty()) {
          const std::string rel = pick(folders);
          std::filesystem::remove_all(abs(rel));
          write(abs(rel), content());
          note("folder-to-file " + rel);
          return true;
        }
        if (files.empty()) return false;
        const std::string rel = pick(files);
        std::filesystem::remove(abs(rel));
        write(abs(rel + "/inside.txt"), content());
        note("file-to-folder " + rel);
        return true;
      }
      case 8: {  // delete
        std::vector<std::string> pool = files;
        pool.insert(pool.end(), folders.begin(), folders.end());
        if (pool.empty()) return false;
        const std::string rel = pick(pool);
        std::filesystem::remove_all(abs(rel));
        note("delete " + rel);
        return true;
      }
      default: {  // a large file, rewritten again and again (during an upload, in a run)
        const std::string rel = files.empty() || rng() % 2 == 0 ? "big" + std::to_string(++counter) + ".bin" : pick(files);
        for (int i = 0; i < 3; ++i) {
          write(abs(rel), content(200000 + rng() % 200000));
          remember();
        }
        note("rewrites " + rel);
        return true;
      }
    }
  }

  void changes(int count) {
    for (int done = 0, tries = 0; done < count && tries < count * 10; ++tries) {
      if (change()) {
        ++done;
        remember();
      }
    }
  }

  // The service down and up again: the manager and its databases go, and
  // come back over the same files.
  void down() { BackupAllMgr::releaseInstance(); }
  void up() {
    BackupAllTaskDb::releaseInstance();
    BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context, L"C:\\user", 10080);
    ASSERT_NE(nullptr, manager());
  }

  // Whether the server item `rel` (not in the tree) is explained: a file
  // holding a content the tree had and no longer has anywhere (a file
  // deleted or rewritten here, kept by design: under its folder wherever
  // that went, or under a free name), or a folder holding such a file, or a
  // folder at a path the tree had. Every content written is unique, so a
  // second copy of a current file, or an emptied folder at a path the tree
  // never had, is not explained.
  bool explained(const std::string& rel, const std::string& got, const Tree& expected, const Tree& server) const {
    std::set<std::string> current;
    for (const auto& entry : expected)
      if (entry.first.back() != '/') current.insert(entry.second);
    auto keptFile = [&](const std::string& content) { return written.count(content) == 1 && current.count(content) == 0; };
    if (rel.back() != '/') return keptFile(got);
    if (history.count(rel) == 1) return true;
    auto holdsKeptFile = [&](const std::string& folder) {
      for (const auto& entry : server)
        if (entry.first.rfind(folder, 0) == 0 && entry.first.back() != '/' && expected.count(entry.first) == 0 &&
            keptFile(entry.second))
          return true;
      return false;
    };
    if (holdsKeptFile(rel)) return true;
    // A kept folder moved aside to a free name "<name>(<k>)": one replaced
    // here by a file of its name, or one deleted here (with what it held)
    // after it was moved aside to free its name; the folders it held go
    // with it. A folder emptied by moving its content out one by one, at a
    // free name, is none of these.
    static const std::regex freeName(R"(^(.*?)\(\d+\)$)");
    std::string mapped;
    bool eachMovedAside = true;
    bool anyReplacedByFile = false;
    size_t from = 0;
    for (size_t slash = rel.find('/'); slash != std::string::npos; from = slash + 1, slash = rel.find('/', from)) {
      const std::string component = rel.substr(from, slash - from);
      std::smatch base;
      if (std::regex_match(component, base, freeName)) {
        const bool replacedByFile = history.count(mapped + base[1].str()) == 1;
        anyReplacedByFile = anyReplacedByFile || replacedByFile;
        if (!replacedByFile && !holdsKeptFile(rel.substr(0, slash + 1))) eachMovedAside = false;
        mapped += base[1].str() + "/";
      } else {
        mapped += component + "/";
      }
    }
    // (One replaced by a file moves along with its folder, to paths the tree
    // never had as folders.)
    if (mapped != rel && eachMovedAside && (anyReplacedByFile || history.count(mapped) == 1)) return true;
    return false;
  }

  void trial(unsigned seed) {
    seed_ = seed;
    rng.seed(seed);
    log = "seed " + std::to_string(seed) + "\n";
    for (int d = 0; d < 3; ++d)
      for (int s = 0; s < 2; ++s)
        for (int f = 0; f < 2; ++f)
          write(abs("d" + std::to_string(d) + "/s" + std::to_string(s) + "/f" + std::to_string(f) + ".txt"),
                content());
    remember();
    ASSERT_EQ(0, manager()->setBackupTask({L"C:\\Data"}, {}, BA_PERIOD_INTERVAL, L"", L"MyPC"));
    if (rng() % 2 == 0) {
      // The first run is cut part-way, and the tree changes while down.
      ASSERT_TRUE(vendrel::test::waitUntil([&] { return remote("C/Data") != 0; }, std::chrono::seconds(60)));
      note("first run cut");
      down();
      changes(1 + rng() % 5);
      up();
    }
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(vendrel::test::waitUntil(
          [&] { return manager()->getTaskInfo()->status == BA_STATUS_FINISHED && remote("C/Data") != 0; },
          std::chrono::seconds(120)))
          << log;
      switch (rng() % 3) {
        case 0:
          note("idle");
          changes(1 + rng() % 5);
          break;
        case 1:
          note("down");
          down();
          changes(1 + rng() % 5);
          up();
          break;
        default: {
          note("during");
          const int64_t before = manager()->getTaskInfo()->curStartTime.load();
          (void)vendrel::test::waitUntil(
              [&] {
                return manager()->getTaskInfo()->curStartTime.load() != before ||
                       manager()->getTaskInfo()->status == BA_STATUS_RUNNING;
              },
              std::chrono::seconds(10));
          changes(1 + rng() % 5);
          break;
        }
      }
    }
    // A run begun after the last change, ended (a run is started when none
    // runs, as the user would).
    const int64_t lastChange = static_cast<int64_t>(std::time(nullptr));
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return static_cast<int64_t>(std::time(nullptr)) > lastChange; },
                                         std::chrono::seconds(10)));
    const int64_t changed = static_cast<int64_t>(std::time(nullptr));
    const bool ended = vendrel::test::waitUntil(
        [&] {
          BackupAllTaskInfo* info = manager()->getTaskInfo();
          const int status = info->status.load();
          if (status == BA_STATUS_FINISHED || status == BA_STATUS_FINISHED_WITH_FAILURES) {
            if (info->curStartTime.load() >= changed) return true;
            manager()->restartBackupTask();
          }
          return false;
        },
        std::chrono::seconds(240));
    BackupAllTaskInfo* info = manager()->getTaskInfo();
    ASSERT_TRUE(ended) << "no run ended: status " << info->status.load() << ", started " << info->curStartTime.load()
                       << " (changed " << changed << "), left " << info->leftCnt.load() << ", failed "
                       << info->failedCnt.load() << "\n"
                       << log;
    const BackupAllTaskInfo end = manager()->getTaskInfoSnapshot();
    const Tree expected = localTree();
    const int64_t dataId = remote("C/Data");
    const Tree got = remoteTree(dataId);
    std::string faults;
    for (const auto& entry : expected) {
      auto it = got.find(entry.first);
      if (it == got.end()) {
        faults += "missing " + entry.first + "\n";
      } else if (it->second != entry.second) {
        faults += "stale " + entry.first + "\n";
      }
    }
    for (const auto& entry : got)
      if (expected.count(entry.first) == 0 && !explained(entry.first, entry.second, expected, got))
        faults += "extra " + entry.first + "\n";
    if (end.failedCnt != 0 || end.status != BA_STATUS_FINISHED) {
      faults += "reported " + std::to_string(end.failedCnt) + " failed, status " + std::to_string(end.status) + "\n";
      std::list<BATaskNode> failed;
      manager()->getFailedList(failed, 0, 10);
      for (const BATaskNode& node : failed)
        faults += "  failed " + Utility::wideToUtf8(node.path) + " " + std::to_string(node.errorCode) + "\n";
    }
    EXPECT_EQ("", faults) << log;
  }

  // VENDREL_BACKUP_TRIAL_LOGS names a folder where a trial leaves the
  // backup's log (seed<N>/...), and a failed one (or each one, with
  // VENDREL_BACKUP_TRIAL_ALL_LOGS=1) all the service's logs, for a look after
  // the temporary folder went.
  void TearDown() override {
    const char* keep = std::getenv("VENDREL_BACKUP_TRIAL_LOGS");
    if (keep == nullptr) return;
    const std::filesystem::path to = std::filesystem::path(keep) / ("seed" + std::to_string(seed_));
    std::filesystem::create_directories(to);
    const bool all = std::getenv("VENDREL_BACKUP_TRIAL_ALL_LOGS") != nullptr;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(drives.base().path(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file(ignored) && name.find(".log") != std::string::npos &&
          (HasFailure() || all || name.rfind("BackupAll.log", 0) == 0))
        std::filesystem::copy_file(it->path(), to / name, std::filesystem::copy_options::overwrite_existing, ignored);
    }
    std::ofstream(to / "changes.txt") << log;
  }

  std::mt19937 rng;
  unsigned seed_ = 0;
  int counter = 0;
  std::string log;
  std::map<std::string, std::set<std::string>> history;
  std::set<std::string> written;
};

std::vector<unsigned> trialSeeds() {
  const char* text = std::getenv("VENDREL_BACKUP_TRIAL_SEEDS");
  std::string seeds = text != nullptr ? text : "3,7";
  std::vector<unsigned> out;
  std::stringstream in(seeds);
  for (std::string part; std::getline(in, part, ',');) {
    const size_t dash = part.find('-');
    if (dash == std::string::npos) {
      out.push_back(static_cast<unsigned>(std::stoul(part)));
    } else {
      for (unsigned s = static_cast<unsigned>(std::stoul(part.substr(0, dash)));
           s <= static_cast<unsigned>(std::stoul(part.substr(dash + 1))); ++s)
        out.push_back(s);
    }
  }
  return out;
}

class BackupRandomTrials : public BackupRandomTrial, public ::testing::WithParamInterface<unsigned> {};

}  // namespace

TEST_P(BackupRandomTrials, EndsExact) { trial(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Seeds, BackupRandomTrials, ::testing::ValuesIn(trialSeeds()));
