// Local editing through the real transfer engine and the real notification
// manager against the fake server: a changed copy travels to the server and
// its completion ends the edit; a copy that another process holds open (seen
// through the /proc scan) waits for it; an upload the server keeps refusing
// costs none of the edits.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <list>

#include "common/context/ConfigureMgr.h"
#include "common/context/NotifyRelay.h"
#include "common/context/internal/NotifyMgrImpl.h"
#include "common/context/WorkModeMgr.h"
#include "common/resources/LocalEditDbMgr.h"
#include "common/resources/LocalEditMgr.h"
#include "foundation/ResultCodes.h"
#include "platform/File.h"
#include "platform/FileInfo.h"
#include "platform/OpenFiles.h"
#include "tests/common/test_engine_mgr_support.h"
#include "tests/common/test_localedit_support.h"

extern char** environ;

namespace mgrtest {
namespace {

namespace fs = std::filesystem;

// Hands every notification on to a real notification manager (not owned),
// whose thread routes the results of transfers in the edit cache to the
// local-edit manager, then records it for the test. Recording last means a
// test that saw a notification knows the sender is done with the real
// manager, which belongs to a context the hub deletes first.
class ForwardingNotifyMgr : public WaitingNotifyMgr {
 public:
  explicit ForwardingNotifyMgr(NotifyMgr* real) : real_(real) {}
  int notify(const NOTIFY_PARAM& param) override {
    if (before) before(param);
    const int rc = real_->notify(param);
    WaitingNotifyMgr::notify(param);
    return rc;
  }
  // Runs on the sender's thread before a notification is handed on; set
  // before the engine runs.
  std::function<void(const NOTIFY_PARAM&)> before;

 private:
  NotifyMgr* real_;
};

// The /proc scan, counting its answers.
class CountingProbe : public platform::OpenFileProbe {
 public:
  explicit CountingProbe(platform::OpenFileProbe& real) : real_(real) {}
  bool isHeldByOtherProcess(const std::string& native) override {
    const bool held = real_.isHeldByOtherProcess(native);
    (held ? heldAnswers : freeAnswers).fetch_add(1);
    return held;
  }
  std::atomic<int> heldAnswers{0};
  std::atomic<int> freeAnswers{0};

