// Backup control of the UI service on a logged-in handler whose backup
// manager is a recording double: how the setting reaches the manager, the
// clearing of the backup databases, the state gates of the control methods,
// the failed list with its export and deletion, status, logs and the remote
// root check against the fake server.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/backup/BackupAllMgr.h"
#include "foundation/Utility.h"
#include "tests/rpc/LoginTestSupport.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/UserConfigReader.h"

using vendrel::test::nativeExists;
using vendrel::test::readFile;
using vendrel::test::writeFile;

namespace {

// What the double managers saw, in order, across their replacements.
struct BackupJournal {
  std::mutex lock;
  std::vector<std::string> calls;
  // The journal belongs to the handler, not to a manager, so the entries of a released double stay
  // in front of those of its successor.
  void add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
};

// Control calls go to the journal, while arguments and ignored nodes are kept in fields for the
// test to compare. The double does not change info.status by itself: a pause or close leaves it as
// the test set it, so a test chooses the state that the handler sees.
class BackupMgrDouble : public BackupAllMgr {
 public:
  explicit BackupMgrDouble(BackupJournal& journal) : journal_(journal) {}

  int stopBackupTask(bool noWait) override {
    journal_.add(noWait ? "stop(nowait)" : "stop(wait)");
    return 0;
  }
  int setBackupTask(const std::list<std::wstring>& include, const std::list<std::wstring>& exclude, int periodType,
                    const std::wstring& period, const std::wstring& rootName) override {
    // The arguments are kept whatever setResult says, so a test can seed a failure and still see
    // what was passed.
    journal_.add("set");
    included = include;
    excluded = exclude;
    setPeriodType = periodType;
    setPeriod = period;
    givenRootName = rootName;
    return setResult;
  }
  int closeBackupTask() override {
    journal_.add("close");
    return 0;
  }
  int checkBackupTask() override { return 0; }
  int pauseBackupTask() override {
    journal_.add("pause");
    return 0;
  }
  int resumeBackupTask() override {
    journal_.add("resume");
    return 0;
  }
  int restartBackupTask() override {
    journal_.add("restart");
    return 0;
  }
  int getFailedList(std::list<BATaskNode>& out, int offset, int limit) override {
    // The offset is journaled but not used to skip nodes.
    journal_.add("failed(" + std::to_string(offset) + "," + std::to_string(limit) + ")");
    for (const BATaskNode& node : failed) {
      // A limit of -1 means all nodes. Otherwise the size of `out` counts, including what the
      // caller had in it already: with 153 nodes, an empty list and a limit of 100, the loop ends
      // after the hundredth.
      if (limit != -1 && static_cast<int>(out.size()) >= limit) break;
      out.push_back(node);
    }
    return 0;
  }
  int ignoreFailedNode(const BATaskNode& node) override {
    ignored.push_back(node);
    return 0;
  }
  BackupAllTaskInfo* getTaskInfo() override { return &info; }
  int updateNextStartTime(std::wstring, int64_t) override { return 0; }
  int selectNextStartTime(int64_t&) override { return 0; }
  void markTaskChanged() override {}
  void markBackupTypeChanged(bool) override {}
  int getPathInfo(std::set<std::wstring>&, std::set<std::wstring>&) override { return 0; }
  void setRootName(const std::wstring&) override {}
  bool isFirstTimeStarted() override { return false; }
  std::wstring getProgress(const std::wstring&) override { return std::wstring(); }
  // This fixed 2 is the "backupType" that the status test expects in its reply.
  int getBackupType() override { return 2; }
  std::vector<BackupLogInfo> getLogs() override { return logs; }

  // Part of the double, so a replacement manager starts with a fresh info. The clearing test
  // relies on this to tell the two managers apart.
  BackupAllTaskInfo info;
  std::list<BATaskNode> failed;
  std::vector<BackupLogInfo> logs;
  std::list<BATaskNode> ignored;
  std::list<std::wstring> included;
  std::list<std::wstring> excluded;
  // Starts at -1 because 0 is a real outcome: it is what an unknown backup type turns into.
  int setPeriodType = -1;
  std::wstring setPeriod;
  std::wstring givenRootName;
  int setResult = 0;

 private:
  BackupJournal& journal_;
};

// A handler without the proxy whose backup manager is the double.
class BackupHandler : public VendrelTransThriftService {
 public:
  // Declared before `mgr`, so it is destroyed after it; the double holds a reference to the
  // journal.
  BackupJournal journal;
  std::unique_ptr<BackupMgrDouble> mgr;

