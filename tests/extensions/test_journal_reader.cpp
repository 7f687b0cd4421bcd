// The change-journal reader on a private drive: set-up and creation of the
// journal, its size rule, real changes read back as nodes, deleted and
// disabled entries, source info, versions and the fall-back error.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/FileIdentity.h"
#include "extensions/backup/MFTReader.h"
#include "extensions/backup/BackupAllLog.h"
#include "extensions/backup/MFTReaderImpl.h"
#include "foundation/WorkerThread.h"
#include "platform/ManualClock.h"
#include "platform/LastError.h"
#include "tests/extensions/test_backupnode_support.h"

namespace {

using namespace platform;
using backupnodetest::BackupFixture;

uint64_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return platform::fileIdOfStat(AT_FDCWD, path.c_str(), st, false);
}

struct Collected {
  int calls = 0;
  std::list<BATaskBaseNode> nodes;
  std::set<int64_t> created;
  int result = 0;
  MFTReader::Callback callback() {
    return [this](std::list<BATaskBaseNode>& n, std::set<int64_t>& c) {
      ++calls;
      nodes = n;
      created = c;
      return result;
    };
  }
  std::vector<BATaskBaseNode> named(const std::wstring& name) const {
    std::vector<BATaskBaseNode> out;
    for (const auto& n : nodes)
      if (n.path == name) out.push_back(n);
    return out;
  }
};

class JournalReader : public BackupFixture {
 protected:
  std::unique_ptr<MFTReader> reader() { return std::unique_ptr<MFTReader>(MFTReader::create(context, L"C:")); }

  USN_JOURNAL_DATA_V1 query() {
    VolumeHandle volume;
    EXPECT_TRUE(volume.open(L"\\\\.\\C:"));
    USN_JOURNAL_DATA_V1 data{};
    DWORD got = 0;
    if (!volume.deviceIoControl(FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof(data), &got)) data.UsnJournalID = 0;
    return data;
  }

  // A reader whose journal holds only scripted records from the returned USN on.
  int64_t quietJournal() {
    reader();
    holdChangeJournalRecorder(L'C');
    return query().NextUsn;
  }

  ScriptedUsnRecord record(uint64_t id, uint64_t parent, DWORD reason, DWORD attributes, const std::wstring& name,
                           uint16_t version = 0) {
    ScriptedUsnRecord r;
    r.fileId = id;
    r.parentId = parent;
    r.reason = reason;
    r.attributes = attributes;
    r.name = name;
    r.majorVersion = version;
    return r;
  }
};

TEST_F(JournalReader, RealChangesReachTheCallbackAsNodesWithTheCreatedFolders) {
  std::filesystem::create_directories(root() + "/Data");
  auto first = reader();  // creates the journal
  int64_t usn = 0;
  ASSERT_EQ(0, first->getNextUsn(usn));
  first.reset();

  auto step = [](const std::function<void()>& operation) {
    operation();
    ASSERT_TRUE(syncChangeJournal(L'C'));
  };
  step([&] { std::filesystem::create_directories(root() + "/Data/New"); });
  step([&] { std::ofstream(root() + "/Data/New/a.txt") << "a"; });
  step([&] { std::filesystem::rename(root() + "/Data/New", root() + "/Data/Renamed"); });
  step([&] { std::ofstream(root() + "/Data/b.txt") << "b"; });
  const uint64_t bId = inode(root() + "/Data/b.txt");
  step([&] { ASSERT_EQ(0, ::unlink((root() + "/Data/b.txt").c_str())); });
  step([&] { ASSERT_EQ(0, ::chmod((root() + "/Data/Renamed/a.txt").c_str(), 0400)); });

  auto second = reader();
  Collected got;
  int64_t from = usn;
  ASSERT_EQ(0, second->readUsnJournal(got.callback(), &from));
  ASSERT_EQ(1, got.calls);
  const int64_t data = static_cast<int64_t>(inode(root() + "/Data"));
  const int64_t folder = static_cast<int64_t>(inode(root() + "/Data/Renamed"));

  // The folder created and then renamed: listed twice, in the created set once.
  std::vector<BATaskBaseNode> created = got.named(L"New");
  ASSERT_EQ(1u, created.size());
  EXPECT_EQ(folder, created[0].localId);
  EXPECT_EQ(data, created[0].localParent);
  EXPECT_EQ(BA_NODE_FOLDER, created[0].type);
  std::vector<BATaskBaseNode> renamed = got.named(L"Renamed");
  ASSERT_EQ(1u, renamed.size());  // the old-name half is not read
  EXPECT_EQ(folder, renamed[0].localId);
  EXPECT_EQ(1u, got.created.size());
  EXPECT_EQ(1u, got.created.count(folder));

  std::vector<BATaskBaseNode> a = got.named(L"a.txt");
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(BA_NODE_FILE, a[0].type);
  EXPECT_EQ(folder, a[0].localParent);
  EXPECT_EQ(0, a[0].size);
  EXPECT_EQ(0, a[0].mtime);
  EXPECT_EQ(0, a[0].opType);

  std::vector<BATaskBaseNode> b = got.named(L"b.txt");
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(static_cast<int64_t>(bId), b.back().localId);
  EXPECT_EQ(-1, b.back().localParent);  // deleted
}