 private:
  platform::OpenFileProbe& real_;
};

// A child process ("cat") that holds a file open on descriptor 3 until its
// input is closed.
class HoldingChild {
 public:
  explicit HoldingChild(const std::string& file) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 3, file.c_str(), O_RDONLY, 0);
    char* argv[] = {const_cast<char*>("cat"), nullptr};
    if (posix_spawnp(&pid_, "cat", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~HoldingChild() { release(); }
  bool running() const { return pid_ > 0; }
  // Ends the child and waits for it.
  void release() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

class LocalEditEngineTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    loginToServer();
    context->getConfigureMgr()->updateConfigure([](Configure& c) {
      c.maxFreeSpaceDrive = L"C:\\";
      c.userPath = L"C:\\userdata\\alice";
      c.retryTaskInterval = 100;
      c.retryTaskTimes = 2;
    });
    dataFolder = context->getConfigureMgr()->getConfigureCopy().userPath;
    fs::create_directories(native(dataFolder));
    ASSERT_NE(nullptr, real);

    folder = seed().addFolder(userId, 0, "Docs");
    docx = seed().addFile(userId, folder, "report.docx", "v1");
    seed().setEditLock(docx, userId, "alice");
    startEngine();
    setWorkMode(WorkMode_Online);
    mgr = LocalEditMgr::GetInstance(context);
  }
  void TearDown() override {
    LocalEditMgr::UnInstance();
    platform::setOpenFileProbe(nullptr);
    EngineFixture::TearDown();
  }
  // The notifications go through a recorder to a real notification manager;
  // it belongs to a second context of the hub, as this context's slot holds
  // the recorder (the relay to local editing is the same for every
  // context). Made by the login, after the default context.
  WaitingNotifyMgr* makeNotifier() override {
    real = hub->createUserContext(-2000)->getNotifyMgr();
    return new ForwardingNotifyMgr(real);
  }

  // The copy downloaded into the edit cache and registered as the proxy and
  // the notification thread do it: record, copy, its time. The test reports
  // the copy opened (status 1) when it is ready.
  LocalEditInfo registerCopy() {
    LocalEditInfo info;
    info.ownerId = userId;
    info.parentId = folder;
    info.id = docx;
    info.name = L"report.docx";
    info.type = 1;
    info.localPath = L"C:\\.VendrelLocalEditCache\\100\\report.docx";
    EXPECT_EQ(0, mgr->addLocalEdit(info));
    writeCopy(info.localPath, "v1", 0);
    EXPECT_EQ(0, mgr->updateTime(info.localPath));
    EXPECT_EQ(1, rowsOf(info.localPath));
    return info;
  }
  // Writes the copy with a last-write time `secondsLater` after a fixed base.
  void writeCopy(const std::wstring& path, const std::string& content, int secondsLater) {
    const std::string file = native(path);
    fs::create_directories(fs::path(file).parent_path());
    vendrel::test::writeFile(file, content);
    platform::File handle;
    ASSERT_TRUE(handle.open(file, platform::kFileWrite));
    const int64_t when = platform::unixSecondsToFileTime(1700000000 + secondsLater);
    ASSERT_TRUE(platform::setFileTimes(handle, when, when));
  }

  long long rowsOf(const std::wstring& path) {
    std::vector<LocalEditInfo> rows;
    LocalEditDbMgr db;
    db.createTable(dataFolder);
    db.getAllLocalEditInfo(rows);
    long long n = 0;
    for (const LocalEditInfo& r : rows) n += r.localPath == path ? 1 : 0;
    return n;
  }
  int releasesOf(int64_t id) {
    const std::string suffix = "/" + std::to_string(id) + "/release";
    int n = 0;
    for (const devserver::RecordedRequest& r : server->requests())
      n += r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0;
    return n;
  }
  bool listed(const std::wstring& path) {
    for (const LocalEditInfo& r : LocalEditMgrTestAccess::records(*mgr))
      if (r.localPath == path) return true;
    return false;
  }
  bool lockHeld() { return seed().editLock(docx).userId != 0; }

  // The edit ended: the server holds `content`, copy and row are gone and the
  // lock was released (the release follows the erasing of the record). The
  // server records a request as it arrives, before it carries it out: the
  // wait takes in the lock's release as well.
  void expectEnded(const LocalEditInfo& info, const std::string& content) {
    ASSERT_TRUE(vendrel::test::waitUntil(
        [&] { return !listed(info.localPath) && releasesOf(docx) >= 1 && !lockHeld(); }, std::chrono::seconds(120)))
        << "listed " << listed(info.localPath) << ", releases " << releasesOf(docx) << ", lock held " << lockHeld();
    EXPECT_EQ(content, seed().contentOf(docx));
    EXPECT_FALSE(fs::exists(native(info.localPath)));
    EXPECT_EQ(0, rowsOf(info.localPath));
    EXPECT_EQ(1, releasesOf(docx));
  }

  // Whether the real notification manager put a refresh into its explorer
  // ring (it does so after handing an upload's completion on).
  bool refreshPosted() {
    bool seen = false;
    for (ExplorerMsgItem* item : real->getExplorerMsg()) {
      seen = seen || item->code == EXPLORER_REFRESH;
      delete item;
    }
    return seen;
  }
  // The upload groups that failed for `path`, in the order of their first
  // failure; a group that fails again after a later one did is listed twice.
  std::vector<std::wstring> failedGroups(const std::wstring& path) {
    std::vector<std::wstring> groups;
    for (const NOTIFY_PARAM& p : notifier->posted()) {
      if (p.code != NOTIFY_TRANS_FAILED || p.param3 != path) continue;
      if (groups.empty() || groups.back() != p.param1) groups.push_back(p.param1);
    }
    return groups;
  }
  // Makes every upload fail on the server.
  void refuseUploads() {
    server->script({"PUT", "/ufm/api/v1/uploads/", devserver::MatchKind::Prefix},
                   devserver::ScriptedReply::error(500, "InternalServerError"), -1);
  }

  NotifyMgr* real = nullptr;
  std::wstring dataFolder;
  int64_t folder = 0;
  int64_t docx = 0;
  LocalEditMgr* mgr = nullptr;
};

TEST_F(LocalEditEngineTest, AChangedCopyReachesTheServerAndItsCompletionEndsTheEditOnce) {
  platform::FakeOpenFileProbe nobodyHolds;
  platform::setOpenFileProbe(&nobodyHolds);
  ASSERT_EQ(0, mgr->start());
  const LocalEditInfo info = registerCopy();
  writeCopy(info.localPath, "my edits", 20);
  ASSERT_EQ(0, mgr->updateStatus(info.localPath, LOCALEDIT_EDITING));

  ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE));
  expectEnded(info, "my edits");
  EXPECT_EQ(1u, notifier->count(NOTIFY_TRANS_COMPLETE));
  EXPECT_EQ(0u, notifier->count(NOTIFY_TRANS_FAILED));
  EXPECT_EQ(0, mgr->stop());
  EXPECT_EQ(1, releasesOf(docx));
}

