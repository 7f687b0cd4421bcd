// The shell clients' local editing, edit locks, explorer messages and backup
// entry: the proxy's handler served on a private port in this process, a
// user logged in by the program's own login handler (transfer engine, local
// editing and notification thread running), the fake cloud server, and real
// Thrift clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context/HotKeyMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "extensions/backup/BackupAllMgr.h"
#include "foundation/LogAssist.h"
#include "foundation/Utility.h"
#include "idl/ThriftService.h"
#include "idl/VDThriftService.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "platform/ChangeJournal.h"
#include "platform/ManualClock.h"
#include "tests/rpc/LoginTestSupport.h"
#include "tests/support/RawDb.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/LanguageConf.h"
#include "rpchelpers/RpcPoolServer.h"
#include "rpchelpers/UserConfigReader.h"

using rpctest::Connected;
using SevrinThriftService::Explorer_Message;
using SevrinThriftService::File_Edit_Lock;
using SevrinThriftService::File_Permission;
using SevrinThriftService::Select_Files;
using vendrel::test::readFile;
using vendrel::test::waitUntil;

namespace {

namespace fs = std::filesystem;

// The program's login handler without the proxy library: the test serves
// the proxy's handler itself.
class LoginOnlyHandler : public VendrelTransThriftService {
 protected:
  // Answers 0 without loading anything. The proxy that clients reach is the pool server which
  // EditProxyTest::serve() runs in this process.
  int startProxy() override { return 0; }
  int stopProxy() override { return 0; }
};

// The system's clock, except for one thread: its first sleep after the
// backup manager was released waits until the test lets it go, and its
// other sleeps take no time.
class ParkingClock : public platform::Clock {
 public:
  int64_t nowFileTime() override { return platform::systemClock().nowFileTime(); }
  uint64_t tickMs() override { return platform::systemClock().tickMs(); }
  // Timed waits on a condition variable go to the system's clock for each thread, the parked one
  // included. Only sleepMs() tells the threads apart.
  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               const std::function<bool()>& pred) override {
    return platform::systemClock().waitFor(cv, lock, ms, pred);
  }
  // A sleep has three outcomes. A thread other than parked_ sleeps for real. The parked thread
  // returns at once while BackupAllMgr::instance_ is still set, and also on every sleep after it
  // has parked. Its first sleep that finds instance_ null announces itself and blocks until
  // release().
  void sleepMs(uint32_t ms) override {
    {
      // The inner block gives lock_ back before the real sleep at the end of the method. Held
      // across that sleep, it would keep parkThisThread(), waitUntilParked() and release() waiting
      // for as long as some other thread sleeps.
      std::unique_lock<std::mutex> guard(lock_);
      if (std::this_thread::get_id() == parked_) {
        // The pointer is read with an atomic load because another thread may set or clear it at
        // the same moment. Null is the sign that the manager was released, and parkedOnce_ limits
        // the parking to a single time.
        if (!parkedOnce_ && __atomic_load_n(&BackupAllMgr::instance_, __ATOMIC_ACQUIRE) == nullptr) {
          // Set under lock_ before the notification, so that waitUntilParked() sees it whether it
          // began to wait before or after this point.
          parkedOnce_ = true;
          changed_.notify_all();
          // The wait gives up lock_ while it blocks, which is what lets release() get in. If
          // release() has come first, the predicate is true already and the thread does not block
          // at all.
          changed_.wait(guard, [this] { return released_; });
        }
        return;
      }
    }
    platform::systemClock().sleepMs(ms);
  }