TEST_F(JournalReader, AStartAtOrPastTheNextUsnReadsNothing) {
  auto r = reader();
  int64_t next = 0;
  ASSERT_EQ(0, r->getNextUsn(next));
  std::ofstream(root() + "/later.txt") << "x";
  ASSERT_TRUE(syncChangeJournal(L'C'));
  for (int64_t start : {next, next + 1000}) {
    Collected got;
    int64_t from = start;
    EXPECT_EQ(0, r->readUsnJournal(got.callback(), &from));
    EXPECT_EQ(0, got.calls);
  }
}

TEST_F(JournalReader, AJournalNotActiveIsCreatedOnceAndASecondFailureEndsTheSetUp) {
  {
    auto r = reader();
    int64_t next = -5;
    EXPECT_EQ(0, r->getNextUsn(next));
    EXPECT_GE(next, 0);
    EXPECT_EQ(64ULL << 20, query().MaximumSize);
    EXPECT_EQ(64ULL << 20, query().AllocationDelta);
  }
  scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_NOT_ACTIVE, 2);
  std::unique_ptr<MFTReader> failed(MFTReader::create(context, L"C:"));
  int64_t next = 0;
  EXPECT_EQ(-1, failed->getNextUsn(next));
  Collected got;
  EXPECT_EQ(-1, failed->readUsnJournal(got.callback(), &next));

  // A journal being deleted is waited for.
  scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, 1);
  EXPECT_EQ(0, reader()->getNextUsn(next));

  // Another failure ends the set-up at once.
  scriptJournalError(L'C', FSCTL_GET_NTFS_VOLUME_DATA, ERROR_INVALID_FUNCTION, 1);
  EXPECT_EQ(-1, reader()->getNextUsn(next));
}

// A deletion in progress is waited for until it ends, not for a period: with
// the clock standing still, the set-up goes on once the deletion has ended.
// A stop of the backup thread ends the wait too.
TEST_F(JournalReader, ADeletionInProgressIsWaitedForUntilItEnds) {
  reader();  // the journal exists
  ASSERT_EQ(0, vdextensions::startBackupLog());
  const std::string logPath = root() + "/.config/Vendrel/Log/BackupAll.log";
  static platform::ManualClock frozen;  // outlives any thread that read it
  std::unique_ptr<vendrel::test::FrozenClock> freeze(new vendrel::test::FrozenClock(frozen));

  scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, -1);  // until ended
  size_t before = vendrel::test::readFile(logPath).size();
  std::atomic<bool> done{false};
  int rc = -5;
  int64_t next = -5;
  std::thread setUp([&] {
    rc = reader()->getNextUsn(next);
    done = true;
  });
  const bool deleting = vendrel::test::waitUntil([&] {
    return vendrel::test::readFile(logPath).find("change journal is deleting.", before) != std::string::npos;
  });
  scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, 0);  // the deletion ends
  const bool woke = vendrel::test::waitUntil([&] { return done.load(); }, std::chrono::seconds(30));
  if (!woke) frozen.advance(3600 * 1000);  // lets a waiter on the clock go
  setUp.join();
  EXPECT_TRUE(deleting);
  EXPECT_TRUE(woke);
  EXPECT_EQ(0, rc);
  EXPECT_GE(next, 0);

  // Stopped while it waits.
  scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, -1);
  before = vendrel::test::readFile(logPath).size();
  foundation::WorkerThread thread;
  thread.start([&] { reader(); });
  EXPECT_TRUE(vendrel::test::waitUntil([&] {
    return vendrel::test::readFile(logPath).find("change journal is deleting.", before) != std::string::npos;
  }));
  thread.stop();  // returns once the thread has left the wait
  scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, 0);
  freeze.reset();  // the clock before it is back before the log stops
  vdextensions::stopBackupLog();
}