// Another process holds the copy open: the monitor waits however long, and
// uploads the change once the process has let go.
TEST_F(LocalEditEngineTest, ACopyAnotherProcessHoldsOpenIsUploadedOnlyAfterItLetsGo) {
  platform::setOpenFileProbe(nullptr);
  CountingProbe probe(platform::currentOpenFileProbe());
  platform::setOpenFileProbe(&probe);
  ASSERT_EQ(0, mgr->start());
  const LocalEditInfo info = registerCopy();
  HoldingChild editor(native(info.localPath));
  ASSERT_TRUE(editor.running());
  writeCopy(info.localPath, "saved in the editor", 20);
  ASSERT_EQ(0, mgr->updateStatus(info.localPath, LOCALEDIT_EDITING));

  ASSERT_TRUE(vendrel::test::waitUntil([&] { return probe.heldAnswers >= 4; }));
  EXPECT_EQ(0, probe.freeAnswers.load());
  EXPECT_TRUE(listed(info.localPath));
  EXPECT_EQ(0u, notifier->count(NOTIFY_TRANS_COMPLETE));
  EXPECT_EQ("v1", seed().contentOf(docx));

  editor.release();
  ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE));
  expectEnded(info, "saved in the editor");
}

// The upload reached the server, but another process opened the copy just
// before its completion was handed on: copy, row and lock stay, the record is
// watched, and once the process lets go the edit ends. Seen through the /proc
// scan.
TEST_F(LocalEditEngineTest, ACopyOpenedAgainBeforeTheCompletionStaysWithItsLockUntilItIsLetGo) {
  platform::setOpenFileProbe(nullptr);
  const std::wstring copy = L"C:\\.VendrelLocalEditCache\\100\\report.docx";
  std::unique_ptr<HoldingChild> editor;
  static_cast<ForwardingNotifyMgr*>(notifier)->before = [&](const NOTIFY_PARAM& p) {
    if (p.code == NOTIFY_TRANS_COMPLETE && p.param2 == L"1" && p.param3 == copy && !editor)
      editor.reset(new HoldingChild(native(copy)));
  };
  ASSERT_EQ(0, mgr->start());
  const LocalEditInfo info = registerCopy();
  ASSERT_EQ(copy, info.localPath);
  writeCopy(info.localPath, "my edits", 20);
  ASSERT_EQ(0, mgr->updateStatus(info.localPath, LOCALEDIT_EDITING));

  ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE));
  ASSERT_TRUE(editor && editor->running());
  EXPECT_EQ("my edits", seed().contentOf(docx));
  // The completion finds the copy held: the record goes back to editing.
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    for (const LocalEditInfo& r : LocalEditMgrTestAccess::records(*mgr))
      if (r.localPath == copy && r.status == LOCALEDIT_EDITING) return true;
    return false;
  }));
  EXPECT_EQ("my edits", vendrel::test::readFile(native(info.localPath)));
  EXPECT_EQ(1, rowsOf(info.localPath));
  EXPECT_TRUE(lockHeld());
  EXPECT_EQ(0, releasesOf(docx));

  editor->release();
  expectEnded(info, "my edits");
}