  // Parks the calling thread's next sleep after the manager's release.
  void parkThisThread() {
    // Has to run on the very thread that is to be parked, before that thread begins the work whose
    // sleep is meant, because the id is taken from the caller.
    std::lock_guard<std::mutex> guard(lock_);
    parked_ = std::this_thread::get_id();
  }
  bool waitUntilParked() {
    std::unique_lock<std::mutex> guard(lock_);
    // The limit turns a clearing that never sleeps after the release into a false answer instead
    // of a test that hangs.
    return changed_.wait_for(guard, std::chrono::seconds(60), [this] { return parkedOnce_; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    // Stays true for the rest of the clock's life, so a clock can hold a thread once and is not
    // armed again.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  // Serves both directions: the parked thread announces parkedOnce_ and the test announces
  // released_. Each side waits with its own predicate, so a wake-up meant for the other one does
  // no harm.
  std::condition_variable changed_;
  // A default id belongs to no running thread. Until parkThisThread() is called, every sleep
  // therefore goes to the system's clock.
  std::thread::id parked_;
  bool parkedOnce_ = false;
  bool released_ = false;
};

// Runs the proxy's handler behind a pool server on a thread of this process. A test calls login(),
// which also serves, or serve() alone to have no user, and then talks through client(). Since
// handler and test share one process, a test can compare the answers with the state of singletons
// such as HotKeyMgr and BackupAllMgr directly.
class EditProxyTest : public rpctest::LoginServerFixture {
 protected:
  // Drive C has the most free bytes, so the caches lie in the test's drive.
  EditProxyTest() : freeEnv_("VENDREL_DRIVE_FREE", "C=900000000000000;Z=1") {
    // The handler writes its records in this process, so the log file is opened here, under the
    // name that log() reads back.
    InitModuleLog(L"VendrelMessageProxy.log");
  }

  // The order of the steps matters. The server ends first, so that no client call is at work while
  // the objects it uses go away. The backup manager is released while the user is still logged in,
  // and the log file is closed last.
  ~EditProxyTest() override {
    // Null when the test ended before serve(), for instance after a refused login. The thread was
    // not started then either, and joining a thread that never ran would throw.
    if (server_) {
      server_->stop();
      // The thread's lambda reads server_, so the pointer may be cleared only after serve() has
      // returned and the thread has ended.
      serving_.join();
      server_.reset();
    }
    BackupAllMgr::releaseInstance();
    // A backup the test added started the recorder of its drive, which the
    // process keeps past the manager; it goes with the test's drives.
    platform::stopChangeJournals();
    // Null in the test that serves without a login.
    if (handler_) handler_->Logout();
    handler_.reset();
    HotKeyMgr::Uninstance();
    CLogAssist::UnInitFileLog();
  }

  // Adds "mia" (name "Mia Wong") to the server, logs her in and serves the
  // proxy's handler.
  void login() {
    // The account has to be on the fake server before LoginEx asks for it. The returned record is
    // kept because its cloudUserId is the owner id that selected() fills in by default.
    mia = devserver::Seeding(*server).addUser("mia", "pw", [](devserver::Account& a) { a.name = "Mia Wong"; });
    handler_.reset(new LoginOnlyHandler);
    // A refused login returns from here before serve(), which leaves server_ and proxy null. The
    // destructor allows for that.
    ASSERT_EQ(handler_->LoginEx("mia", "pw", 0, false), 0);
    own = UserContextMgr::getInstance()->getDefaultUserContext();
    ASSERT_NE(own, nullptr);
    serve();
  }

  // The steps depend on each other: the kernel gives out the port when the server listens, so the
  // thread starts first, then the port is read, and only then can the environment variable be set
  // and the client be connected. It works without a user too.
  void serve() {
    auto processor =
        std::make_shared<SevrinThriftService::ThriftServiceProcessor>(std::make_shared<ThriftServiceImpl>());
    // On a port of the kernel's choosing, which the clients then read.
    server_ = makeRpcPoolServer(processor, 0, 4, "MessageProxy");
    // serve() blocks for as long as the server runs and so needs a thread of its own. The
    // destructor ends it with stop() and join().
    serving_ = std::thread([this] { server_->serve(); });
    proxyPort = rpctest::listeningPort(*server_);
    ASSERT_NE(proxyPort, 0);
    ::setenv("VENDREL_PROXY_PORT", std::to_string(proxyPort).c_str(), 1);
    proxy.reset(new Connected<SevrinThriftService::ThriftServiceClient>(proxyPort));
  }

  // May be used only after serve(), since proxy is null until then.
  SevrinThriftService::ThriftServiceClient& client() { return *proxy->client; }

  // The program's login handler of the logged-in user.
  LoginOnlyHandler& handler() { return *handler_; }

  // Reads the file again on each call, so a test sees records written since its last look. Where
  // several checks should rest on the same state, the text is kept in a variable.
  std::string log() const { return readFile(drives.root('C') + "/.config/Vendrel/Log/VendrelMessageProxy.log"); }

  // Native path of a Windows-form path on drive C.
  std::string native(const std::string& windowsPath) const {
    // Drops the first two characters, the drive and its colon, without looking at them:
    // "C:\docs\a.txt" becomes the root of drive C plus "/docs/a.txt". A text shorter than two
    // characters would make substr throw.
    std::string rest = windowsPath.substr(2);
    for (char& c : rest) c = c == '\\' ? '/' : c;
    return drives.root('C') + rest;
  }

  // The names in a folder of the cache (none when it does not exist).
  std::vector<std::string> entries(const std::string& folder) const {
    std::vector<std::string> names;
    // With an error code the iterator of a missing folder is simply at its end, where the other
    // overload would throw. The result is then empty.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(drives.root('C') + "/" + folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order. Sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Describes an entry as a shell client sends it, with type 1 for a file and 0 for a folder. An
  // owner of -1 is replaced by Mia's cloud user id, while 0 is passed on as it is. Parent and size
  // are 0 for every entry, wherever the file really lies.
  Select_Files selected(int64_t id, const std::string& name, int type = 1, int64_t owner = -1) const {
    Select_Files file;
    file.remoteid = id;
    file.parentid = 0;
    file.ownerid = owner == -1 ? mia.cloudUserId : owner;
    file.name = name;
    file.type = type;
    file.size = 0;
    return file;
  }

  // Collects explorer messages until one of `code` arrived; false after the
  // timeout. Every message seen is kept in `seen`.
  bool waitForMessage(int code, std::vector<Explorer_Message>& seen) {
    return waitUntil(
        [&] {
          std::vector<Explorer_Message> batch;
          client().GetExplorerMsg(batch);
          // GetExplorerMsg hands each message out once, so what is not kept here could not be
          // fetched again.
          seen.insert(seen.end(), batch.begin(), batch.end());
          // Searches everything collected so far and not just the new batch, so a message that an
          // earlier call with the same list picked up counts as well.
          for (const Explorer_Message& m : seen) {
            if (m.msg == code) return true;
          }
          return false;
        },
        std::chrono::milliseconds(60000));
  }

  // The rows of the local-edit database as "<localpath>|<status>".
  std::vector<std::string> localEditRows() const {
    std::vector<std::string> rows;
    // Searches the whole configuration tree, so the test need not know the user's folder in it.
    // Were there several such databases, their rows would follow one another, sorted within each
    // file only.
    for (const auto& entry : fs::recursive_directory_iterator(drives.root('C') + "/.config")) {
      if (entry.path().filename() != "localeditinfo_v2.db") continue;
      vendrel::test::RawDb db(entry.path().string());
      CppSQLite3Query q = db.db().execQuery("select localpath, status from tb_localeditinfo order by localpath");
      // Both columns are read as text, so a row looks like
      // "C:\.VendrelLocalEditCache\123\one.txt|0".
      for (; !q.eof(); q.nextRow()) rows.push_back(std::string(q.getStringField(0)) + "|" + q.getStringField(1));
    }
    return rows;
  }

  // A time that stands still while a test installs the clock.
  static constexpr int64_t kFrozenTime = platform::FILETIME_UNIX_EPOCH + 17000000000000000LL;
  // Outlives the login, so that no thread of it waits on a clock that is gone.
  platform::ManualClock frozen_{kFrozenTime, 1000000};
  // A member for the same reason as frozen_: members are destroyed after the destructor's body,
  // and so after Logout, has run.
  ParkingClock parking_;

  // Sets the user's language and reads it again, as the next server start
  // of the program would.
  void useLanguage(int language) {
    // The setting is written first because createLanguageConf() is what reads it. Without the new
    // configuration the process would go on with the language read earlier, which the check at the
    // end would show.
    UserConfigReader::writeInt(L"SETTINGS", L"Language", language);
    deleteLanguageConf();
    createLanguageConf();
    ASSERT_EQ(currentLanguage(), language);
  }

  // The native path of the backup task database ("" when there is none).
  std::string backupTaskDb() const {
    // Returns the first match. The order of the walk is not fixed, so the result is well defined
    // only with a single task database under the folder.
    for (const auto& entry : fs::recursive_directory_iterator(drives.root('C') + "/.config")) {
      if (entry.path().filename() == "backupAllTaskInfo.db") return entry.path().string();
    }
    return std::string();
  }

  // The name of the backup's remote root folder on the server.
  std::string backupRootName() {
    const std::string file = backupTaskDb();
    // Returned as a text, so that a failed comparison prints the reason in place of a name.
    if (file.empty()) return "<no task>";
    vendrel::test::RawDb db(file);
    // The database only supplies the remote id. The name comes from the fake server, so the tests
    // check what was really created there. The query reads one value and therefore counts on one
    // task row.
    return devserver::Seeding(*server).node(db.scalar("select remote_id from tb_backupAllTaskInfo")).name;
  }

  devserver::Account mia;
  // Borrowed from UserContextMgr and not to be deleted here. Null until login() has run.
  UserContext* own = nullptr;
  std::unique_ptr<Connected<SevrinThriftService::ThriftServiceClient>> proxy;

 private:
  vendrel::test::ScopedEnv freeEnv_;
  std::unique_ptr<LoginOnlyHandler> handler_;
  std::shared_ptr<RpcPoolServer> server_;
  std::thread serving_;
};

// ---------------------------------------------------------------------------
// Nobody logged in

TEST_F(EditProxyTest, WithoutALoginEveryOperationGivesItsNoUserAnswer) {
  serve();
  // What a call answers without a user depends on the call: these three give -1000, addFullBackup
  // gives -1, needAddFullBackup gives false, and calls with an output leave it empty.
  EXPECT_EQ(client().addNotify(7), -1000);
  EXPECT_EQ(client().removeNotify(7), -1000);
  EXPECT_EQ(client().sendMessage(9000, "x", "", "", "", ""), -1000);
  std::vector<Explorer_Message> messages;
  client().GetExplorerMsg(messages);
  EXPECT_TRUE(messages.empty());
  client().SetCurrentHWND(0x1234);
  // HotKeyMgr lives in the test's own process, so it shows directly that the window was not taken
  // over.
  EXPECT_EQ(HotKeyMgr::GetInstance()->GetRefreshHwnd(), 0);
  File_Edit_Lock lock;
  // An owner is given explicitly throughout this test, because the default of selected() is Mia's
  // id, which nothing has filled in without a login.
  client().GetFileLockStatus(lock, selected(5, "a.txt", 1, 9));
  EXPECT_EQ(lock.status, 0);
  EXPECT_EQ(lock.name, "");
  client().ReleaseFileLockStatus(5, 9, 0, "a.txt");
  client().Open({selected(5, "a.txt", 1, 9)}, "");
  client().WriteClipboard({selected(5, "a", 0, 9)});
  std::vector<File_Permission> permissions;
  client().GetFilePermission(permissions, {selected(5, "a.txt", 1, 9)});
  EXPECT_TRUE(permissions.empty());
  EXPECT_FALSE(client().needAddFullBackup("C:"));
  EXPECT_EQ(client().addFullBackup("C:\\data"), -1);
  client().setCurrentFolder(1, 0, 9);

  // Open and WriteClipboard return nothing. The absence of both cache folders is the evidence that
  // neither began a download.
  EXPECT_TRUE(entries(".VendrelLocalEditCache").empty());
  EXPECT_TRUE(entries(".VendrelLocalCache").empty());
  const std::string text = log();
  // An exact count fails both when one of the calls stops writing this record and when a further
  // call starts to write it.
  EXPECT_EQ(rpctest::occurrences(text, "can not find default usercontext."), 5u) << text;
  EXPECT_NE(text.find("ThriftServiceImpl::sendMessage"), std::string::npos);
  EXPECT_NE(text.find("ThriftServiceImpl::setCurrentFolder"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Explorer integration

TEST_F(EditProxyTest, ClientMessagesAboveTheExplorerBaseComeBackOnce) {
  login();
  EXPECT_EQ(client().addNotify(0x11), 0);
  EXPECT_EQ(client().removeNotify(0x11), 0);
  EXPECT_EQ(client().sendMessage(100, "ignored", "", "", "", ""), 0);
  // The text holds a character of two UTF-8 bytes, so a conversion that loses it on the way
  // through the handler would show in the comparison below.
  EXPECT_EQ(client().sendMessage(9000, "h\xC3\xA9llo", "two", "", "", ""), 0);
  std::vector<Explorer_Message> seen;
  ASSERT_TRUE(waitForMessage(9000, seen));
  // Message 100 was sent before this one. Had it been queued in spite of its answer 0, it would
  // have been collected by now and the size would be 2.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].param, "h\xC3\xA9llo");
  std::vector<Explorer_Message> again;
  client().GetExplorerMsg(again);
  EXPECT_TRUE(again.empty());
}

TEST_F(EditProxyTest, CurrentWindowTakesTheLowThirtyTwoBitsAndSelectionIsIgnored) {
  login();
  // The value sent is 0x789ABCDEF and the 7 must be cut off. Bit 31 of the rest is set, so a
  // detour through a signed 32-bit number would give a negative value and fail the comparison.
  client().SetCurrentHWND((int64_t{0x7} << 32) | 0x89ABCDEF);
  EXPECT_EQ(HotKeyMgr::GetInstance()->GetRefreshHwnd(), int64_t{0x89ABCDEF});
  // There is no answer to compare; the call only has to return without an exception.
  client().setSelectFile({selected(1, "x")});
}

TEST_F(EditProxyTest, CurrentFolderOnlyLooksUpTheOwnersContext) {
  login();
  // The quiet lookups, of a known owner and of -1, come before the unknown one. Once the record
  // for 987654 is in the log, its absence could no longer be tested.
  client().setCurrentFolder(1, 0, mia.cloudUserId);
  client().setCurrentFolder(1, 0, -1);
  EXPECT_EQ(log().find("can not find usercontext"), std::string::npos) << log();
  client().setCurrentFolder(1, 0, 987654);
  EXPECT_NE(log().find("can not find usercontext of 987654."), std::string::npos) << log();
  EXPECT_NE(log().find("ThriftServiceImpl::setCurrentFolder"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Local editing

TEST_F(EditProxyTest, OpenAsDownloadsIntoAnOpenAsFolderAndRegistersTheEdit) {
  login();
  devserver::Seeding seed(*server);
  const int64_t id = seed.addFile(mia.cloudUserId, 0, "report.docx", "quarterly figures");
  client().OpenAs({selected(id, "report.docx")}, "ignored");

  const std::vector<std::string> folders = entries(".VendrelLocalEditCache");
  ASSERT_EQ(folders.size(), 1u);
  // OpenAs puts "openas" before the digits, whereas the folders that Open makes have digits alone.
  // The name thus tells the two kinds of copy apart.
  EXPECT_TRUE(std::regex_match(folders[0], std::regex("openas[0-9]+"))) << folders[0];
  const std::string localPath = "C:\\.VendrelLocalEditCache\\" + folders[0] + "\\report.docx";
  // Checked before any waiting: the edit has to be registered by the time OpenAs returns, while
  // the finished copy is announced later.
  EXPECT_EQ(localEditRows(), std::vector<std::string>{localPath + "|0"});

  std::vector<Explorer_Message> seen;
  ASSERT_TRUE(waitForMessage(8449, seen));
  for (const Explorer_Message& m : seen) {
    if (m.msg == 8449) {
      EXPECT_EQ(m.param, localPath);
    }
    // Message 8448 must not be among those collected up to the arrival of 8449.
    EXPECT_NE(m.msg, 8448);
  }
  // Read after the announcement, since before it the file may be missing or incomplete.
  EXPECT_EQ(readFile(native(localPath)), "quarterly figures");
}

TEST_F(EditProxyTest, OpenSkipsFoldersAndUnusableEntriesWhileTheClipboardTakesFolders) {
  login();
  devserver::Seeding seed(*server);
  const int64_t docs = seed.addFolder(mia.cloudUserId, 0, "Docs");
  seed.addFile(mia.cloudUserId, docs, "inner.txt", "inside");
  const int64_t file = seed.addFile(mia.cloudUserId, 0, "plain.txt", "p");
  // Each of the four entries has its own reason to be skipped: a folder, a file whose owner is 0,
  // an empty name and the negative id -1.
  client().Open({selected(docs, "Docs", 0), selected(file, "plain.txt", 1, 0), selected(file, "", 1),
                 selected(-1, "plain.txt", 1)},
                "");
  // The names cover "." and "..", a ".." between backslashes, one in front of a slash, and a NUL
  // inside the name. The length 7 is given because a string made from the plain literal would end
  // at the NUL and become just "x".
  for (const std::string& bad : {std::string("."), std::string(".."), std::string("a\\..\\b.txt"),
                                 std::string("../b.txt"), std::string("x\0y.txt", 7)}) {
    client().Open({selected(file, bad)}, "");
  }
  EXPECT_TRUE(entries(".VendrelLocalEditCache").empty());
  EXPECT_TRUE(localEditRows().empty());
  // Five bad names give five records. The count is exact, so it also shows that the four entries
  // of the first call, the empty name among them, leave no such record.
  EXPECT_EQ(rpctest::occurrences(log(), "invalid file name skipped"), 5u) << log();
  EXPECT_EQ(log().find("can not find usercontext"), std::string::npos) << "owner 0 is skipped without a trace";

  client().WriteClipboard({selected(docs, "Docs", 0)});
  std::vector<Explorer_Message> seen;
  // The call returns before the copy is sure to be on disk, so the test waits for the message
  // before it looks into the cache.
  ASSERT_TRUE(waitForMessage(9984, seen));
  const std::vector<std::string> folders = entries(".VendrelLocalCache");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0], std::regex("[0-9]+"))) << folders[0];
  EXPECT_EQ(readFile(drives.root('C') + "/.VendrelLocalCache/" + folders[0] + "/Docs/inner.txt"), "inside");
  EXPECT_TRUE(localEditRows().empty()) << "the clipboard registers no edit";
}

TEST_F(EditProxyTest, OpenOfAnOwnerWithoutContextLogsAndGoesOn) {
  login();
  const int64_t id = devserver::Seeding(*server).addFile(mia.cloudUserId, 0, "b.txt", "b");
  // Both entries carry the id of b.txt, so the first is refused for its owner alone. It comes
  // first on purpose: an early return from the loop would leave b.txt without its row.
  client().Open({selected(id, "a.txt", 1, 987654), selected(id, "b.txt")}, "");
  EXPECT_NE(log().find("can not find usercontext of 987654."), std::string::npos) << log();
  EXPECT_NE(log().find("ThriftServiceImpl::_open"), std::string::npos);
  ASSERT_EQ(localEditRows().size(), 1u);
  // The folder in the path is named after the time of the call, so just the end of the row can be
  // compared.
  EXPECT_NE(localEditRows()[0].find("\\b.txt|0"), std::string::npos);
}

// Both files of one call read the same time: the second takes the next value.
TEST_F(EditProxyTest, TwoFilesOfOneCallAtTheSameTimeGetFoldersOfTheirOwn) {
  login();
  devserver::Seeding seed(*server);
  const int64_t first = seed.addFile(mia.cloudUserId, 0, "one.txt", "1");
  const int64_t second = seed.addFile(mia.cloudUserId, 0, "two.txt", "2");
  {
    // The clock stands still for this one call only, so both files read the same time. Waits
    // outside the block run on the ordinary clock.
    vendrel::test::ScopedClock scoped(frozen_);
    client().Open({selected(first, "one.txt"), selected(second, "two.txt")}, "");
  }
  frozen_.advance(24u * 3600u * 1000u);  // wakes whatever waited on it meanwhile
  const int64_t t = kFrozenTime;
  // The first file takes t as its folder name and the second, meeting the same value, takes t + 1.
  // Both numbers have the same count of digits, so the sorting by text in entries() keeps them in
  // numeric order, and one.txt stays ahead of two.txt in the rows too.
  EXPECT_EQ(entries(".VendrelLocalEditCache"), (std::vector<std::string>{std::to_string(t), std::to_string(t + 1)}));
  EXPECT_EQ(localEditRows(),
            (std::vector<std::string>{"C:\\.VendrelLocalEditCache\\" + std::to_string(t) + "\\one.txt|0",
                                      "C:\\.VendrelLocalEditCache\\" + std::to_string(t + 1) + "\\two.txt|0"}));
}

// ---------------------------------------------------------------------------
// Edit locks and permissions

TEST_F(EditProxyTest, LockStatusTakesTheLockOfFreeEditableFilesOnly) {
  login();
  devserver::Seeding seed(*server);
  const devserver::Account bo = seed.addUser("bo", "pw");
  struct Case {
    const char* name;
    int64_t holder;  // 0: free
    int status;
    const char* holderName;
    bool lockedByMia;
  };
  // Two names end in ".zip" and are treated differently: "a.doc.zip" gets locked and "archive.zip"
  // does not, so the last extension alone does not decide. "notes.TXT" shows that upper case is
  // accepted. The last case is held by Bo and must stay his.
  const Case cases[] = {
      {"notes.TXT", 0, 0, "", true},
      {"archive.zip", 0, 0, "", false},
      {"a.doc.zip", 0, 0, "", true},
      {"held.docx", bo.cloudUserId, 1, "Bo Chen", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = seed.addFile(mia.cloudUserId, 0, c.name, "x");
    // The name is stored with the lock, and it is this text, "Bo Chen", that the client gets back
    // in its answer.
    if (c.holder != 0) seed.setEditLock(id, c.holder, c.holderName);
    File_Edit_Lock lock;
    client().GetFileLockStatus(lock, selected(id, c.name));
    EXPECT_EQ(lock.status, c.status);
    EXPECT_EQ(lock.name, c.holderName);
    // Status 0 is answered for "notes.TXT" and for "archive.zip" alike, so it does not tell
    // whether a lock was taken. That can be seen only on the server: Mia's id for the first, 0 for
    // the second.
    const devserver::StoredEditLock held = seed.editLock(id);
    EXPECT_EQ(held.userId, c.lockedByMia ? mia.cloudUserId : c.holder);
    if (c.lockedByMia) {
      EXPECT_NE(log().find("setFileLockStatus success! fileid:" + std::to_string(id)), std::string::npos);
      // Releasing is tried just where Mia got the lock. Bo's lock on held.docx stays in place for
      // the end of this test.
      client().ReleaseFileLockStatus(id, mia.cloudUserId, 0, c.name);
      EXPECT_EQ(seed.editLock(id).userId, 0);
    }
  }

  // A failed query answers its code; a refused lock answers 1 and is logged.
  File_Edit_Lock lock;
  // No file has this id, so the query itself fails and its negative code stands in the status.
  client().GetFileLockStatus(lock, selected(99999, "gone.txt"));
  EXPECT_LT(lock.status, 0);
  const int64_t racy = seed.addFile(mia.cloudUserId, 0, "racy.log", "x");
  // Only the request that takes the lock is scripted to fail, and only once. The query before it
  // finds the file free, so the 1 below comes from the refused lock and not from another holder,
  // as the server's user id of 0 confirms.
  server->script(
      {"POST", "/ufm/api/v1/files/" + std::to_string(mia.cloudUserId) + "/" + std::to_string(racy) + "/lockFile"},
      devserver::ScriptedReply{500, {}, "{\"code\":\"InternalError\"}"}, 1);
  client().GetFileLockStatus(lock, selected(racy, "racy.log"));
  EXPECT_EQ(lock.status, 1);
  EXPECT_EQ(seed.editLock(racy).userId, 0);
  EXPECT_NE(log().find("setFileLockStatus failed! fileid:" + std::to_string(racy)), std::string::npos) << log();

  // Another user's lock is not released by Mia.
  const int64_t held = seed.childNamed(mia.cloudUserId, 0, "held.docx");
  client().ReleaseFileLockStatus(held, mia.cloudUserId, 0, "held.docx");
  EXPECT_EQ(seed.editLock(held).userId, bo.cloudUserId);
  EXPECT_NE(log().find("ReleaseFileLockStatus failed! fileid:" + std::to_string(held)), std::string::npos);
}

TEST_F(EditProxyTest, PermissionsLeaveOutTheFilesWhoseQueryFails) {
  login();
  devserver::Seeding seed(*server);
  const int64_t a = seed.addFile(mia.cloudUserId, 0, "a.txt", "a");
  const int64_t c = seed.addFile(mia.cloudUserId, 0, "c.txt", "c");
  std::vector<File_Permission> permissions;
  client().GetFilePermission(permissions, {});
  EXPECT_TRUE(permissions.empty());
  // The unknown file stands in the middle, which shows that the loop goes on after a failure and
  // keeps the order. Positions no longer match the request: c was asked for third and comes back
  // at index 1, so a client has to go by remoteid.
  client().GetFilePermission(permissions, {selected(a, "a.txt"), selected(424242, "b.txt"), selected(c, "c.txt")});
  ASSERT_EQ(permissions.size(), 2u);
  EXPECT_EQ(permissions[0].remoteid, a);
  EXPECT_EQ(permissions[1].remoteid, c);
  EXPECT_EQ(permissions[1].ownerid, mia.cloudUserId);
  EXPECT_EQ(permissions[0].permission, permissions[1].permission);
  // Every file is asked for the login user id.
  const std::string asked = "/" + std::to_string(c) + "/" + std::to_string(mia.userId);
  bool found = false;
  for (const devserver::RecordedRequest& r : server->requests()) {
    // The path has to end in "/<id of c>/<user id>". The length is compared first, because for a
    // shorter path the subtraction would wrap around and compare would throw.
    found = found || (r.path.find("/permissions/") != std::string::npos && r.path.size() >= asked.size() &&
                      r.path.compare(r.path.size() - asked.size(), asked.size(), asked) == 0);
  }
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------------------
// Backup entry

TEST_F(EditProxyTest, BackupOffersOnlyPathsWhosePrefixesExistAndAreNotExcluded) {
  // Set before login(), so the rule is on the server whenever the client comes to ask for it.
  devserver::Seeding(*server).setSystemConfig("backupForbiddenRule", "<BackupDisablePath:C:\\work\\secret>");
  fs::create_directories(drives.root('C') + "/work/secret/inner");
  fs::create_directories(drives.root('C') + "/work/open/inner");
  login();
  EXPECT_TRUE(client().needAddFullBackup("C:"));
  EXPECT_TRUE(client().needAddFullBackup("C:\\work\\open\\inner"));
  // The walk goes from the top down. Here it fails at "C:\work\missing" and never gets to the last
  // part. The path below exists in full, but is refused because its parent is the excluded folder.
  EXPECT_FALSE(client().needAddFullBackup("C:\\work\\missing\\inner"));
  EXPECT_FALSE(client().needAddFullBackup("C:\\work\\secret\\inner"));
  const std::string text = log();
  EXPECT_NE(text.find("failed to get attributes of C:\\work\\missing."), std::string::npos) << text;
  EXPECT_EQ(text.find("C:\\work\\missing\\inner"), std::string::npos) << "the walk stops at the first refusal";
  EXPECT_NE(text.find("isBackupDisable path:C:\\work\\secret"), std::string::npos);
  EXPECT_NE(text.find("ThriftServiceImpl::needAddFullBackup"), std::string::npos);
}

TEST_F(EditProxyTest, AddFullBackupSelectsThePathWithTheUsersSchedule) {
  for (const char* folder : {"/one", "/two", "/three"}) fs::create_directories(drives.root('C') + folder);
  login();
  // The name of the remote root depends on the language, so the language has to be set before the
  // first addFullBackup creates that folder.
  useLanguage(2057);
  // The manager is the one the handler works with in this process, so its schedule and paths can
  // be read right after a client's call.
  BackupAllMgr* backup = BackupAllMgr::getInstance(own);
  const std::wstring device = own->getUserInfoMgr()->getDeviceName();

  // No AutoBackup setting: the interval schedule, the English root name.
  ASSERT_EQ(client().addFullBackup("C:\\one"), 0);
  EXPECT_EQ(backup->getBackupType(), BA_PERIOD_INTERVAL);
  EXPECT_EQ(backupRootName(), "Backup " + Utility::wideToUtf8(device));

  // Selected already: 0 and no new task, so the new setting is not taken.
  UserConfigReader::writeString(L"SETTINGS", L"AutoBackup", L"1");
  UserConfigReader::writeInt(L"SETTINGS", L"ModifiedBackupTimeHour", 23);
  UserConfigReader::writeInt(L"SETTINGS", L"ModifiedBackupTimeMinute", 0);
  EXPECT_EQ(client().addFullBackup("C:\\one"), 0);
  EXPECT_EQ(backup->getBackupType(), BA_PERIOD_INTERVAL);

  // A new path: the daily schedule at 23:00.
  ASSERT_EQ(client().addFullBackup("C:\\two"), 0);
  // The type is one value for the whole manager and not one for each path, so this addition
  // replaces the interval schedule noted after C:\one.
  EXPECT_EQ(backup->getBackupType(), BA_PERIOD_DAILY);
  std::set<std::wstring> selectedPaths, excludedPaths;
  backup->getPathInfo(selectedPaths, excludedPaths);
  EXPECT_EQ(selectedPaths, (std::set<std::wstring>{L"C:\\one", L"C:\\two"}));
  vendrel::test::RawDb db(backupTaskDb());
  // Hour and minute are stored without leading zeros: 23 and 0 give "_23:0".
  EXPECT_EQ(db.text("select user_define from tb_backupAllTaskInfo"), "_23:0");
  EXPECT_EQ(db.scalar("select type from tb_backupAllTaskInfo"), 1);
}

// A clearing of the UI's backup setting releases the manager, deletes its
// databases and hands the new setting to a new manager: a shell client that
// adds a folder meanwhile waits for the clearing, and then adds to the new
// manager, whose databases are the ones on disk.
TEST_F(EditProxyTest, AddFullBackupWaitsForAClearingOfTheSetting) {
  for (const char* folder : {"/one", "/two"}) fs::create_directories(drives.root('C') + folder);
  login();
  // Gives the clearing something to remove, namely a manager with a task database on disk.
  ASSERT_EQ(client().addFullBackup("C:\\one"), 0);
  // Installed after the login and the first addition, so both of them run on the ordinary clock.
  vendrel::test::ScopedClock scoped(parking_);

  // Starts at a value that is not the expected one, so a missing result shows as a failure. The
  // plain int is read after join(), which makes the other thread's write visible here.
  int cleared = -1;
  std::thread clearing([&] {
    parking_.parkThisThread();
    // Goes straight to the login handler, as the UI's calls do, while the addition below arrives
    // through the proxy. The test is about these two ways meeting at one manager.
    cleared = handler().SetBackupSetting(R"({"isClear":true,"rootpathlist":["C:\\one"],"remoteroot":"R"})");
  });
  ASSERT_TRUE(parking_.waitUntilParked()) << "the manager was released, its databases are still there";
  // Atomic because the test polls it while the other thread is still running, unlike the two
  // results that are read after the joins.
  std::atomic<bool> added{false};
  int addResult = -1;
  std::thread adding([&] {
    // A Thrift client must not be used by two threads at once, so this thread opens its own
    // connection.
    Connected<SevrinThriftService::ThriftServiceClient> shell(proxyPort);
    addResult = shell->addFullBackup("C:\\two");
    added = true;
  });
  // The shell's call has every chance to run into the clearing; it must not
  // end before the clearing has.
  EXPECT_FALSE(waitUntil([&] { return added.load(); }, std::chrono::seconds(2)));
  // Has to come before the joins: the clearing waits for this call and the addition waits for the
  // clearing, so joining first would block for ever.
  parking_.release();
  clearing.join();
  adding.join();
  EXPECT_EQ(cleared, 0);
  EXPECT_EQ(addResult, 0);

  std::set<std::wstring> selectedPaths, excludedPaths;
  // Fetched again, since the clearing released the earlier manager and a pointer kept from before
  // would dangle.
  BackupAllMgr::getInstance(own)->getPathInfo(selectedPaths, excludedPaths);
  // C:\one comes from the new setting's rootpathlist and C:\two from the shell. If the addition
  // had gone to the released manager, C:\two would be missing.
  EXPECT_EQ(selectedPaths, (std::set<std::wstring>{L"C:\\one", L"C:\\two"}));
  const std::string taskDb = backupTaskDb();
  ASSERT_FALSE(taskDb.empty()) << "the manager's task database is on disk";
  vendrel::test::RawDb db(taskDb);
  // Asks the file on disk, because the manager's own lists would look right even if its database
  // had been deleted underneath it.
  EXPECT_EQ(db.scalar("select count(*) from tb_backupAllPath where local_path in ('C:\\one','C:\\two')"), 2);
}

TEST_F(EditProxyTest, FirstBackupInChineseNamesTheRootAfterTheDevice) {
  fs::create_directories(drives.root('C') + "/data");
  login();
  useLanguage(2052);
  ASSERT_EQ(client().addFullBackup("C:\\data"), 0);
  // In English the word stands before the device name, here it follows. The nine bytes are three
  // characters in UTF-8.
  EXPECT_EQ(backupRootName(),
            Utility::wideToUtf8(own->getUserInfoMgr()->getDeviceName()) + "\xE7\x9A\x84\xE5\xA4\x87\xE4\xBB\xBD");
}

// ---------------------------------------------------------------------------
// The program as a process

class EditProgramTest : public rpctest::LoginServerFixture {
 protected:
  // Set before a test starts the program, so that the child process inherits it.
  EditProgramTest() : freeEnv_("VENDREL_DRIVE_FREE", "C=900000000000000;Z=1") {}

 private:
  vendrel::test::ScopedEnv freeEnv_;
};

TEST_F(EditProgramTest, OpenAsThroughTheProgramAnnouncesTheDownloadedCopy) {
  const devserver::Account ada = addUser("ada", "pw");
  const int64_t id = devserver::Seeding(*server).addFile(ada.cloudUserId, 0, "report.docx", "draft");
  // Handler and proxy run in a process of their own here, so the test can go by nothing but Thrift
  // answers and files on disk.
  rpctest::ProgramProcess program;
  ASSERT_TRUE(startServing(program));
  const auto ui = loginWithProxy(program, "ada", "pw");
  ASSERT_TRUE(ui);
  Connected<SevrinThriftService::ThriftServiceClient> proxy(proxyPort);

  Select_Files file;
  file.remoteid = id;
  file.parentid = 0;
  file.ownerid = ada.cloudUserId;
  file.name = "report.docx";
  file.type = 1;
  proxy->OpenAs({file}, "");
  std::string announced;
  EXPECT_TRUE(waitUntil(
      [&] {
        std::vector<Explorer_Message> batch;
        proxy->GetExplorerMsg(batch);
        for (const Explorer_Message& m : batch) {
          // Other messages are dropped, and should a batch hold several of this kind, the last one
          // counts.
          if (m.msg == 8449) announced = m.param;
        }
        return !announced.empty();
      },
      std::chrono::seconds(60)));
  // In a raw string both backslashes reach the regular expression, where they stand for the single
  // one in the path.
  EXPECT_TRUE(std::regex_match(announced, std::regex(R"(C:\\.VendrelLocalEditCache\\openas[0-9]+\\report\.docx)")))
      << announced;
  // The same conversion as EditProxyTest::native(), which this fixture does not have.
  std::string rest = announced.substr(2);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  EXPECT_EQ(readFile(drives.root('C') + rest), "draft");

  // The user logs out before "stop" ends the program, and waitExit() then confirms that the
  // process left with code 0.
  EXPECT_EQ((*ui)->Logout(), 0);
  std::string out;
  EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
  EXPECT_EQ(program.waitExit(), 0);
}

}  // namespace