TEST_F(JournalReader, TheConfiguredSizeRecreatesTheJournalAfterTheReadWithTheMarkerFile) {
  context->getConfigureMgr()->getConfigure()->mftMaxSize[L"C"] = 128;
  {
    std::unique_ptr<MFTReader> r(MFTReader::create(context, L"C:"));
    EXPECT_EQ(134217728u, static_cast<MFTReaderImpl*>(r.get())->maxSize());
  }
  USN_JOURNAL_DATA_V1 before = query();
  EXPECT_EQ(134217728u, before.MaximumSize);

  context->getConfigureMgr()->getConfigure()->mftMaxSize[L"C"] = 256;
  std::unique_ptr<MFTReader> r(MFTReader::create(context, L"C:"));
  int64_t next = 0;
  ASSERT_EQ(0, r->getNextUsn(next));
  Collected got;
  int64_t from = next;
  EXPECT_EQ(0, r->readUsnJournal(got.callback(), &from));  // reads nothing, still checks the size
  EXPECT_EQ(0, got.calls);
  ASSERT_TRUE(syncChangeJournal(L'C'));
  USN_JOURNAL_DATA_V1 after = query();
  EXPECT_NE(before.UsnJournalID, after.UsnJournalID);
  EXPECT_EQ(268435456u, after.MaximumSize);
  EXPECT_FALSE(vendrel::test::nativeExists(root() + "/1.txt"));

  // The marker file came and went; the recorder runs on the new journal.
  EXPECT_EQ("inotify", changeJournalRecorderKind(L'C'));
}

TEST_F(JournalReader, DeletedAndDisabledEntriesHaveNoParentInBothVersions) {
  sys->disableMask = 0x4;  // system files are not backed up
  int64_t start = quietJournal();
  for (uint16_t version : {2, 3}) {
    appendScriptedUsnRecord(L'C', record(10 + version, 5, USN_REASON_FILE_DELETE, 0x20, L"del", version));
    appendScriptedUsnRecord(L'C', record(20 + version, 5, USN_REASON_DATA_EXTEND, 0x4, L"sys", version));
    appendScriptedUsnRecord(L'C', record(30 + version, 5, USN_REASON_DATA_EXTEND, 0x20, L"plain", version));
  }
  auto r = reader();
  Collected got;
  ASSERT_EQ(0, r->readUsnJournal(got.callback(), &start));
  ASSERT_EQ(6u, got.nodes.size());
  for (const auto& n : got.named(L"del")) EXPECT_EQ(-1, n.localParent);
  for (const auto& n : got.named(L"sys")) EXPECT_EQ(-1, n.localParent);
  for (const auto& n : got.named(L"plain")) EXPECT_EQ(5, n.localParent);
  EXPECT_EQ(33, got.named(L"plain")[1].localId);
}

TEST_F(JournalReader, SourceInfoTwoAloneAndOtherVersionsNeverReachTheCallback) {
  int64_t start = quietJournal();
  for (DWORD source : {0u, 1u, 2u, 4u, 8u, 3u}) {
    ScriptedUsnRecord r = record(100 + source, 5, USN_REASON_DATA_OVERWRITE, 0x20, L"s" + std::to_wstring(source));
    r.sourceInfo = source;
    appendScriptedUsnRecord(L'C', r);
    r.majorVersion = 3;
    appendScriptedUsnRecord(L'C', r);
  }
  appendScriptedUsnRecord(L'C', record(200, 5, USN_REASON_DATA_OVERWRITE, 0x20, L"range", 4));
  appendScriptedUsnRecord(L'C', record(201, 5, USN_REASON_DATA_OVERWRITE, 0x20, L"future", 7));
  appendScriptedUsnRecord(L'C', record(202, 5, USN_REASON_RENAME_OLD_NAME, 0x20, L"old"));
  auto r = reader();
  Collected got;
  ASSERT_EQ(0, r->readUsnJournal(got.callback(), &start));
  EXPECT_TRUE(got.named(L"s2").empty());
  for (const wchar_t* name : {L"s0", L"s1", L"s4", L"s8", L"s3"}) EXPECT_EQ(2u, got.named(name).size()) << name;
  EXPECT_TRUE(got.named(L"range").empty());
  EXPECT_TRUE(got.named(L"future").empty());
  EXPECT_TRUE(got.named(L"old").empty());
  EXPECT_TRUE(got.created.empty());
}