// The server refuses every upload: the copy is queued again up to the retry
// limit, then left where it is with its row and the lock, and announced.
TEST_F(LocalEditEngineTest, AnUploadTheServerKeepsRefusingKeepsTheEdits) {
  platform::FakeOpenFileProbe nobodyHolds;
  platform::setOpenFileProbe(&nobodyHolds);
  const int refusal = server->script({"PUT", "/ufm/api/v1/uploads/", devserver::MatchKind::Prefix},
                                     devserver::ScriptedReply::error(500, "InternalServerError"), -1);
  ASSERT_EQ(0, mgr->start());
  const LocalEditInfo info = registerCopy();
  writeCopy(info.localPath, "precious edits", 20);
  ASSERT_EQ(0, mgr->updateStatus(info.localPath, LOCALEDIT_EDITING));

  ASSERT_TRUE(notifier->waitFor(LOCALEDIT_NOTIFY_COPY_KEPT, info.localPath));
  EXPECT_GT(server->scriptHits(refusal), 0);
  EXPECT_GE(notifier->count(NOTIFY_TRANS_FAILED), 3u);  // the first upload and the two queued again each failed
  EXPECT_EQ(0, mgr->stop());
  EXPECT_EQ("precious edits", vendrel::test::readFile(native(info.localPath)));
  EXPECT_EQ(1, rowsOf(info.localPath));
  EXPECT_TRUE(lockHeld());
  EXPECT_EQ(0, releasesOf(docx));
  EXPECT_EQ("v1", seed().contentOf(docx));
  EXPECT_EQ(1u, notifier->count(LOCALEDIT_NOTIFY_COPY_KEPT));
}

// A server that drops the upload for a while: the engine runs the same group
// again after RetryTaskInterval, the copy is never queued a second time, and
// once the server answers the edit ends with the content on the server and
// the lock released.
TEST_F(LocalEditEngineTest, AnOutageAtTheUploadIsRiddenOutByTheEnginesRetries) {
  // Longer than a pass of the monitor, which must not queue the copy again
  // while the engine's retry waits.
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.retryTaskInterval = 1500; });
  platform::FakeOpenFileProbe nobodyHolds;
  platform::setOpenFileProbe(&nobodyHolds);
  devserver::ScriptedReply drop;
  drop.drop = true;
  const int outage = server->script({"PUT", "/ufm/api/v1/uploads/", devserver::MatchKind::Prefix}, drop, 2);
  ASSERT_EQ(0, mgr->start());
  const LocalEditInfo info = registerCopy();
  writeCopy(info.localPath, "edits across an outage", 20);
  ASSERT_EQ(0, mgr->updateStatus(info.localPath, LOCALEDIT_EDITING));

  ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE));
  expectEnded(info, "edits across an outage");
  EXPECT_EQ(2, server->scriptHits(outage));
  EXPECT_EQ(2u, notifier->count(NOTIFY_TRANS_FAILED));
  EXPECT_EQ(1u, failedGroups(info.localPath).size());  // one group, run again by the engine
  EXPECT_EQ(0u, notifier->count(LOCALEDIT_NOTIFY_COPY_KEPT));
}

// The engine runs a refused upload again on its own and the manager queues
// a new group only once the engine is through with the last one, so groups
// never overlap. After more than RetryTaskTimes failures the copy is left in
// place and the last group stays in the engine's list as a failed upload;
// the next start uploads the copy again and, the server answering by then,
// the edit ends.
TEST_F(LocalEditEngineTest, ARefusedUploadStaysAFailedUploadAndTheNextStartUploadsItAgain) {
  platform::FakeOpenFileProbe nobodyHolds;
  platform::setOpenFileProbe(&nobodyHolds);
  refuseUploads();
  ASSERT_EQ(0, mgr->start());
  const LocalEditInfo info = registerCopy();
  writeCopy(info.localPath, "precious edits", 20);
  ASSERT_EQ(0, mgr->updateStatus(info.localPath, LOCALEDIT_EDITING));

  ASSERT_TRUE(notifier->waitFor(LOCALEDIT_NOTIFY_COPY_KEPT, info.localPath));
  const std::vector<std::wstring> groups = failedGroups(info.localPath);
  ASSERT_FALSE(groups.empty());
  for (size_t i = 1; i < groups.size(); ++i)
    for (size_t j = 0; j < i; ++j) EXPECT_NE(groups[i], groups[j]);  // a group never fails again after the next
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots;
  ASSERT_EQ(RC_OK, context->getAsyncTaskMgr()->getTasks(ATT_Upload, roots, nullptr));
  std::vector<std::shared_ptr<st_AsyncTransRootNode>> ofCopy;
  for (const auto& root : roots)
    if (root->source == info.localPath) ofCopy.push_back(root);
  ASSERT_EQ(1u, ofCopy.size());
  EXPECT_EQ(groups.back(), ofCopy[0]->groupId);
  EXPECT_EQ(ATS_Failed, ofCopy[0]->status);
  EXPECT_NE(0, ofCopy[0]->errorCode);
  EXPECT_EQ(1u, notifier->count(LOCALEDIT_NOTIFY_COPY_KEPT));
  EXPECT_EQ("precious edits", vendrel::test::readFile(native(info.localPath)));
  EXPECT_EQ(1, rowsOf(info.localPath));
  EXPECT_TRUE(lockHeld());

  // The next start (a new login) with the server answering again.
  LocalEditMgr::UnInstance();
  server->clearScripts();
  mgr = LocalEditMgr::GetInstance(context);
  ASSERT_EQ(0, mgr->start());
  expectEnded(info, "precious edits");
}