  // Creates the double when there is none yet. The reference dies with releaseBackupMgr(), so
  // fetch it again after any call that may release the manager.
  BackupMgrDouble& current() {
    backupMgr();
    return *mgr;
  }

 protected:
  int startProxy() override { return 0; }
  int stopProxy() override { return 0; }
  BackupAllMgr* backupMgr() override {
    // Made on first demand, and again on the first demand after a release, with the same journal.
    if (!mgr) mgr.reset(new BackupMgrDouble(journal));
    return mgr.get();
  }
  void releaseBackupMgr() override {
    // Journaled here because the double has no entry of its own for being destroyed.
    journal.add("release");
    mgr.reset();
  }
};

// Each test starts with a logged-in user and a handler of its own, called directly without a
// Thrift server between them. The logout in TearDown runs while the handler and the fixture's
// drives still exist.
class BackupControlTest : public rpctest::LoginServerFixture {
 protected:
  void SetUp() override {
    account_ = addUser("erin", "pw-erin");
    ASSERT_EQ(handler_.LoginEx("erin", "pw-erin", 0, false), 0);
  }
  void TearDown() override { handler_.Logout(); }

  // Native folder of the user's data: ...\Vendrel\UserData\<id>\.
  std::string userData() const {
    // This is the outer of two folders named after the id. The backup databases lie one level
    // deeper, so for user 7 a test adds "7/" to UserData/7/.
    return drives.root('C') + "/.config/Vendrel/UserData/" + std::to_string(account_.cloudUserId) + "/";
  }