TEST_F(JournalReader, APositionOlderThanTheJournalGivesEntryDeletedWithoutTheCallback) {
  auto r = reader();
  int64_t old = 0;
  ASSERT_EQ(0, r->getNextUsn(old));
  std::ofstream(root() + "/seen.txt") << "x";
  ASSERT_TRUE(syncChangeJournal(L'C'));
  r.reset();
  stopChangeJournalRecorder(L'C');  // the service stopped
  std::ofstream(root() + "/while-down.txt") << "y";

  auto resumed = reader();  // the service started again
  Collected got;
  int64_t from = old;
  EXPECT_EQ(static_cast<int>(ERROR_JOURNAL_ENTRY_DELETED), resumed->readUsnJournal(got.callback(), &from));
  EXPECT_EQ(0, got.calls);

  // A callback's failure is returned.
  int64_t next = 0;
  ASSERT_EQ(0, resumed->getNextUsn(next));
  std::ofstream(root() + "/after.txt") << "z";
  ASSERT_TRUE(syncChangeJournal(L'C'));
  auto fresh = reader();
  Collected failing;
  failing.result = -7;
  EXPECT_EQ(-7, fresh->readUsnJournal(failing.callback(), &next));
  EXPECT_EQ(1, failing.calls);
}

// A reader that had read everything (its position is the next USN) is told
// of a restart of the recorder too: nothing was recorded after its position,
// yet changes may have been made while nobody watched.
TEST_F(JournalReader, ARestartIsAGapEvenWhenNothingWasRecordedAfterThePosition) {
  auto r = reader();
  ASSERT_TRUE(syncChangeJournal(L'C'));
  int64_t position = 0;
  ASSERT_EQ(0, r->getNextUsn(position));
  r.reset();
  stopChangeJournalRecorder(L'C');
  std::ofstream(root() + "/while-down.txt") << "y";

  auto resumed = reader();
  Collected got;
  EXPECT_EQ(static_cast<int>(ERROR_JOURNAL_ENTRY_DELETED), resumed->readUsnJournal(got.callback(), &position));
  EXPECT_EQ(0, got.calls);
}

// A folder the recorder may not watch (the watch limit, access denied) is
// named once with its reason, and the journal stays a gap for every reader
// while it cannot be watched; a folder that vanished before its watch is not.
TEST_F(JournalReader, AFolderThatCannotBeWatchedMakesEveryReadAGap) {
  reader();  // the journal exists
  for (int error : {ENOSPC, EACCES}) {
    SCOPED_TRACE(error);
    stopChangeJournalRecorder(L'C');
    std::filesystem::create_directories(root() + "/Blind/Inner");
    std::filesystem::create_directories(root() + "/Seen");
    setChangeJournalWatchCallForTests([error](int fd, const char* native, uint32_t mask) {
      const std::string path = native;
      if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/Blind") == 0) {
        errno = error;
        return -1;
      }
      if (path.size() >= 5 && path.compare(path.size() - 5, 5, "/Gone") == 0) {
        errno = ENOENT;
        return -1;
      }
      return inotify_add_watch(fd, native, mask);
    });
    query();  // starts the recorder (a reader would log and take the names)
    auto unwatched = takeUnwatchedFolders(L'C');
    ASSERT_EQ(1u, unwatched.size());
    EXPECT_EQ(L"C:\\Blind", unwatched[0].first);
    EXPECT_EQ(error, unwatched[0].second);
    EXPECT_TRUE(takeUnwatchedFolders(L'C').empty());  // named once
    std::filesystem::create_directories(root() + "/Gone");
    ASSERT_TRUE(syncChangeJournal(L'C'));
    EXPECT_TRUE(takeUnwatchedFolders(L'C').empty());

    for (int pass = 0; pass < 2; ++pass) {
      int64_t position = 0;
      ASSERT_EQ(0, reader()->getNextUsn(position));
      std::ofstream(root() + "/Blind/b" + std::to_string(pass) + ".txt") << "unseen";
      Collected got;
      EXPECT_EQ(static_cast<int>(ERROR_JOURNAL_ENTRY_DELETED), reader()->readUsnJournal(got.callback(), &position));
    }
    setChangeJournalWatchCallForTests(nullptr);
    std::filesystem::remove_all(root() + "/Gone");
  }
}

TEST_F(JournalReader, ANetworkPathIsReadyWithoutAJournal) {
  std::unique_ptr<MFTReader> r(MFTReader::create(context, L"\\\\server\\share"));
  int64_t next = -3;
  EXPECT_EQ(0, r->getNextUsn(next));
  EXPECT_EQ(0, next);
  Collected got;
  int64_t from = 0;
  EXPECT_EQ(0, r->readUsnJournal(got.callback(), &from));
  EXPECT_EQ(0, got.calls);
}

}  // namespace