// A client learns of a downloaded copy (explorer message 8448) only once
// the copy's baseline is taken, so a save made right after the message
// counts as a change.
TEST_F(LocalEditEngineTest, ACopyIsAnnouncedOnlyAfterItsBaselineIsTaken) {
  // A notification manager like the context's, whose relay looks at the
  // explorer queue before it hands the copy's time on to local editing.
  struct WatchingRelay : NotifyRelay {
    NotifyMgr* watched = nullptr;
    std::atomic<int> announcedFirst{-1};
    void localEditUpdateTime(const std::wstring& path) override {
      std::vector<ExplorerMsgItem*> items = watched->getExplorerMsg();
      announcedFirst = items.empty() ? 0 : 1;
      for (ExplorerMsgItem* item : items) delete item;
      libraryNotifyRelay().localEditUpdateTime(path);
    }
    void localEditUpdateComplete(const std::wstring& path, const std::wstring& group) override {
      libraryNotifyRelay().localEditUpdateComplete(path, group);
    }
    void localEditUpdateStatus(const std::wstring& path, int status, const std::wstring& group) override {
      libraryNotifyRelay().localEditUpdateStatus(path, status, group);
    }
    int64_t refreshWindow() override { return libraryNotifyRelay().refreshWindow(); }
  } relay;
  std::unique_ptr<NotifyMgr> watched(new NotifyMgrImpl(&relay, -2001));
  relay.watched = watched.get();
  std::atomic<int>& announcedFirst = relay.announcedFirst;
  NotifyMgr* real = watched.get();
  const std::wstring copy = L"C:\\.VendrelLocalEditCache\\100\\report.docx";
  real->notify(NOTIFY_PARAM(NOTIFY_TRANS_COMPLETE, L"GROUP", L"2", copy, L"", L"", L"", L""));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return announcedFirst.load() != -1; }));
  EXPECT_EQ(0, announcedFirst.load());  // nothing was announced yet
  bool announced = announcedFirst.load() != 0;
  EXPECT_TRUE(vendrel::test::waitUntil([&] {
    for (ExplorerMsgItem* item : real->getExplorerMsg()) {
      announced = announced || (item->code == EXPLORER_LOCAL_EDIT_READY && item->param == copy);
      delete item;
    }
    return announced;
  }));
}

// The completion of an older upload group, arriving after newer groups were
// queued for a later save, says nothing about that save: copy, row and lock
// stay.
TEST_F(LocalEditEngineTest, ALateCompletionOfAnOlderGroupKeepsTheLaterSave) {
  platform::FakeOpenFileProbe nobodyHolds;
  platform::setOpenFileProbe(&nobodyHolds);
  refuseUploads();
  ASSERT_EQ(0, mgr->start());
  const LocalEditInfo info = registerCopy();
  writeCopy(info.localPath, "first save", 20);
  ASSERT_EQ(0, mgr->updateStatus(info.localPath, LOCALEDIT_EDITING));
  ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_FAILED));
  const std::wstring older = failedGroups(info.localPath).front();
  writeCopy(info.localPath, "second save", 40);
  ASSERT_TRUE(notifier->waitFor(LOCALEDIT_NOTIFY_COPY_KEPT, info.localPath));
  refreshPosted();  // drops what is there

  notifier->notify(NOTIFY_PARAM(NOTIFY_TRANS_COMPLETE, older, L"1", info.localPath, L"", L"", L"", L""));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return refreshPosted(); }));
  EXPECT_TRUE(listed(info.localPath));
  EXPECT_EQ("second save", vendrel::test::readFile(native(info.localPath)));
  EXPECT_EQ(1, rowsOf(info.localPath));
  EXPECT_TRUE(lockHeld());
  EXPECT_EQ(0, releasesOf(docx));
}

}  // namespace
}  // namespace mgrtest