  devserver::Account account_;
  BackupHandler handler_;
};

// Feeds settings as JSON and compares what the manager was given, then checks the fallback root
// name, the returned result and the texts that must not reach the manager.
TEST_F(BackupControlTest, SettingReachesTheManagerAsRead) {
  struct Case {
    std::string json;
    int periodType;
    std::wstring period;
    std::list<std::wstring> include;
    std::list<std::wstring> exclude;
  };
  // The type is matched without regard to case, and an unknown or non-text one gives period type 0
  // with no period. A day time without a colon, like "1030", or an empty one becomes 12:00. The
  // filter is split at each bar: "a|b|" gives three entries, the last empty, and a missing filter
  // gives one empty entry. A root path loses one trailing backslash, not all of them, so one that
  // ends in two keeps one.
  const Case cases[] = {
      {R"({"backtype":"WEEK","time":"3_10:30","remoteroot":"R"})", 2, L"3_10:30", {}, {L""}},
      {R"({"backtype":"weekly","time":"3_10:30","remoteroot":"R"})", 0, L"", {}, {L""}},
      {R"({"backtype":"Day","time":"1030","remoteroot":"R"})", 1, L"12:00", {}, {L""}},
      {R"({"backtype":"day","time":"","remoteroot":"R"})", 1, L"12:00", {}, {L""}},
      {R"({"backtype":"month","time":"15_08:00","remoteroot":"R"})", 3, L"15_08:00", {}, {L""}},
      {R"({"backtype":7,"remoteroot":"R","filter":"a|b|"})", 0, L"", {}, {L"a", L"b", L""}},
      {R"({"filter":"C:\\x|C:\\y|C:\\z","remoteroot":"R"})", 0, L"", {}, {L"C:\\x", L"C:\\y", L"C:\\z"}},
      {R"({"rootpathlist":["D:\\","C:\\data\\","C:\\a\\\\"],"remoteroot":"R"})",
       0,
       L"",
       {L"D:", L"C:\\data", L"C:\\a\\"},
       {L""}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(handler_.SetBackupSetting(c.json), 0) << c.json;
    BackupMgrDouble& mgr = handler_.current();
    EXPECT_EQ(mgr.setPeriodType, c.periodType) << c.json;
    EXPECT_EQ(mgr.setPeriod, c.period) << c.json;
    EXPECT_EQ(mgr.included, c.include) << c.json;
    EXPECT_EQ(mgr.excluded, c.exclude) << c.json;
    EXPECT_EQ(mgr.givenRootName, L"R") << c.json;
  }
  // Without a root name: the localized folder name and the device name.
  ASSERT_EQ(handler_.SetBackupSetting("{}"), 0);
  // Just checked for being non-empty, as the name depends on the language and the device.
  EXPECT_FALSE(handler_.current().givenRootName.empty());
  // The manager's result comes back; texts that are not JSON change nothing.
  handler_.current().setResult = -7;
  EXPECT_EQ(handler_.SetBackupSetting(R"({"remoteroot":"R"})"), -7);
  // Drops the "set" entries of the calls above, so that the empty journal at the end speaks for
  // the three calls that follow.
  handler_.journal.calls.clear();
  EXPECT_EQ(handler_.SetBackupSetting("{not json"), -1);
  EXPECT_EQ(handler_.SetBackupSetting("[1,2]"), -1);
  // An empty text counts as nothing to do and answers 0, while malformed JSON and a JSON array
  // answer -1. None of the three reaches the manager.
  EXPECT_EQ(handler_.SetBackupSetting(""), 0);
  EXPECT_TRUE(handler_.journal.calls.empty());
}

// Sets up files that match the backup's database names beside near misses, sends a setting with
// isClear and checks the order of the manager calls and what is left on disk.
TEST_F(BackupControlTest, ClearClosesReleasesAndDeletesTheBackupDatabasesButNotTheLog) {
  // The transfer engine's tables are its own to drop (see the program's
  // backup test); here the backup's databases go.
  const std::string id = std::to_string(account_.cloudUserId);
  const std::string own = userData() + id + "/";
  std::filesystem::create_directories(own);
  // Covers the task database, the database of each drive and a journal file that SQLite may leave
  // beside one.
  const std::vector<std::string> gone = {own + "backupAllTaskInfo.db", own + "local_C.db", own + "local_D.db",
                                         own + "local_D.db-journal"};
  // other.db shows that the ending .db alone does not condemn a file.
  const std::vector<std::string> kept = {own + "backuplog.db", own + "notes.txt", own + "other.db"};
  for (const std::string& f : gone) writeFile(f, "db");
  for (const std::string& f : kept) writeFile(f, "db");
  // A folder whose name fits the pattern of the drive databases, to show that the name is not
  // enough either.
  std::filesystem::create_directories(own + "local_folder.db");

  // Marks the old manager as running. The new one starts as closed, so the status check below
  // fails if the setting went to the old object.
  handler_.current().info.status = BA_STATUS_RUNNING;
  handler_.journal.calls.clear();
  ASSERT_EQ(handler_.SetBackupSetting(R"({"isClear":true,"rootpathlist":["C:\\data"],"remoteroot":"R"})"), 0);
  // The old manager is closed and then destroyed, and "set" comes from its replacement.
  EXPECT_EQ(handler_.journal.calls, (std::vector<std::string>{"close", "release", "set"}));
  EXPECT_EQ(handler_.current().info.status, BA_STATUS_CLOSED) << "a new manager took the setting";
  for (const std::string& f : gone) EXPECT_FALSE(nativeExists(f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(nativeExists(f)) << f;
  EXPECT_TRUE(std::filesystem::is_directory(own + "local_folder.db")) << "only files go";
}

// Calls all five control methods in each state and compares the journal, which shows the methods
// that got through their gate.
TEST_F(BackupControlTest, ControlMethodsActOnlyInTheirStates) {
  struct Case {
    int status;
    std::vector<std::string> calls;  // of start, pause, resume, close, stop in turn
  };
  // Start reaches the manager as "restart". For a running backup start and resume are dropped,
  // which leaves pause, close and stop; for a paused one pause and stop are dropped. A closed
  // backup lets nothing through.
  const Case cases[] = {
      {BA_STATUS_CLOSED, {}},
      {BA_STATUS_RUNNING, {"pause", "close", "stop(wait)"}},
      {BA_STATUS_PAUSED, {"restart", "resume", "close"}},
      {BA_STATUS_FINISHED, {"restart", "close"}},
      {BA_STATUS_FINISHED_WITH_FAILURES, {"restart", "close"}},
      {BA_STATUS_OFFLINE, {"restart", "close"}},
  };
  for (const Case& c : cases) {
    handler_.journal.calls.clear();
    // The double keeps its status: each method sees the status of the case.
    handler_.current().info.status = c.status;
    // A call that its state does not allow still answers 0, so the journal alone tells whether it
    // acted.
    EXPECT_EQ(handler_.StartBackup(), 0);
    EXPECT_EQ(handler_.PauseBackup(), 0);
    EXPECT_EQ(handler_.ResumeBackup(), 0);
    EXPECT_EQ(handler_.CloseBackup(), 0);
    EXPECT_EQ(handler_.StopBackup(), 0);
    EXPECT_EQ(handler_.journal.calls, c.calls) << "status " << c.status;
  }
}

// Seeds 153 failed nodes, more than one reply shows, and compares the capped JSON list with the
// complete CSV export.
TEST_F(BackupControlTest, FailedListShowsAHundredAndTheExportWritesAll) {
  BackupMgrDouble& mgr = handler_.current();
  for (int i = 0; i < 150; ++i) {
    BATaskNode node;
    node.localId = i;
    node.localParent = 1;
    node.type = BA_NODE_FOLDER;
    node.path = L"C:\\data\\folder" + std::to_wstring(i);
    node.opType = BA_OP_FOLDER;
    node.errorCode = 404;
    mgr.failed.push_back(node);
  }
  // A file that exists, one with quotes in its name, one without a folder.
  const std::string data = drives.root('C') + "/data";
  std::filesystem::create_directories(data);
  // 1536 bytes are 1.5 times 1024, which the export must show as "1.50 KB". The node's own size is
  // not set, so the figure has to come from the file on disk.
  writeFile(data + "/a.txt", std::string(1536, 'x'));
  BATaskNode file;
  file.localId = 1000;
  file.type = BA_NODE_FILE;
  file.path = L"C:\\data\\a.txt";
  file.opType = BA_OP_UPLOAD;
  file.errorCode = 5;
  mgr.failed.push_front(file);
  // The same node object is reused, so its id 1000, type and error code carry over to the next two
  // entries.
  file.path = L"C:\\data\\say \"hi\".txt";
  file.opType = BA_OP_RENAME;
  mgr.failed.push_front(file);
  file.path = L"loose";
  file.opType = 0;
  // Each push_front goes before the last, so the final order is "loose", the quoted name, a.txt
  // and then folder0 to folder149.
  mgr.failed.push_front(file);

  std::string reply;
  handler_.GetFailedList(reply);
  // The hundred entries are the three files and folder0 to folder96.
  EXPECT_EQ(rpctest::occurrences(reply, "\"localId\":"), 100u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix of
  // the reply.
  EXPECT_EQ(reply.rfind("{\"failedlist\":[{\"localId\":1000,\"localParent\":-1,\"type\":1,\"path\":\"loose\",", 0), 0u)
      << reply.substr(0, 200);
  // The reply turns backslashes into forward slashes and escapes the quotes, whereas the CSV keeps
  // the Windows path and doubles them.
  EXPECT_NE(reply.find("\"path\":\"C:/data/say \\\"hi\\\".txt\",\"mtime\":0,\"size\":0,\"opType\":32,\"errorMsg\":\""),
            std::string::npos);
  // The expected ending is 13 characters long.
  EXPECT_EQ(reply.substr(reply.size() - 13), "],\"return\":0}");

  const std::string exported = drives.root('C') + "/failed.csv";
  ASSERT_EQ(handler_.ExportFailedList("C:\\failed.csv"), 0);
  const std::string text = readFile(exported);
  ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  // One line for each of the 150 folders and 3 files, so there is no heading line. The equal count
  // of bare line feeds below proves that none stands without its carriage return.
  EXPECT_EQ(rpctest::occurrences(text, "\r\n"), 153u);
  EXPECT_EQ(rpctest::occurrences(text, "\n"), 153u) << "every line ends in CR LF";
  // Position 0 shows that the first row follows the byte-order mark directly. A file that is not
  // on disk gets "- -" as its size, a folder "--".
  EXPECT_EQ(text.find("\xEF\xBB\xBF\"\",\"\",- -,\""), 0u) << "no folder in the path: " << text.substr(0, 80);
  EXPECT_NE(text.find("\r\n\"say \"\"hi\"\".txt\",\"C:\\data\",- -,\""), std::string::npos) << "quotes doubled";
  EXPECT_NE(text.find("\r\n\"a.txt\",\"C:\\data\",1.50 KB,\""), std::string::npos);
  EXPECT_NE(text.find("\r\n\"folder149\",\"C:\\data\",--,\""), std::string::npos);
  EXPECT_EQ(handler_.ExportFailedList("C:\\missing\\folder\\x.csv"), -1);

  // Nothing failed: the file holds only the byte-order mark.
  mgr.failed.clear();
  // Exports over the file of the first export, so the old rows must be gone as well.
  ASSERT_EQ(handler_.ExportFailedList("C:\\failed.csv"), 0);
  EXPECT_EQ(readFile(exported), "\xEF\xBB\xBF");
}

// Checks which texts are refused, then how complete and incomplete entries are turned into nodes
// for the manager.
TEST_F(BackupControlTest, DeleteFailedListIgnoresEachEntryWithItsDefaults) {
  EXPECT_EQ(handler_.DeleteFailedList(""), -1);
  EXPECT_EQ(handler_.DeleteFailedList("nope"), -1);
  EXPECT_EQ(handler_.DeleteFailedList(R"({"failedlist":[]})"), 0);
  EXPECT_EQ(handler_.DeleteFailedList(R"({"other":1})"), 0);
  // The 5 is not an object, and it spoils the whole request: the valid entry before it is not
  // ignored either, as the empty list below shows.
  EXPECT_EQ(handler_.DeleteFailedList(R"({"failedlist":[{"localId":1},5]})"), -1);
  EXPECT_TRUE(handler_.current().ignored.empty());

  // The first entry has an id too large for 32 bits. The second has values of the wrong type,
  // which are not converted: the text "3" yields the default id -1 and the number 5 an empty path.
  ASSERT_EQ(handler_.DeleteFailedList(
                R"({"failedlist":[{"localId":12345678901,"localParent":7,"type":1,"path":"C:\\d\\f.txt","mtime":9,)"
                R"("size":10,"opType":8,"errorMsg":"x","remoteId":77},{"localId":"3","path":5}]})"),
            0);
  const std::list<BATaskNode>& ignored = handler_.current().ignored;
  ASSERT_EQ(ignored.size(), 2u);
  const BATaskNode& full = ignored.front();
  EXPECT_EQ(full.localId, 12345678901LL);
  EXPECT_EQ(full.localParent, 7);
  EXPECT_EQ(full.type, 1);
  EXPECT_EQ(full.path, L"C:\\d\\f.txt");
  EXPECT_EQ(full.mtime, 9);
  EXPECT_EQ(full.size, 10);
  EXPECT_EQ(full.opType, 8);
  EXPECT_EQ(full.remoteId, 77);
  // The "errorMsg" text of the entry does not find its way back into an error code.
  EXPECT_EQ(full.errorCode, 0);
  const BATaskNode& defaults = ignored.back();
  EXPECT_EQ(defaults.localId, -1);
  EXPECT_EQ(defaults.localParent, -1);
  EXPECT_EQ(defaults.remoteId, -1);
  EXPECT_EQ(defaults.path, L"");
}

TEST_F(BackupControlTest, StatusAndLogsAsTheUiReadsThem) {
  BackupMgrDouble& mgr = handler_.current();
  mgr.info.status = BA_STATUS_RUNNING;
  mgr.info.setRemotePath(L"host Backup");
  mgr.info.setCurUpload(L"C:\\data\\a.txt");
  mgr.info.remoteId = 42;
  mgr.info.totalCnt = 10;
  mgr.info.curCnt = 4;
  mgr.info.leftCnt = 6;
  mgr.info.failedCnt = 1;
  // 5368709120 bytes, more than 32 bits can hold, so a narrowed total would show in the reply.
  mgr.info.totalSize = 5LL << 30;
  mgr.info.curSize = 2;
  mgr.info.leftSize = 3;
  mgr.info.transSize = 4;
  mgr.info.curRunTime = 5;
  mgr.info.leftTime = -1;
  mgr.info.curStartTime = 1700000000;
  mgr.info.totalDay = 3;
  std::string reply;
  handler_.GetBackupStatus(reply);
  // Compared as one text, which also fixes the order of the fields and the forward slashes in the
  // path.
  EXPECT_EQ(reply,
            "{\"status\":1,\"remotePath\":\"host Backup\",\"curUpload\":\"C:/data/a.txt\",\"totalCnt\":10,"
            "\"curCnt\":4,\"leftCnt\":6,\"failedCnt\":1,\"totalSize\":5368709120,\"curSize\":2,\"leftSize\":3,"
            "\"transSize\":4,\"curRunTime\":5,\"leftTime\":-1,\"curStartTime\":1700000000,\"totalDay\":3,"
            "\"remoteId\":42,\"backupType\":2}");

  BackupLogInfo log;
  log.status = 1;
  log.backupType = 1;
  log.endTime = 1700000000;
  log.backupSize = 99;
  log.backupTime = 12;
  log.backupFileCnt = 3;
  log.remotePath = L"host Backup";
  log.localPath = L"C:\\data;D:\\x";
  mgr.logs = {log};
  handler_.GetBackupLogs(reply);
  // Compares the reply up to the completion time, whose text depends on the time zone and is
  // looked at separately below.
  ASSERT_EQ(reply.rfind("{\"backupLogs\":[{\"status\":1,\"remotePath\":\"host Backup\",\"localPath\":\"C:/data;D:/x\","
                        "\"backupType\":1,\"timestamp\":1700000000,\"completeTime\":\"",
                        0),
            0u)
      << reply;
  EXPECT_NE(reply.find("\",\"backupSize\":99,\"backupTime\":12,\"backupFileCnt\":3}]}"), std::string::npos) << reply;
  // Skips the 16 characters of the key with its colon and opening quote, then takes the 19 of the
  // time.
  const std::string completeTime = reply.substr(reply.find("\"completeTime\":\"") + 16, 19);
  // The timestamp falls in the middle of November 2023, so the year is the same in every time
  // zone.
  EXPECT_EQ(completeTime.substr(0, 4), "2023") << completeTime;
  EXPECT_EQ(completeTime[4], '-');
}

TEST_F(BackupControlTest, BackupRootIsZeroOnlyWhenTheRecordedFolderIsMissing) {
  devserver::Seeding seed(*server);
  const int64_t folder = seed.addFolder(account_.cloudUserId, 0, "erin Backup");
  handler_.current().info.status = BA_STATUS_CLOSED;
  // Points at a folder that the fake server does not have. The closed state must win over that and
  // give -1, the same answer as for a folder that exists.
  UserConfigReader::writeInt(L"SETTINGS", L"BackupRoot", static_cast<int>(folder + 1000));
  EXPECT_EQ(handler_.GetBackupRoot(), -1) << "a closed backup is not checked";

  handler_.current().info.status = BA_STATUS_FINISHED;
  EXPECT_EQ(handler_.GetBackupRoot(), 0) << "the recorded folder is missing";
  UserConfigReader::writeInt(L"SETTINGS", L"BackupRoot", static_cast<int>(folder));
  EXPECT_EQ(handler_.GetBackupRoot(), -1) << "the folder is there";
  UserConfigReader::writeInt(L"SETTINGS", L"BackupRoot", 0);
  EXPECT_EQ(handler_.GetBackupRoot(), -1) << "no root recorded";
  // An id beyond 32 bits is asked for whole.
  const int64_t wide = (int64_t{1} << 32) + folder;
  UserConfigReader::writeInt64(L"SETTINGS", L"BackupRoot", wide);
  // Forgets the requests of the earlier checks, so that the search below sees just those of the
  // next call.
  server->clearRequests();
  // Cut to 32 bits the id would be that of the existing folder and the answer -1: for folder 5 the
  // wide id is 4294967301, whose low half is 5.
  EXPECT_EQ(handler_.GetBackupRoot(), 0) << "the recorded folder is missing";
  bool askedWhole = false;
  for (const devserver::RecordedRequest& r : server->requests()) {
    askedWhole = askedWhole || r.path.find("/" + std::to_string(wide)) != std::string::npos;
  }
  EXPECT_TRUE(askedWhole);
}

// Uses a plain handler without the fixture, so nobody is logged in. The control methods, the
// setting and the export answer 0 without doing anything.
TEST(BackupControlWithoutUser, AnswersOfEveryMethod) {
  vendrel::test::TestDrives drives;
  BackupHandler handler;
  EXPECT_EQ(handler.SetBackupSetting(R"({"remoteroot":"R"})"), 0);
  EXPECT_EQ(handler.StartBackup(), 0);
  EXPECT_EQ(handler.PauseBackup(), 0);
  EXPECT_EQ(handler.ResumeBackup(), 0);
  EXPECT_EQ(handler.CloseBackup(), 0);
  EXPECT_EQ(handler.StopBackup(), 0);
  EXPECT_EQ(handler.ExportFailedList("C:\\x.csv"), 0);
  EXPECT_FALSE(nativeExists(drives.root('C') + "/x.csv"));
  // With a user the same empty list answers 0.
  EXPECT_EQ(handler.DeleteFailedList(R"({"failedlist":[]})"), -1);
  EXPECT_EQ(handler.GetBackupRoot(), -1);
  // Starts with a text of its own, so a method that left the reply alone would be noticed.
  std::string reply = "x";
  handler.GetFailedList(reply);
  EXPECT_EQ(reply, "{\"failedlist\":[],\"return\":0}");
  handler.GetBackupStatus(reply);
  EXPECT_EQ(reply, "{}");
  handler.GetBackupLogs(reply);
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(handler.journal.calls.empty());
  // Reads the field directly, because current() would create the very manager whose absence is
  // checked.
  EXPECT_EQ(handler.mgr, nullptr) << "no manager is created without a user";
}

}  // namespace
