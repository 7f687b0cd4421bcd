// The change journal against real file operations on a private drive: what
// each operation records, the gap after the recorder was away, the maximum
// size, deletion and re-creation, and the scripted records and errors.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileIdentity.h"
#include "platform/ChangeJournal.h"
#include "platform/FileIdIndex.h"
#include "platform/FileInfo.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace platform;

struct Rec {
  int version = 0;
  uint64_t id = 0;
  uint64_t idHigh = 0;
  uint64_t parent = 0;
  USN usn = 0;
  DWORD reason = 0;
  DWORD source = 0;
  DWORD attributes = 0;
  std::wstring name;
};

std::wstring fromUtf16(const char16_t* text, size_t count) {
  std::wstring out;
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<wchar_t>(text[i]));
  return out;
}

uint64_t highFileId(const FILE_ID_128& id) {
  uint64_t high = 0;
  for (int i = 15; i >= 8; --i) high = (high << 8) | id.Identifier[i];
  return high;
}

uint64_t inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return platform::fileIdOfStat(AT_FDCWD, path.c_str(), st, false);
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() : drives_("C") {
    reloadDriveTable();
    root_ = drives_.root('C');
  }
  ~JournalTest() override { stopChangeJournals(); }

  void openVolume() { ASSERT_TRUE(volume_.open(L"\\\\.\\C:")) << GetLastError(); }
  // Hands the folder `reader` opened at `path` to `feed` as the walk does:
  // its watch through the open folder, then its whole listing.
  static void handOverListing(ChangeJournalWalkFeed& feed, const std::wstring& path, DirectoryReader& reader) {
    const int fed = feed.watchFolder(path, reader.fileId(), reader.descriptor());
    ASSERT_GE(fed, 0);
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(reader.readBatch(entries, 64 * 1024));
    feed.listed(fed, entries, true);
  }

  bool query(USN_JOURNAL_DATA_V1& data) {
    DWORD got = 0;
    return volume_.deviceIoControl(FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof(data), &got);
  }

  bool create(uint64_t size) {
    CREATE_USN_JOURNAL_DATA data{size, size};
    DWORD got = 0;
    return volume_.deviceIoControl(FSCTL_CREATE_USN_JOURNAL, &data, sizeof(data), nullptr, 0, &got);
  }

  USN_JOURNAL_DATA_V1 active() {
    USN_JOURNAL_DATA_V1 data{};
    if (!query(data)) {
      EXPECT_EQ(ERROR_JOURNAL_NOT_ACTIVE, GetLastError());
      EXPECT_TRUE(create(1 << 20));
      EXPECT_TRUE(query(data));
    }
    return data;
  }

  // Reads every record from `start` on; the error of a failed read.
  DWORD readAll(USN start, std::vector<Rec>& out, uint16_t minVersion = 2, DWORD bufferSize = 4096,
                DWORD mask = 0xFFFFFFFF) {
    USN_JOURNAL_DATA_V1 data{};
    if (!query(data)) return GetLastError();
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
      READ_USN_JOURNAL_DATA_V1 in{};
      in.StartUsn = start;
      in.ReasonMask = mask;
      in.UsnJournalID = data.UsnJournalID;
      in.MinMajorVersion = minVersion;
      in.MaxMajorVersion = data.MaxSupportedMajorVersion;
      DWORD got = 0;
      if (!volume_.deviceIoControl(FSCTL_READ_USN_JOURNAL, &in, sizeof(in), buffer.data(), bufferSize, &got))
        return GetLastError();
      if (got <= sizeof(USN)) return 0;
      for (DWORD at = sizeof(USN); at < got;) {
        USN_RECORD_COMMON_HEADER header;
        std::memcpy(&header, buffer.data() + at, sizeof(header));
        if (header.RecordLength == 0) break;
        Rec rec;
        rec.version = header.MajorVersion;
        // The fields both record versions share.
        auto readCommon = [&](const auto& r) {
          rec.usn = r.Usn;
          rec.reason = r.Reason;
          rec.source = r.SourceInfo;
          rec.attributes = r.FileAttributes;
          rec.name =
              fromUtf16(reinterpret_cast<const char16_t*>(buffer.data() + at + r.FileNameOffset), r.FileNameLength / 2);
        };
        if (header.MajorVersion == 3) {
          USN_RECORD_V3 r;
          std::memcpy(&r, buffer.data() + at, offsetof(USN_RECORD_V3, FileName));
          rec.id = lowFileId(r.FileReferenceNumber);
          rec.idHigh = highFileId(r.FileReferenceNumber);
          rec.parent = lowFileId(r.ParentFileReferenceNumber);
          readCommon(r);
        } else {
          USN_RECORD_V2 r;
          std::memcpy(&r, buffer.data() + at, offsetof(USN_RECORD_V2, FileName));
          rec.id = r.FileReferenceNumber;
          rec.parent = r.ParentFileReferenceNumber;
          readCommon(r);
        }
        EXPECT_EQ(0u, header.RecordLength % 8);
        out.push_back(rec);
        at += header.RecordLength;
      }
      std::memcpy(&start, buffer.data(), sizeof(USN));
      if (start >= data.NextUsn && data.NextUsn != 0) {
        // Records may have come after the query: look once more.
        USN_JOURNAL_DATA_V1 now{};
        query(now);
        if (start >= now.NextUsn) return 0;
        data = now;
      }
    }
  }

  // The records naming `name`, in order.
  static std::vector<Rec> named(const std::vector<Rec>& all, const std::wstring& name) {
    std::vector<Rec> out;
    for (const Rec& r : all)
      if (r.name == name) out.push_back(r);
    return out;
  }

  // The records of the entry `id`, in order.
  static std::vector<Rec> ofId(const std::vector<Rec>& all, uint64_t id) {
    std::vector<Rec> out;
    for (const Rec& r : all)
      if (r.id == id) out.push_back(r);
    return out;
  }

  // The last record of `id` places it at `name` in the folder `parent`.
  static void expectPlacedLast(const std::vector<Rec>& all, uint64_t id, uint64_t parent, const std::wstring& name) {
    const std::vector<Rec> of = ofId(all, id);
    ASSERT_FALSE(of.empty());
    EXPECT_FALSE(of.back().reason & USN_REASON_FILE_DELETE);
    EXPECT_EQ(parent, of.back().parent);
    EXPECT_EQ(name, of.back().name);
  }

  // Swaps the names `a` and `b` of one folder through the third name `tmp`.
  static void swapThroughTmp(const std::string& dir, const std::string& a, const std::string& b) {
    ASSERT_EQ(0, ::rename((dir + "/" + a).c_str(), (dir + "/tmp").c_str()));
    ASSERT_EQ(0, ::rename((dir + "/" + b).c_str(), (dir + "/" + a).c_str()));
    ASSERT_EQ(0, ::rename((dir + "/tmp").c_str(), (dir + "/" + b).c_str()));
  }

  // Makes `change`, then swaps the folders P and Q of the drive's root
  // through a third name, all while the recorder reads no event; then lets
  // it read them and gives every record from before the change on.
  void changeThenSwapUnread(const std::function<void()>& change, std::vector<Rec>& recs) {
    const USN start = active().NextUsn;
    pauseChangeJournalReadingForTests(true);
    change();
    swapThroughTmp(root_, "P", "Q");
    pauseChangeJournalReadingForTests(false);
    ASSERT_TRUE(syncChangeJournal(L'C'));
    ASSERT_EQ(0u, readAll(start, recs));
  }

  static bool has(const std::vector<Rec>& recs, DWORD reason) {
    for (const Rec& r : recs)
      if (r.reason & reason) return true;
    return false;
  }

  vendrel::test::TestDrives drives_;
  std::string root_;
  VolumeHandle volume_;
};

TEST_F(JournalTest, AJournalThatWasNeverCreatedIsNotActiveAndCreateStartsTheRecorder) {
  openVolume();
  USN_JOURNAL_DATA_V1 data{};
  EXPECT_FALSE(query(data));
  EXPECT_EQ(ERROR_JOURNAL_NOT_ACTIVE, GetLastError());
  std::vector<Rec> recs;
  EXPECT_EQ(ERROR_JOURNAL_NOT_ACTIVE, readAll(0, recs));

  ASSERT_TRUE(create(64ULL << 20));
  ASSERT_TRUE(query(data));
  EXPECT_EQ(64ULL << 20, data.MaximumSize);
  EXPECT_EQ(64ULL << 20, data.AllocationDelta);
  EXPECT_EQ(data.LowestValidUsn, data.NextUsn);
  EXPECT_EQ(2, data.MinSupportedMajorVersion);
  EXPECT_GE(data.MaxSupportedMajorVersion, 3);
  EXPECT_EQ("inotify", changeJournalRecorderKind(L'C'));

  NTFS_VOLUME_DATA_BUFFER volumeData{};
  DWORD got = 0;
  ASSERT_TRUE(volume_.deviceIoControl(FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, &volumeData, sizeof(volumeData), &got));
  EXPECT_EQ(96u, got);

  // The journal's own files are never recorded, though they lie on drive C:.
  std::ofstream(root_ + "/seen.txt") << "x";
  ASSERT_TRUE(syncChangeJournal(L'C'));
  recs.clear();
  ASSERT_EQ(0u, readAll(data.NextUsn, recs));
  for (const Rec& r : recs) {
    EXPECT_NE(L"records", r.name);
    EXPECT_NE(L"state", r.name);
  }
  EXPECT_FALSE(named(recs, L"seen.txt").empty());
}

TEST_F(JournalTest, RealFileOperationsReachTheReaderAsTheirRecords) {
  openVolume();
  std::filesystem::create_directories(root_ + "/A");
  std::filesystem::create_directories(root_ + "/B");
  USN start = active().NextUsn;

  // Each step is recorded before the next one runs, as when a user works.
  auto step = [](const std::function<void()>& operation) {
    operation();
    ASSERT_TRUE(syncChangeJournal(L'C'));
  };
  step([&] { std::filesystem::create_directories(root_ + "/A/Sub"); });
  step([&] { std::ofstream(root_ + "/A/f.txt") << "hello"; });
  step([&] { std::ofstream(root_ + "/A/f.txt", std::ios::app) << " world"; });
  step([&] { ASSERT_EQ(0, ::rename((root_ + "/A/f.txt").c_str(), (root_ + "/A/g.txt").c_str())); });
  step([&] { ASSERT_EQ(0, ::rename((root_ + "/A/g.txt").c_str(), (root_ + "/B/h.txt").c_str())); });
  step([&] { ASSERT_EQ(0, ::chmod((root_ + "/B/h.txt").c_str(), 0444)); });
  step([&] { std::ofstream(root_ + "/A/gone.txt") << "x"; });
  const uint64_t goneId = inode(root_ + "/A/gone.txt");
  step([&] { ASSERT_EQ(0, ::unlink((root_ + "/A/gone.txt").c_str())); });
  step([&] { ASSERT_EQ(0, ::rename((root_ + "/A/Sub").c_str(), (root_ + "/B/Moved").c_str())); });
  step([&] { std::ofstream(root_ + "/B/Moved/inner.txt") << "y"; });

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  const uint64_t a = inode(root_ + "/A"), b = inode(root_ + "/B"), file = inode(root_ + "/B/h.txt");
  const uint64_t sub = inode(root_ + "/B/Moved");

  std::vector<Rec> sub1 = named(recs, L"Sub");
  ASSERT_FALSE(sub1.empty());
  EXPECT_EQ(USN_REASON_FILE_CREATE, sub1[0].reason);
  EXPECT_EQ(a, sub1[0].parent);
  EXPECT_EQ(sub, sub1[0].id);
  EXPECT_TRUE(sub1[0].attributes & FILE_ATTRIBUTE_DIRECTORY);

  std::vector<Rec> f = named(recs, L"f.txt");
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(USN_REASON_FILE_CREATE, f[0].reason);
  EXPECT_EQ(file, f[0].id);
  EXPECT_EQ(a, f[0].parent);
  EXPECT_FALSE(f[0].attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(has(f, USN_REASON_DATA_OVERWRITE));
  EXPECT_TRUE(has(f, USN_REASON_RENAME_OLD_NAME));

  std::vector<Rec> g = named(recs, L"g.txt");
  ASSERT_EQ(2u, g.size());
  EXPECT_EQ(USN_REASON_RENAME_NEW_NAME, g[0].reason);  // within the folder
  EXPECT_EQ(a, g[0].parent);
  EXPECT_EQ(USN_REASON_RENAME_OLD_NAME, g[1].reason);

  std::vector<Rec> h = named(recs, L"h.txt");
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(USN_REASON_RENAME_NEW_NAME, h[0].reason);  // across folders: the new parent
  EXPECT_EQ(b, h[0].parent);
  EXPECT_EQ(file, h[0].id);
  EXPECT_EQ(USN_REASON_BASIC_INFO_CHANGE, h[1].reason);
  EXPECT_TRUE(h[1].attributes & FILE_ATTRIBUTE_READONLY);

  std::vector<Rec> gone = named(recs, L"gone.txt");
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(USN_REASON_FILE_DELETE, gone.back().reason);
  EXPECT_EQ(goneId, gone.back().id);
  EXPECT_EQ(a, gone.back().parent);

  std::vector<Rec> moved = named(recs, L"Moved");
  ASSERT_EQ(1u, moved.size());
  EXPECT_EQ(USN_REASON_RENAME_NEW_NAME, moved[0].reason);
  EXPECT_EQ(sub, moved[0].id);
  EXPECT_EQ(b, moved[0].parent);
  // The moved folder is still watched under its new place.
  std::vector<Rec> inner = named(recs, L"inner.txt");
  ASSERT_FALSE(inner.empty());
  EXPECT_EQ(sub, inner[0].parent);

  // USNs grow in journal order.
  for (size_t i = 1; i < recs.size(); ++i) EXPECT_LT(recs[i - 1].usn, recs[i].usn);
  // The recorder keeps the id index in step: the moved file resolves.
  std::wstring onVolume;
  ASSERT_TRUE(pathOfFileId(L'C', file, onVolume));
  EXPECT_EQ(L"\\B\\h.txt", onVolume);

  // The reason mask filters; a position at the end reads nothing.
  std::vector<Rec> deletes;
  ASSERT_EQ(0u, readAll(start, deletes, 2, 4096, USN_REASON_FILE_DELETE));
  ASSERT_EQ(1u, deletes.size());
  EXPECT_EQ(L"gone.txt", deletes[0].name);
  std::vector<Rec> none;
  USN_JOURNAL_DATA_V1 now{};
  ASSERT_TRUE(query(now));
  ASSERT_EQ(0u, readAll(now.NextUsn, none));
  EXPECT_TRUE(none.empty());
}

// A rename onto a name that held another entry replaces that entry: the
// journal tells its deletion before the move's own records, and the name
// belongs to the entry moved there from then on. Within a folder, across
// folders, and a folder moved onto an empty folder.
TEST_F(JournalTest, ARenameOverAnExistingEntryRecordsTheReplacedEntrysDeletion) {
  openVolume();
  active();
  struct Case {
    const char* what;
    const char* from;
    const char* onto;
    bool folders;
  };
  const Case cases[] = {
      {"a file within its folder", "A/new.txt", "A/old.txt", false},
      {"a file from another folder", "B/new.txt", "A/old.txt", false},
      {"a folder onto an empty folder", "B/NewDir", "A/OldDir", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_ + "/A");
    std::filesystem::remove_all(root_ + "/B");
    std::filesystem::create_directories(root_ + "/A");
    std::filesystem::create_directories(root_ + "/B");
    const std::string from = root_ + "/" + c.from, onto = root_ + "/" + c.onto;
    if (c.folders) {
      std::filesystem::create_directories(from);
      std::ofstream(from + "/inside.txt") << "in";
      std::filesystem::create_directories(onto);
    } else {
      std::ofstream(from) << "new";
      std::ofstream(onto) << "old";
    }
    ASSERT_TRUE(syncChangeJournal(L'C'));
    const uint64_t replacedId = inode(onto), movedId = inode(from), a = inode(root_ + "/A");
    const std::string ontoLeaf = std::filesystem::path(onto).filename().string();
    const std::wstring ontoName(ontoLeaf.begin(), ontoLeaf.end());
    const USN start = active().NextUsn;
    ASSERT_EQ(0, ::rename(from.c_str(), onto.c_str()));
    ASSERT_TRUE(syncChangeJournal(L'C'));

    std::vector<Rec> recs;
    ASSERT_EQ(0u, readAll(start, recs));
    const std::vector<Rec> replaced = ofId(recs, replacedId);
    ASSERT_EQ(1u, replaced.size());
    EXPECT_EQ(USN_REASON_FILE_DELETE, replaced[0].reason);
    EXPECT_EQ(ontoName, replaced[0].name);
    EXPECT_EQ(a, replaced[0].parent);
    EXPECT_EQ(c.folders, (replaced[0].attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    const std::vector<Rec> moved = ofId(recs, movedId);
    ASSERT_EQ(2u, moved.size());
    EXPECT_EQ(USN_REASON_RENAME_OLD_NAME, moved[0].reason);
    EXPECT_EQ(USN_REASON_RENAME_NEW_NAME, moved[1].reason);
    EXPECT_EQ(ontoName, moved[1].name);
    EXPECT_EQ(a, moved[1].parent);
    EXPECT_LT(replaced[0].usn, moved[0].usn);

    // The moved entry keeps the name, and a folder stays watched there.
    std::wstring onVolume;
    ASSERT_TRUE(pathOfFileId(L'C', movedId, onVolume));
    std::wstring expected = L"\\";
    for (const char* at = c.onto; *at != '\0'; ++at) expected.push_back(*at == '/' ? L'\\' : static_cast<wchar_t>(*at));
    EXPECT_EQ(expected, onVolume);
    if (c.folders) {
      const USN later = active().NextUsn;
      std::ofstream(onto + "/late.txt") << "late";
      ASSERT_TRUE(syncChangeJournal(L'C'));
      std::vector<Rec> after;
      ASSERT_EQ(0u, readAll(later, after));
      const std::vector<Rec> late = named(after, L"late.txt");
      ASSERT_FALSE(late.empty());
      EXPECT_EQ(movedId, late[0].parent);
    }
  }
}

// A reader that queries right after a change finds it, as on a volume whose
// journal is written with the change: a scan begun after a user's change
// must not end without it because the recorder had not read it yet.
TEST_F(JournalTest, AQueryRightAfterAChangeAlreadyCoversIt) {
  openVolume();
  for (int i = 0; i < 200; ++i) {
    const USN before = active().NextUsn;
    const std::string name = "q" + std::to_string(i) + ".txt";
    std::ofstream(root_ + "/" + name) << "x";
    USN_JOURNAL_DATA_V1 now{};
    ASSERT_TRUE(query(now));
    ASSERT_GT(now.NextUsn, before) << "change " << i << " not in the journal when queried";
    std::vector<Rec> recs;
    ASSERT_EQ(0u, readAll(before, recs));
    ASSERT_FALSE(named(recs, std::wstring(name.begin(), name.end())).empty()) << "change " << i;
  }
}

TEST_F(JournalTest, ChangesFasterThanTheRecorderStillLeaveTheEntryAtItsLastPlace) {
  openVolume();
  std::filesystem::create_directories(root_ + "/A");
  std::filesystem::create_directories(root_ + "/B");
  USN start = active().NextUsn;
  std::filesystem::create_directories(root_ + "/A/Sub");
  { std::ofstream(root_ + "/A/f.txt") << "hello"; }
  ASSERT_EQ(0, ::rename((root_ + "/A/f.txt").c_str(), (root_ + "/A/g.txt").c_str()));
  ASSERT_EQ(0, ::rename((root_ + "/A/g.txt").c_str(), (root_ + "/B/h.txt").c_str()));
  ASSERT_EQ(0, ::rename((root_ + "/A/Sub").c_str(), (root_ + "/B/Moved").c_str()));
  { std::ofstream(root_ + "/A/brief.txt") << "x"; }
  ASSERT_EQ(0, ::unlink((root_ + "/A/brief.txt").c_str()));
  ASSERT_TRUE(syncChangeJournal(L'C'));
  { std::ofstream(root_ + "/B/Moved/inner.txt") << "y"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  std::vector<Rec> h = named(recs, L"h.txt");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(inode(root_ + "/B/h.txt"), h.back().id);
  EXPECT_EQ(inode(root_ + "/B"), h.back().parent);
  EXPECT_TRUE(h.back().reason & (USN_REASON_FILE_CREATE | USN_REASON_RENAME_NEW_NAME));
  std::vector<Rec> moved = named(recs, L"Moved");
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(inode(root_ + "/B/Moved"), moved.back().id);
  ASSERT_FALSE(named(recs, L"inner.txt").empty());
  EXPECT_EQ(inode(root_ + "/B/Moved"), named(recs, L"inner.txt")[0].parent);
}

TEST_F(JournalTest, AChangeReadAfterASwapOfItsNameStaysWithTheFileChanged) {
  openVolume();
  (void)active();
  // A change of "top.txt", then "top.txt" and "u3.txt" swapped through a
  // third name, all before the recorder reads the events: by then
  // "top.txt" names the other file.
  struct Case {
    const char* what;
    bool existing;  // top.txt is there before the change
    std::function<void(const std::string&)> change;
    DWORD reasons;  // of the changed file's records, and of none of the other's
  };
  const Case cases[] = {
      {"same-size rewrite with the old time restored", true,
       [](const std::string& file) {
         struct stat before {};
         ASSERT_EQ(0, ::lstat(file.c_str(), &before));
         { std::ofstream(file) << "top new"; }
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
       },
       USN_REASON_DATA_OVERWRITE | USN_REASON_BASIC_INFO_CHANGE},
      {"creation", false, [](const std::string& file) { std::ofstream(file) << "made"; }, USN_REASON_FILE_CREATE},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = root_ + "/D" + std::to_string(round++);
    std::filesystem::create_directories(dir);
    if (c.existing) std::ofstream(dir + "/top.txt") << "top old";
    { std::ofstream(dir + "/u3.txt") << "u3"; }
    ASSERT_TRUE(syncChangeJournal(L'C'));
    USN start = active().NextUsn;
    pauseChangeJournalReadingForTests(true);
    c.change(dir + "/top.txt");
    swapThroughTmp(dir, "top.txt", "u3.txt");
    pauseChangeJournalReadingForTests(false);
    ASSERT_TRUE(syncChangeJournal(L'C'));

    const uint64_t changed = inode(dir + "/u3.txt");
    const uint64_t other = inode(dir + "/top.txt");
    std::vector<Rec> recs;
    ASSERT_EQ(0u, readAll(start, recs));
    const std::vector<Rec> ofChanged = ofId(recs, changed);
    const std::vector<Rec> ofOther = ofId(recs, other);
    ASSERT_FALSE(ofChanged.empty());
    ASSERT_FALSE(ofOther.empty());
    for (DWORD reason : {USN_REASON_DATA_OVERWRITE, USN_REASON_BASIC_INFO_CHANGE, USN_REASON_FILE_CREATE}) {
      if (!(c.reasons & reason)) continue;
      EXPECT_TRUE(has(ofChanged, reason)) << std::hex << reason;
      EXPECT_FALSE(has(ofOther, reason)) << std::hex << reason;
    }
    // Each file's last record names where it is.
    EXPECT_EQ(L"u3.txt", ofChanged.back().name);
    EXPECT_TRUE(ofChanged.back().reason & USN_REASON_RENAME_NEW_NAME);
    EXPECT_EQ(L"top.txt", ofOther.back().name);
    EXPECT_TRUE(ofOther.back().reason & USN_REASON_RENAME_NEW_NAME);
  }
}

TEST_F(JournalTest, AnEntryMovedIntoAFolderMadeJustBeforeIsRecordedAsMovedThere) {
  openVolume();
  (void)active();
  // The folder's watch is set when its creation is read, after the move:
  // only the move's first half is queued, and the folder's listing meets the
  // entry.
  struct Case {
    const char* what;
    bool folder;
    bool thenOut;  // then moved out of the drive: deleted
  };
  const Case cases[] = {{"file", false, false}, {"folder", true, false}, {"file moved out after", false, true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = root_ + "/M" + std::to_string(round++);
    std::filesystem::create_directories(top + "/from");
    if (c.folder) {
      std::filesystem::create_directories(top + "/from/moved/deep");
      std::ofstream(top + "/from/moved/deep/x.txt") << "x";
    } else {
      std::ofstream(top + "/from/moved") << "moved";
    }
    ASSERT_TRUE(syncChangeJournal(L'C'));
    const uint64_t id = inode(top + "/from/moved");
    USN start = active().NextUsn;
    pauseChangeJournalReadingForTests(true);
    std::filesystem::create_directories(top + "/made");
    ASSERT_EQ(0, ::rename((top + "/from/moved").c_str(), (top + "/made/moved").c_str()));
    pauseChangeJournalReadingForTests(false);
    ASSERT_TRUE(syncChangeJournal(L'C'));
    if (c.folder) {
      // Still watched at its new place.
      { std::ofstream(top + "/made/moved/deep/later.txt") << "later"; }
      ASSERT_TRUE(syncChangeJournal(L'C'));
    }
    const std::string outside = root_ + "/../outside" + std::to_string(round);
    if (c.thenOut) {
      ASSERT_EQ(0, ::rename((top + "/made/moved").c_str(), outside.c_str()));
      ASSERT_TRUE(syncChangeJournal(L'C'));
    }

    std::vector<Rec> recs;
    ASSERT_EQ(0u, readAll(start, recs));
    const std::vector<Rec> of = ofId(recs, id);
    ASSERT_FALSE(of.empty());
    EXPECT_EQ(L"moved", of.back().name);
    if (c.thenOut) {
      EXPECT_TRUE(of.back().reason & USN_REASON_FILE_DELETE);
      continue;
    }
    EXPECT_FALSE(has(of, USN_REASON_FILE_DELETE));
    EXPECT_EQ(inode(top + "/made"), of.back().parent);
    if (c.folder) {
      std::vector<Rec> later = named(recs, L"later.txt");
      ASSERT_FALSE(later.empty());
      EXPECT_EQ(inode(top + "/made/moved/deep"), later[0].parent);
    }
  }
}

// The same move out of a folder whose listing a walk hands over in the
// reading that takes the move: the entry's id from that listing may be
// ahead of the events, so the move's first half sets it aside, and the
// listing of the new folder, read before, met it there.
TEST_F(JournalTest, AnEntryMovedFromAFolderJustHandedOverIntoANewFolderIsRecordedThere) {
  std::filesystem::create_directories(root_ + "/W/from");
  std::filesystem::create_directories(root_ + "/W/to");
  std::ofstream(root_ + "/W/from/moved") << "moved";
  const uint64_t id = inode(root_ + "/W/from/moved");
  openVolume();
  std::unique_ptr<ChangeJournalWalkFeed> feed(new ChangeJournalWalkFeed(L'C'));
  const USN start = active().NextUsn;
  auto read = [](const std::wstring& path, std::vector<DirectoryEntry>& entries) {
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(L"\\\\?\\" + path));
    ASSERT_TRUE(reader.readBatch(entries, 64 * 1024));
  };
  std::vector<DirectoryEntry> to, from;
  const int fedTo = feed->watchFolder(L"C:\\W\\to", inode(root_ + "/W/to"));
  ASSERT_GE(fedTo, 0);
  read(L"C:\\W\\to", to);
  feed->listed(fedTo, to, true);
  const int fedFrom = feed->watchFolder(L"C:\\W\\from", inode(root_ + "/W/from"));
  ASSERT_GE(fedFrom, 0);
  read(L"C:\\W\\from", from);
  ASSERT_TRUE(syncChangeJournal(L'C'));
  pauseChangeJournalReadingForTests(true);
  std::filesystem::create_directories(root_ + "/W/to/made");
  ASSERT_EQ(0, ::rename((root_ + "/W/from/moved").c_str(), (root_ + "/W/to/made/moved").c_str()));
  feed->listed(fedFrom, from, true);
  pauseChangeJournalReadingForTests(false);
  ASSERT_TRUE(syncChangeJournal(L'C'));
  feed.reset();
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  expectPlacedLast(recs, id, inode(root_ + "/W/to/made"), L"moved");
}

// During a walk, an entry moved out of a folder the walk handed over into
// one it has yet to list: no watch sees where it went, and the walk's
// listing of that folder, later, meets it there. It moved: its last record
// places it there, a folder with what it holds, and a change in it
// afterwards is recorded in it.
class JournalMovedAheadTest : public JournalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JournalMovedAheadTest, AnEntryMovedIntoAFolderTheWalkListsLaterIsRecordedThere) {
  const bool folder = GetParam();
  const std::string top = root_ + "/W";
  std::filesystem::create_directories(top + "/from");
  std::filesystem::create_directories(top + "/later");
  if (folder) {
    std::filesystem::create_directories(top + "/from/moved");
    std::ofstream(top + "/from/moved/in.txt") << "in";
  } else {
    std::ofstream(top + "/from/moved") << "moved";
  }
  const uint64_t id = inode(top + "/from/moved"), later = inode(top + "/later");
  openVolume();
  std::unique_ptr<ChangeJournalWalkFeed> feed(new ChangeJournalWalkFeed(L'C'));
  const USN start = active().NextUsn;
  auto handOver = [&](const std::wstring& path) {
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(L"\\\\?\\" + path));
    const int fed = feed->watchFolder(path, reader.fileId(), reader.descriptor());
    ASSERT_GE(fed, 0);
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(reader.readBatch(entries, 64 * 1024));
    feed->listed(fed, entries, true);
  };
  ASSERT_NO_FATAL_FAILURE(handOver(L"C:\\W\\from"));
  ASSERT_TRUE(syncChangeJournal(L'C'));
  ASSERT_EQ(0, ::rename((top + "/from/moved").c_str(), (top + "/later/moved").c_str()));
  for (int reading = 0; reading < 3; ++reading) ASSERT_TRUE(syncChangeJournal(L'C'));  // the move's first half alone
  ASSERT_NO_FATAL_FAILURE(handOver(L"C:\\W\\later"));
  feed.reset();
  ASSERT_TRUE(syncChangeJournal(L'C'));
  if (folder) std::ofstream(top + "/later/moved/after.txt") << "after";
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  expectPlacedLast(recs, id, later, L"moved");
  if (folder) {
    const std::vector<Rec> after = named(recs, L"after.txt");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(id, after.back().parent);
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, JournalMovedAheadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Folder" : "File"; });

// A folder moved twice before the recorder read either move: renamed, then
// moved into a folder made just before, which the recorder lists when it
// reads its creation, and whose own watch came after the move (no event
// tells where the folder went, the listing met it there). Its watch goes
// where the listing met it, not where the rename left it, and what is
// written into it afterwards is recorded there.
TEST_F(JournalTest, AFolderRenamedThenMovedIntoAFolderMadeJustBeforeIsWatchedWhereTheListingMetIt) {
  openVolume();
  (void)active();
  std::filesystem::create_directories(root_ + "/X/in");
  ASSERT_TRUE(syncChangeJournal(L'C'));
  const uint64_t x = inode(root_ + "/X");
  const USN start = active().NextUsn;
  pauseChangeJournalReadingForTests(true);
  std::filesystem::create_directories(root_ + "/Y/s");
  ASSERT_EQ(0, ::rename((root_ + "/X").c_str(), (root_ + "/X2").c_str()));
  ASSERT_EQ(0, ::rename((root_ + "/X2").c_str(), (root_ + "/Y/s/X").c_str()));
  pauseChangeJournalReadingForTests(false);
  ASSERT_TRUE(syncChangeJournal(L'C'));
  { std::ofstream(root_ + "/Y/s/X/in/later.txt") << "later"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  expectPlacedLast(recs, x, inode(root_ + "/Y/s"), L"X");
  const uint64_t id = inode(root_ + "/Y/s/X/in/later.txt");
  const std::vector<Rec> of = ofId(recs, id);
  ASSERT_FALSE(of.empty());
  EXPECT_EQ(inode(root_ + "/Y/s/X/in"), of.back().parent);
  std::wstring onVolume;
  ASSERT_TRUE(pathOfFileId(L'C', id, onVolume));
  EXPECT_EQ(L"\\Y\\s\\X\\in\\later.txt", onVolume);
}

// A walk opened a folder to list it, then the folder above it was renamed
// before the walk placed its watch: the path the walk hands over names where
// the folder was. The recorder read the rename before the watch came, or
// only after: either way the watch is where the folder is, and what is
// written into it is recorded there.
class JournalOpenedBeforeARenameTest : public JournalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JournalOpenedBeforeARenameTest, AFolderWhoseParentWasRenamedIsWatchedWhereItIs) {
  const bool readFirst = GetParam();
  const std::string top = root_ + "/W";
  std::filesystem::create_directories(top + "/S/n");
  openVolume();
  std::unique_ptr<ChangeJournalWalkFeed> feed(new ChangeJournalWalkFeed(L'C'));
  const USN start = active().NextUsn;
  const auto handOver = [&](const std::wstring& path, DirectoryReader& reader) { handOverListing(*feed, path, reader); };
  for (const wchar_t* path : {L"C:\\W", L"C:\\W\\S"}) {
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(std::wstring(L"\\\\?\\") + path));
    ASSERT_NO_FATAL_FAILURE(handOver(path, reader));
  }
  DirectoryReader reader;
  ASSERT_TRUE(reader.open(L"\\\\?\\C:\\W\\S\\n"));
  ASSERT_TRUE(syncChangeJournal(L'C'));
  if (!readFirst) pauseChangeJournalReadingForTests(true);
  ASSERT_EQ(0, ::rename((top + "/S").c_str(), (top + "/R").c_str()));
  if (readFirst) {
    ASSERT_TRUE(syncChangeJournal(L'C'));
  }
  ASSERT_NO_FATAL_FAILURE(handOver(L"C:\\W\\S\\n", reader));
  pauseChangeJournalReadingForTests(false);
  feed.reset();
  ASSERT_TRUE(syncChangeJournal(L'C'));
  { std::ofstream(top + "/R/n/later.txt") << "later"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  const uint64_t id = inode(top + "/R/n/later.txt");
  const std::vector<Rec> of = ofId(recs, id);
  ASSERT_FALSE(of.empty());
  EXPECT_EQ(inode(top + "/R/n"), of.back().parent);
  std::wstring onVolume;
  ASSERT_TRUE(pathOfFileId(L'C', id, onVolume));
  EXPECT_EQ(L"\\W\\R\\n\\later.txt", onVolume);
}

INSTANTIATE_TEST_SUITE_P(Renames, JournalOpenedBeforeARenameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ReadBeforeTheWatch" : "ReadAfterTheWatch";
                         });

// A walk handed over a folder and its sub-folder S2, and opened the other
// sub-folder S1; before it placed S1's watch, the two swapped their names
// through a third one, and the recorder read the swap only after the watch
// came. Each keeps its own watch at the name it has now.
TEST_F(JournalTest, AFolderSwappedAfterTheWalkOpenedItAndRecordedAfterItsWatchKeepsItsOwnPlace) {
  const std::string top = root_ + "/W";
  std::filesystem::create_directories(top + "/S1");
  std::filesystem::create_directories(top + "/S2");
  const uint64_t s1 = inode(top + "/S1"), s2 = inode(top + "/S2");
  openVolume();
  std::unique_ptr<ChangeJournalWalkFeed> feed(new ChangeJournalWalkFeed(L'C'));
  const USN start = active().NextUsn;
  const auto handOver = [&](const std::wstring& path, DirectoryReader& reader) { handOverListing(*feed, path, reader); };
  for (const wchar_t* path : {L"C:\\W", L"C:\\W\\S2"}) {
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(std::wstring(L"\\\\?\\") + path));
    ASSERT_NO_FATAL_FAILURE(handOver(path, reader));
  }
  DirectoryReader reader;
  ASSERT_TRUE(reader.open(L"\\\\?\\C:\\W\\S1"));
  ASSERT_TRUE(syncChangeJournal(L'C'));
  pauseChangeJournalReadingForTests(true);
  swapThroughTmp(top, "S1", "S2");
  ASSERT_NO_FATAL_FAILURE(handOver(L"C:\\W\\S1", reader));
  pauseChangeJournalReadingForTests(false);
  feed.reset();
  ASSERT_TRUE(syncChangeJournal(L'C'));
  { std::ofstream(top + "/S1/later.txt") << "later"; }
  { std::ofstream(top + "/S2/later.txt") << "later"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  for (const auto& folder : {std::make_pair("S1", s2), std::make_pair("S2", s1)}) {
    SCOPED_TRACE(folder.first);
    const std::string path = top + "/" + folder.first + "/later.txt";
    const uint64_t id = inode(path);
    const std::vector<Rec> of = ofId(recs, id);
    ASSERT_FALSE(of.empty());
    EXPECT_EQ(folder.second, of.back().parent);
    std::wstring onVolume;
    ASSERT_TRUE(pathOfFileId(L'C', id, onVolume));
    EXPECT_EQ(L"\\W\\" + std::wstring(folder.first, folder.first + 2) + L"\\later.txt", onVolume);
  }
}

// A walk opened a folder to list it, then the folder swapped its name with
// another's through a third name before the watch was placed: the watch is
// the opened folder's, so its later changes are recorded in it, and the
// other folder's in that one.
TEST_F(JournalTest, AFolderSwappedAwayAfterTheWalkOpenedItIsWatchedAsItself) {
  std::filesystem::create_directories(root_ + "/A");
  std::filesystem::create_directories(root_ + "/B");
  { std::ofstream(root_ + "/A/a.txt") << "a"; }
  const uint64_t a = inode(root_ + "/A"), b = inode(root_ + "/B");
  openVolume();
  std::unique_ptr<ChangeJournalWalkFeed> feed(new ChangeJournalWalkFeed(L'C'));
  const USN start = active().NextUsn;
  DirectoryReader reader;
  ASSERT_TRUE(reader.open(L"\\\\?\\C:\\A"));
  ASSERT_EQ(a, reader.fileId());
  ASSERT_TRUE(syncChangeJournal(L'C'));
  pauseChangeJournalReadingForTests(true);
  for (const auto& step : {std::make_pair("A", "T"), std::make_pair("B", "A"), std::make_pair("T", "B")})
    ASSERT_EQ(0, ::rename((root_ + "/" + step.first).c_str(), (root_ + "/" + step.second).c_str()));
  const int fed = feed->watchFolder(L"C:\\A", a, reader.descriptor());
  ASSERT_GE(fed, 0);
  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(reader.readBatch(entries, 64 * 1024));
  feed->listed(fed, entries, true);
  pauseChangeJournalReadingForTests(false);
  feed.reset();
  ASSERT_TRUE(syncChangeJournal(L'C'));
  { std::ofstream(root_ + "/B/inA.txt") << "into the opened folder"; }
  { std::ofstream(root_ + "/A/inB.txt") << "into the other one"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  const std::vector<Rec> inA = named(recs, L"inA.txt"), inB = named(recs, L"inB.txt");
  ASSERT_FALSE(inA.empty());
  ASSERT_FALSE(inB.empty());
  EXPECT_EQ(a, inA.back().parent);
  EXPECT_EQ(b, inB.back().parent);
}

// A folder made with two folders in it: the recorder lists it and then
// watches and lists each of them by the name the listing gave. The two
// swapped their names through a third one as it went, so the second is no
// longer at its name. Each file is recorded in its own folder, and so are
// the folders' later changes.
TEST_F(JournalTest, FoldersSwappedWhileTheRecorderListsThemByNameAreRecordedAsThemselves) {
  openVolume();
  (void)active();
  const USN start = active().NextUsn;
  const std::string made = root_ + "/N";
  bool swapped = false;
  setChangeJournalWatchCallForTests([&](int fd, const char* native, uint32_t mask) {
    const int wd = ::inotify_add_watch(fd, native, mask);
    if (!swapped && std::string(native) == made + "/P") {
      swapped = true;
      for (const auto& step : {std::make_pair("P", "T"), std::make_pair("Q", "P"), std::make_pair("T", "Q")})
        ::rename((made + "/" + step.first).c_str(), (made + "/" + step.second).c_str());
    }
    return wd;
  });
  pauseChangeJournalReadingForTests(true);
  std::filesystem::create_directories(made + "/P");
  std::filesystem::create_directories(made + "/Q");
  { std::ofstream(made + "/P/p.txt") << "p"; }
  { std::ofstream(made + "/Q/q.txt") << "q"; }
  const uint64_t p = inode(made + "/P"), q = inode(made + "/Q");
  pauseChangeJournalReadingForTests(false);
  ASSERT_TRUE(syncChangeJournal(L'C'));
  setChangeJournalWatchCallForTests(nullptr);
  ASSERT_TRUE(swapped);
  { std::ofstream(made + "/Q/laterP.txt") << "p"; }
  { std::ofstream(made + "/P/laterQ.txt") << "q"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  for (const auto& file : {std::make_pair(L"p.txt", p), std::make_pair(L"q.txt", q), std::make_pair(L"laterP.txt", p),
                           std::make_pair(L"laterQ.txt", q)}) {
    const std::wstring name = file.first;
    const std::vector<Rec> of = named(recs, name);
    ASSERT_FALSE(of.empty()) << std::string(name.begin(), name.end());
    EXPECT_EQ(file.second, of.back().parent) << std::string(name.begin(), name.end());
  }
}

// A folder is listed after its watch is placed: a change between the two is
// in the listing and comes as an event too, handled after the listing was
// taken in. Two folders in it, each with a folder of its own, swapped their
// names through a third one in that window: the swap's events must take
// neither folder, nor what is below it, to the other one's name. Each folder's
// last record places it where it is, and what is written into either
// afterwards is recorded in it, at its path. The folder is listed by the
// recorder itself (made while the recorder read nothing, then met by name)
// or handed over by a walk, which then hands over the two folders as its
// listing named them.
class JournalListedAfterASwapTest : public JournalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JournalListedAfterASwapTest, FoldersSwappedBetweenTheWatchAndTheListingKeepTheirPlaces) {
  const bool walk = GetParam();
  const std::string top = root_ + "/N";
  const auto makeTree = [&] {
    for (const char* name : {"P", "Q"}) {
      std::filesystem::create_directories(top + "/" + name + "/Deep");
      std::ofstream(top + "/" + name + "/" + name + ".txt") << name;
    }
  };
  const auto swap = [&] {
    for (const auto& step : {std::make_pair("P", "T"), std::make_pair("Q", "P"), std::make_pair("T", "Q")})
      ::rename((top + "/" + step.first).c_str(), (top + "/" + step.second).c_str());
  };
  openVolume();
  std::unique_ptr<ChangeJournalWalkFeed> feed(walk ? new ChangeJournalWalkFeed(L'C') : nullptr);
  if (walk) makeTree();
  const USN start = active().NextUsn;
  if (walk) {
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(L"\\\\?\\C:\\N"));
    const int fed = feed->watchFolder(L"C:\\N", reader.fileId(), reader.descriptor());
    ASSERT_GE(fed, 0);
    ASSERT_TRUE(syncChangeJournal(L'C'));
    // The swap's events are read only once the walk handed over both
    // folders: their watches are in place when the events are handled.
    pauseChangeJournalReadingForTests(true);
    swap();
    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(reader.readBatch(entries, 64 * 1024));
    feed->listed(fed, entries, true);
    for (const DirectoryEntry& entry : entries) {
      if (!(entry.attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      DirectoryReader sub;
      ASSERT_TRUE(sub.open(L"\\\\?\\C:\\N\\" + entry.name));
      ASSERT_EQ(entry.fileId, sub.fileId());
      const int subFed = feed->watchFolder(L"C:\\N\\" + entry.name, entry.fileId, sub.descriptor());
      ASSERT_GE(subFed, 0);
      std::vector<DirectoryEntry> inner;
      ASSERT_TRUE(sub.readBatch(inner, 64 * 1024));
      feed->listed(subFed, inner, true);
    }
    pauseChangeJournalReadingForTests(false);
    ASSERT_TRUE(syncChangeJournal(L'C'));
    feed.reset();
  } else {
    bool swapped = false;
    setChangeJournalWatchCallForTests([&](int fd, const char* native, uint32_t mask) {
      const int wd = ::inotify_add_watch(fd, native, mask);
      if (!swapped && native == top) {
        swapped = true;
        swap();
      }
      return wd;
    });
    pauseChangeJournalReadingForTests(true);
    makeTree();
    pauseChangeJournalReadingForTests(false);
    ASSERT_TRUE(syncChangeJournal(L'C'));
    setChangeJournalWatchCallForTests(nullptr);
    ASSERT_TRUE(swapped);
  }
  ASSERT_TRUE(syncChangeJournal(L'C'));
  const uint64_t n = inode(top);
  std::vector<std::pair<std::string, uint64_t>> later;
  for (const char* name : {"P", "Q"}) {
    for (const std::string& folder : {std::string(name), std::string(name) + "/Deep"}) {
      const std::string file = "N/" + folder + "/later.txt";
      std::ofstream(root_ + "/" + file) << "later";
      later.emplace_back(file, inode(root_ + "/N/" + folder));
    }
  }
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  for (const char* name : {"P", "Q"}) {
    SCOPED_TRACE(name);
    expectPlacedLast(recs, inode(top + "/" + name), n, std::wstring(name, name + 1));
  }
  for (const auto& file : later) {
    SCOPED_TRACE(file.first);
    const uint64_t id = inode(root_ + "/" + file.first);
    const std::vector<Rec> of = ofId(recs, id);
    ASSERT_FALSE(of.empty());
    EXPECT_EQ(file.second, of.back().parent);
    std::wstring onVolume;
    ASSERT_TRUE(pathOfFileId(L'C', id, onVolume));
    std::wstring expected = L"\\" + std::wstring(file.first.begin(), file.first.end());
    std::replace(expected.begin(), expected.end(), L'/', L'\\');
    EXPECT_EQ(expected, onVolume);
  }
}

INSTANTIATE_TEST_SUITE_P(Listers, JournalListedAfterASwapTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Recorder"; });

TEST_F(JournalTest, ARenameReadAfterItsFolderWasSwappedKeepsTheKindOfTheEntry) {
  openVolume();
  (void)active();
  // A file renamed to a name that the other folder holds as a folder, then
  // the two folders swapped through a third name, all before the recorder
  // reads the events: when the rename is read, its folder's path names the
  // other folder, where the new name is a folder.
  std::filesystem::create_directories(root_ + "/P");
  std::filesystem::create_directories(root_ + "/Q/b");
  { std::ofstream(root_ + "/P/a") << "a file"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));
  const uint64_t file = inode(root_ + "/P/a");
  std::vector<Rec> recs;
  ASSERT_NO_FATAL_FAILURE(changeThenSwapUnread(
      [&] { ASSERT_EQ(0, ::rename((root_ + "/P/a").c_str(), (root_ + "/P/b").c_str())); }, recs));
  const std::vector<Rec> of = ofId(recs, file);
  ASSERT_FALSE(of.empty());
  for (const Rec& r : of) EXPECT_EQ(0u, r.attributes & FILE_ATTRIBUTE_DIRECTORY) << std::hex << r.reason;
  EXPECT_EQ(L"b", of.back().name);
  EXPECT_EQ(inode(root_ + "/Q"), of.back().parent);
}

TEST_F(JournalTest, ACreationReadAfterItsFolderWasSwappedIsOfTheNewEntry) {
  openVolume();
  (void)active();
  // A file made in P where the other folder Q holds one of the same name,
  // then P and Q swapped through a third name, before the recorder reads
  // the events: the creation's path names the other folder's file by then.
  std::filesystem::create_directories(root_ + "/P");
  std::filesystem::create_directories(root_ + "/Q");
  { std::ofstream(root_ + "/Q/x") << "the other"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));
  const uint64_t other = inode(root_ + "/Q/x");
  std::vector<Rec> recs;
  ASSERT_NO_FATAL_FAILURE(changeThenSwapUnread([&] { std::ofstream(root_ + "/P/x") << "new"; }, recs));
  const uint64_t made = inode(root_ + "/Q/x");
  const std::vector<Rec> ofMade = ofId(recs, made);
  const std::vector<Rec> ofOther = ofId(recs, other);
  ASSERT_FALSE(ofMade.empty());
  EXPECT_TRUE(has(ofMade, USN_REASON_FILE_CREATE));
  EXPECT_EQ(inode(root_ + "/Q"), ofMade.back().parent);
  EXPECT_FALSE(has(ofOther, USN_REASON_FILE_CREATE));
}

TEST_F(JournalTest, ChangesFollowedByARenameOfAFolderAboveThemAreStillRecorded) {
  openVolume();
  (void)active();
  // The writes and creations are queued while their folder still has its
  // old path; the recorder reads them after the folder above was renamed.
  for (int round = 0; round < 20; ++round) {
    const std::string top = root_ + "/T" + std::to_string(round);
    std::filesystem::create_directories(top + "/Sub");
    { std::ofstream(top + "/Sub/old.txt") << "old"; }
    ASSERT_TRUE(syncChangeJournal(L'C'));
    USN start = active().NextUsn;
    { std::ofstream(top + "/Sub/old.txt") << "rewritten"; }
    { std::ofstream(top + "/Sub/new.txt") << "new"; }
    std::filesystem::create_directories(top + "/Sub/NewFolder");
    ASSERT_EQ(0, ::rename(top.c_str(), (top + "x").c_str()));
    ASSERT_TRUE(syncChangeJournal(L'C'));
    std::vector<Rec> recs;
    ASSERT_EQ(0u, readAll(start, recs));
    // Compared by inode number: the sequence part of an id read while its
    // path is renamed away may differ (a separate matter).
    const uint64_t sub = inodeOfFileId(inode(top + "x/Sub"));
    std::vector<Rec> old = named(recs, L"old.txt");
    ASSERT_FALSE(old.empty()) << round;
    EXPECT_EQ(inodeOfFileId(inode(top + "x/Sub/old.txt")), inodeOfFileId(old.back().id));
    EXPECT_EQ(sub, inodeOfFileId(old.back().parent));
    EXPECT_TRUE(old.back().reason & USN_REASON_DATA_OVERWRITE);
    for (const wchar_t* name : {L"new.txt", L"NewFolder"}) {
      std::vector<Rec> made = named(recs, name);
      ASSERT_FALSE(made.empty()) << round << " " << std::string(name, name + wcslen(name));
      EXPECT_EQ(sub, inodeOfFileId(made[0].parent));
      EXPECT_TRUE(made[0].reason & USN_REASON_FILE_CREATE);
    }
  }
}

// A folder made with a file in it, whose folder above is renamed while the
// recorder watches it (before the watch, or between the watch and the
// listing): its path is stale for a moment, not gone. The file it already
// held is reported, and so is a change in it afterwards.
TEST_F(JournalTest, AFolderMadeJustBeforeARenameAboveItIsStillWatchedAndListed) {
  for (const bool afterWatch : {false, true}) {
    SCOPED_TRACE(afterWatch ? "renamed after the watch" : "renamed before the watch");
    const std::string top = root_ + (afterWatch ? "/A" : "/B");
    std::filesystem::create_directories(top + "/Sub");
    bool renamed = false;
    setChangeJournalWatchCallForTests([&](int fd, const char* native, uint32_t mask) {
      const std::string path(native);
      const bool target = !renamed && path.size() > 10 && path.compare(path.size() - 10, 10, "/NewFolder") == 0;
      if (target && !afterWatch) {
        renamed = true;
        ::rename(top.c_str(), (top + "x").c_str());
      }
      const int wd = ::inotify_add_watch(fd, native, mask);
      if (target && afterWatch) {
        renamed = true;
        ::rename(top.c_str(), (top + "x").c_str());
      }
      return wd;
    });
    struct Reset {
      ~Reset() { setChangeJournalWatchCallForTests(nullptr); }
    } reset;
    openVolume();
    (void)active();
    ASSERT_TRUE(syncChangeJournal(L'C'));
    const USN start = active().NextUsn;
    pauseChangeJournalReadingForTests(true);
    std::filesystem::create_directories(top + "/Sub/NewFolder");
    { std::ofstream(top + "/Sub/NewFolder/inside.txt") << "inside"; }
    pauseChangeJournalReadingForTests(false);
    ASSERT_TRUE(syncChangeJournal(L'C'));
    ASSERT_TRUE(renamed);
    { std::ofstream(top + "x/Sub/NewFolder/later.txt") << "later"; }
    ASSERT_TRUE(syncChangeJournal(L'C'));
    std::vector<Rec> recs;
    ASSERT_EQ(0u, readAll(start, recs));
    const uint64_t folder = inodeOfFileId(inode(top + "x/Sub/NewFolder"));
    for (const wchar_t* name : {L"inside.txt", L"later.txt"}) {
      std::vector<Rec> made = named(recs, name);
      ASSERT_FALSE(made.empty()) << std::string(name, name + wcslen(name));
      EXPECT_EQ(folder, inodeOfFileId(made[0].parent));
      EXPECT_TRUE(made[0].reason & USN_REASON_FILE_CREATE);
    }
  }
}

TEST_F(JournalTest, AFolderTreeMovedInFromOutsideIsRecordedAsCreated) {
  openVolume();
  USN start = active().NextUsn;
  vendrel::test::TempDir outside;
  std::filesystem::create_directories(outside.path() + "/tree/deep");
  std::ofstream(outside.path() + "/tree/deep/x.txt") << "x";
  std::filesystem::rename(outside.path() + "/tree", root_ + "/tree");
  { std::ofstream(root_ + "/tree/deep/later.txt") << "z"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));
  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  // Rename across file systems may copy; either way the tree shows up.
  EXPECT_FALSE(named(recs, L"tree").empty());
  EXPECT_FALSE(named(recs, L"later.txt").empty());
  EXPECT_EQ(inode(root_ + "/tree/deep"), named(recs, L"later.txt")[0].parent);
}

// A walk that runs while the journal is created hands its listings to the
// recorder: a change between a folder's watch and its listing is seen, and
// the events read before the listing came are applied after it. A listing
// that no event met before the walk ended (D's) still tells the entries of
// later events and the sub-folders the walk left unlisted.
TEST_F(JournalTest, AWalksListingsFeedTheRecorderAndNoChangeAroundThemIsLost) {
  for (const char* folder : {"/A/Sub", "/B", "/C", "/D/Deep", "/Other"})
    std::filesystem::create_directories(root_ + folder);
  for (const char* file : {"/A/a1.txt", "/A/a2.txt", "/A/Sub/s.txt", "/C/c.txt", "/D/d.txt", "/Other/o.txt"})
    std::ofstream(root_ + file) << "x";
  const uint64_t a = inode(root_ + "/A"), b = inode(root_ + "/B"), c = inode(root_ + "/C");
  const uint64_t a1 = inode(root_ + "/A/a1.txt"), a2 = inode(root_ + "/A/a2.txt"), c1 = inode(root_ + "/C/c.txt");
  const uint64_t d = inode(root_ + "/D"), d1 = inode(root_ + "/D/d.txt");
  std::map<std::string, int> watches;  // by path below the drive
  std::mutex watchesLock;
  setChangeJournalWatchCallForTests([&](int fd, const char* native, uint32_t mask) {
    const std::string path = std::string(native).substr(root_.size());
    {
      std::lock_guard<std::mutex> guard(watchesLock);
      ++watches[path];
    }
    return ::inotify_add_watch(fd, native, mask);
  });
  struct Reset {
    ~Reset() { setChangeJournalWatchCallForTests(nullptr); }
  } reset;

  openVolume();
  std::unique_ptr<ChangeJournalWalkFeed> feed(new ChangeJournalWalkFeed(L'C'));
  const USN start = active().NextUsn;
  // Each folder as the walk lists it: watched, then read, then handed over.
  auto list = [&](const std::wstring& path, int folder, std::vector<DirectoryEntry>& entries) {
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(L"\\\\?\\" + path));
    ASSERT_TRUE(reader.readBatch(entries, 64 * 1024));
    feed->listed(folder, entries, false);
    feed->reading(folder);
    std::vector<DirectoryEntry> rest;
    EXPECT_FALSE(reader.readBatch(rest, 64 * 1024));
    feed->listed(folder, rest, true);
  };
  std::vector<DirectoryEntry> entries;
  const int fedB = feed->watchFolder(L"C:\\B", b);
  ASSERT_GE(fedB, 0);
  list(L"C:\\B", fedB, entries);

  const int fedD = feed->watchFolder(L"C:\\D", d);
  ASSERT_GE(fedD, 0);
  list(L"C:\\D", fedD, entries);

  const int fedA = feed->watchFolder(L"C:\\A", a);
  ASSERT_GE(fedA, 0);
  std::ofstream(root_ + "/A/new.txt") << "between the watch and the listing";
  DirectoryReader reader;
  ASSERT_TRUE(reader.open(L"\\\\?\\C:\\A"));
  ASSERT_TRUE(reader.readBatch(entries, 64 * 1024));
  // Changes to entries the read gave, read by the recorder before the read
  // is handed over.
  ASSERT_EQ(0, ::unlink((root_ + "/A/a1.txt").c_str()));
  ASSERT_EQ(0, ::rename((root_ + "/A/a2.txt").c_str(), (root_ + "/B/a2.txt").c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feed->listed(fedA, entries, true);

  // C is watched, its listing never comes (a walk broken off).
  ASSERT_GE(feed->watchFolder(L"C:\\C", c), 0);

  // The end of the walk: the recorder lists what the walk did not.
  feed.reset();
  ASSERT_TRUE(syncChangeJournal(L'C'));
  ASSERT_EQ(0, ::unlink((root_ + "/C/c.txt").c_str()));
  ASSERT_EQ(0, ::unlink((root_ + "/D/d.txt").c_str()));
  std::ofstream(root_ + "/A/Sub/later.txt") << "y";
  std::ofstream(root_ + "/D/Deep/later.txt") << "y";
  std::ofstream(root_ + "/Other/later.txt") << "y";
  ASSERT_TRUE(syncChangeJournal(L'C'));

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  std::vector<Rec> created = named(recs, L"new.txt");
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(USN_REASON_FILE_CREATE, created[0].reason);
  EXPECT_EQ(a, created[0].parent);
  std::vector<Rec> deleted = named(recs, L"a1.txt");
  ASSERT_EQ(1u, deleted.size());
  EXPECT_EQ(USN_REASON_FILE_DELETE, deleted[0].reason);
  EXPECT_EQ(a1, deleted[0].id);
  std::vector<Rec> moved = named(recs, L"a2.txt");
  ASSERT_EQ(2u, moved.size());
  EXPECT_EQ(USN_REASON_RENAME_OLD_NAME, moved[0].reason);
  EXPECT_EQ(a, moved[0].parent);
  EXPECT_EQ(USN_REASON_RENAME_NEW_NAME, moved[1].reason);
  EXPECT_EQ(b, moved[1].parent);
  EXPECT_EQ(a2, moved[1].id);
  std::vector<Rec> gone = named(recs, L"c.txt");
  ASSERT_EQ(1u, gone.size());
  EXPECT_EQ(USN_REASON_FILE_DELETE, gone[0].reason);
  EXPECT_EQ(c1, gone[0].id);
  std::vector<Rec> goneFromD = named(recs, L"d.txt");
  ASSERT_EQ(1u, goneFromD.size());
  EXPECT_EQ(USN_REASON_FILE_DELETE, goneFromD[0].reason);
  EXPECT_EQ(d1, goneFromD[0].id);
  EXPECT_EQ(d, goneFromD[0].parent);
  std::vector<uint64_t> parents;
  for (const Rec& r : named(recs, L"later.txt"))
    if (r.reason == USN_REASON_FILE_CREATE) parents.push_back(r.parent);
  std::sort(parents.begin(), parents.end());
  std::vector<uint64_t> expected{inode(root_ + "/A/Sub"), inode(root_ + "/D/Deep"), inode(root_ + "/Other")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, parents);

  // The folders the walk listed were watched once, by the walk: the
  // recorder did not list them again.
  std::lock_guard<std::mutex> guard(watchesLock);
  EXPECT_EQ(1, watches["/A"]);
  EXPECT_EQ(1, watches["/B"]);
  EXPECT_EQ(1, watches["/A/Sub"]);
  EXPECT_EQ(1, watches["/D/Deep"]);
  EXPECT_EQ(1, watches["/Other"]);
}

TEST_F(JournalTest, AWatchRefusedToAWalksFeedIsReportedAndAWalkWithoutRecorderFeedsNothing) {
  std::filesystem::create_directories(root_ + "/Refused");
  setChangeJournalWatchCallForTests([](int fd, const char* native, uint32_t mask) {
    if (std::string(native).find("/Refused") != std::string::npos) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, native, mask);
  });
  struct Reset {
    ~Reset() { setChangeJournalWatchCallForTests(nullptr); }
  } reset;
  openVolume();
  {
    ChangeJournalWalkFeed feed(L'C');
    active();
    EXPECT_EQ(-1, feed.watchFolder(L"C:\\Refused", inode(root_ + "/Refused")));
    auto unwatched = takeUnwatchedFolders(L'C');
    ASSERT_EQ(1u, unwatched.size());
    EXPECT_EQ(L"C:\\Refused", unwatched[0].first);
    EXPECT_EQ(ENOSPC, unwatched[0].second);
  }
  // The recorder runs already: a later walk's feed takes nothing.
  ChangeJournalWalkFeed later(L'C');
  EXPECT_EQ(-1, later.watchFolder(L"C:\\Refused", inode(root_ + "/Refused")));
}

TEST_F(JournalTest, ARecorderThatWasAwayMovesTheLowestValidUsnPastEveryEarlierRecord) {
  openVolume();
  USN_JOURNAL_DATA_V1 before = active();
  std::ofstream(root_ + "/one.txt") << "1";
  ASSERT_TRUE(syncChangeJournal(L'C'));
  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(before.NextUsn, recs));
  ASSERT_FALSE(recs.empty());

  stopChangeJournalRecorder(L'C');  // the service went down
  { std::ofstream(root_ + "/unseen.txt") << "2"; }
  ASSERT_TRUE(volume_.open(L"\\\\.\\C:"));  // the next start resumes the recorder
  EXPECT_EQ("inotify", changeJournalRecorderKind(L'C'));

  USN_JOURNAL_DATA_V1 after{};
  ASSERT_TRUE(query(after));
  EXPECT_EQ(before.UsnJournalID, after.UsnJournalID);
  EXPECT_GE(after.LowestValidUsn, before.NextUsn + 1);
  EXPECT_GE(after.NextUsn, after.LowestValidUsn);
  recs.clear();
  EXPECT_EQ(ERROR_JOURNAL_ENTRY_DELETED, readAll(before.NextUsn, recs));

  // Recording goes on from the new position.
  { std::ofstream(root_ + "/two.txt") << "3"; }
  ASSERT_TRUE(syncChangeJournal(L'C'));
  recs.clear();
  ASSERT_EQ(0u, readAll(after.NextUsn, recs));
  EXPECT_FALSE(named(recs, L"two.txt").empty());
  EXPECT_TRUE(named(recs, L"unseen.txt").empty());
}

TEST_F(JournalTest, TheMaximumSizeDropsTheOldestRecords) {
  openVolume();
  ASSERT_TRUE(create(4096));
  USN_JOURNAL_DATA_V1 data{};
  ASSERT_TRUE(query(data));
  holdChangeJournalRecorder(L'C');  // only scripted records below
  ASSERT_TRUE(query(data));
  ScriptedUsnRecord record;
  record.reason = USN_REASON_FILE_CREATE;
  record.name = L"some-file-name.txt";
  std::vector<USN> usns;
  for (int i = 0; i < 100; ++i) {
    record.fileId = 1000 + i;
    usns.push_back(appendScriptedUsnRecord(L'C', record));
    ASSERT_GE(usns.back(), 0);
    if (i > 0) {
      EXPECT_GT(usns[i], usns[i - 1]);
    }
  }
  USN_JOURNAL_DATA_V1 now{};
  ASSERT_TRUE(query(now));
  EXPECT_GT(now.LowestValidUsn, usns.front());
  EXPECT_LE(static_cast<uint64_t>(now.NextUsn - now.LowestValidUsn), 4096u);
  std::vector<Rec> recs;
  EXPECT_EQ(ERROR_JOURNAL_ENTRY_DELETED, readAll(usns.front(), recs));
  recs.clear();
  ASSERT_EQ(0u, readAll(now.LowestValidUsn, recs, 2, 256));
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(1099u, recs.back().id);
  EXPECT_EQ(usns.back(), recs.back().usn);
}

TEST_F(JournalTest, DeletingAndCreatingAgainGivesANewJournalWhoseUsnsStillGrow) {
  openVolume();
  USN_JOURNAL_DATA_V1 first = active();
  ScriptedUsnRecord record;
  record.reason = USN_REASON_FILE_CREATE;
  record.name = L"x";
  ASSERT_GE(appendScriptedUsnRecord(L'C', record), 0);
  ASSERT_TRUE(query(first));

  DELETE_USN_JOURNAL_DATA wrong{first.UsnJournalID + 1, USN_DELETE_FLAG_DELETE};
  DWORD got = 0;
  EXPECT_FALSE(volume_.deviceIoControl(FSCTL_DELETE_USN_JOURNAL, &wrong, sizeof(wrong), nullptr, 0, &got));
  DELETE_USN_JOURNAL_DATA del{first.UsnJournalID, USN_DELETE_FLAG_DELETE};
  ASSERT_TRUE(volume_.deviceIoControl(FSCTL_DELETE_USN_JOURNAL, &del, sizeof(del), nullptr, 0, &got));
  USN_JOURNAL_DATA_V1 data{};
  EXPECT_FALSE(query(data));
  EXPECT_EQ(ERROR_JOURNAL_NOT_ACTIVE, GetLastError());
  EXPECT_EQ("", changeJournalRecorderKind(L'C'));

  ASSERT_TRUE(create(8ULL << 20));
  ASSERT_TRUE(query(data));
  EXPECT_NE(first.UsnJournalID, data.UsnJournalID);
  EXPECT_GE(data.NextUsn, first.NextUsn);
  EXPECT_EQ(8ULL << 20, data.MaximumSize);
  // Creating an active journal only changes its sizes.
  ASSERT_TRUE(create(16ULL << 20));
  USN_JOURNAL_DATA_V1 resized{};
  ASSERT_TRUE(query(resized));
  EXPECT_EQ(data.UsnJournalID, resized.UsnJournalID);
  EXPECT_EQ(16ULL << 20, resized.MaximumSize);
}

TEST_F(JournalTest, ScriptedRecordsComeInTheVersionAskedForOrTheirOwn) {
  openVolume();
  active();
  holdChangeJournalRecorder(L'C');  // only scripted records below
  USN start = active().NextUsn;
  ScriptedUsnRecord record;
  record.fileId = 0x1122334455667788ULL;
  record.fileIdHigh = 0x99;
  record.parentId = 42;
  record.reason = USN_REASON_FILE_CREATE;
  record.sourceInfo = USN_SOURCE_AUXILIARY_DATA;
  record.attributes = FILE_ATTRIBUTE_DIRECTORY;
  record.name = L"d\u00e9j\u00e0 \U0001F600";
  ASSERT_GE(appendScriptedUsnRecord(L'C', record), 0);
  record.majorVersion = 3;
  record.name = L"v3";
  ASSERT_GE(appendScriptedUsnRecord(L'C', record), 0);
  record.majorVersion = 4;
  record.name = L"v4";
  ASSERT_GE(appendScriptedUsnRecord(L'C', record), 0);

  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(2, recs[0].version);
  EXPECT_EQ(record.fileId, recs[0].id);
  EXPECT_EQ(42u, recs[0].parent);
  EXPECT_EQ(USN_SOURCE_AUXILIARY_DATA, recs[0].source);
  // The emoji takes two UTF-16 units; each unit comes back as one character here.
  EXPECT_EQ(7u, recs[0].name.size());
  EXPECT_EQ(3, recs[1].version);
  EXPECT_EQ(0x99u, recs[1].idHigh);
  EXPECT_EQ(record.fileId, recs[1].id);
  EXPECT_EQ(4, recs[2].version);

  recs.clear();
  ASSERT_EQ(0u, readAll(start, recs, 3));
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(3, recs[0].version);
}

TEST_F(JournalTest, ScriptedErrorsFailTheNextCallsOfTheirCode) {
  openVolume();
  active();
  scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, 2);
  USN_JOURNAL_DATA_V1 data{};
  EXPECT_FALSE(query(data));
  EXPECT_EQ(ERROR_JOURNAL_DELETE_IN_PROGRESS, GetLastError());
  EXPECT_FALSE(query(data));
  EXPECT_TRUE(query(data));

  // The deletion those errors stand for ends with the last of them: a watch
  // hears of the end, or is told at once when none is in progress.
  DWORD got = 0;
  int ended = 0;
  {
    JournalDeletionWatch idle(L'C', [&] { ++ended; });
    EXPECT_EQ(1, ended);
  }
  scriptJournalError(L'C', FSCTL_CREATE_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, 1);
  scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, -1);
  {
    JournalDeletionWatch watch(L'c', [&] { ++ended; });
    EXPECT_FALSE(query(data));
    EXPECT_FALSE(query(data));
    scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, 0);
    EXPECT_EQ(1, ended);  // the creation still fails
    CREATE_USN_JOURNAL_DATA create{1 << 20, 1 << 16};
    EXPECT_FALSE(volume_.deviceIoControl(FSCTL_CREATE_USN_JOURNAL, &create, sizeof(create), nullptr, 0, &got));
    EXPECT_EQ(2, ended);
  }
  scriptJournalError(L'C', FSCTL_QUERY_USN_JOURNAL, ERROR_JOURNAL_DELETE_IN_PROGRESS, 1);
  EXPECT_FALSE(query(data));  // no watch is left to hear of it
  EXPECT_EQ(2, ended);

  VolumeHandle closed;
  EXPECT_FALSE(closed.deviceIoControl(FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof(data), &got));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(closed.open(L"\\\\.\\Q:"));
  EXPECT_FALSE(closed.open(L"C:"));
  EXPECT_FALSE(volume_.deviceIoControl(FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, 8, &got));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
}

}  // namespace

// A walk's listing of a folder is read some time after the folder's watch:
// changes between the two are both in the listing and queued as events. The
// backup takes the listing as its rows and then each entry's last record, so
// for every entry the two together must give where it is now: random
// changes of a few files (swaps through a third name, renames, case-only
// renames, replacements, deletions, creations that take freed numbers),
// some made before the listing is read and some after.
class JournalListingRaceTest : public JournalTest, public ::testing::WithParamInterface<int> {};

TEST_P(JournalListingRaceTest, TheListingAndEachEntrysLastRecordGiveTheFolderAsItIs) {
  std::mt19937 rng(static_cast<uint32_t>(GetParam()));
  const std::string dir = root_ + "/F";
  std::filesystem::create_directories(dir);
  int counter = 0;
  auto write = [&](const std::string& name) { std::ofstream(dir + "/" + name) << "content " << counter++; };
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write(name);
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> log;
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto change = [&] {
    const std::vector<std::string> now = names();
    const std::string a = now.empty() ? std::string() : pick(now);
    std::string b = now.empty() ? std::string() : pick(now);
    const auto path = [&](const std::string& name) { return dir + "/" + name; };
    switch (now.empty() ? 4 : rng() % 7) {
      case 0:  // a swap through a third name
        if (a == b) return;
        swapThroughTmp(dir, a, b);
        log.push_back("swap " + a + " " + b);
        return;
      case 1:
        b = "r" + std::to_string(counter++) + ".txt";
        ASSERT_EQ(0, ::rename(path(a).c_str(), path(b).c_str()));
        log.push_back("rename " + a + " " + b);
        return;
      case 2: {
        std::string upper = a;
        for (char& c : upper) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c)
                                                                                               : std::toupper(c));
        if (std::find(now.begin(), now.end(), upper) != now.end()) return;
        ASSERT_EQ(0, ::rename(path(a).c_str(), path(upper).c_str()));
        log.push_back("case " + a + " " + upper);
        return;
      }
      case 3:  // onto another entry, which is replaced
        if (a == b) return;
        ASSERT_EQ(0, ::rename(path(a).c_str(), path(b).c_str()));
        log.push_back("replace " + b + " by " + a);
        return;
      case 4:
        b = "n" + std::to_string(counter) + ".txt";
        write(b);
        log.push_back("create " + b);
        return;
      case 5:
        ASSERT_EQ(0, ::unlink(path(a).c_str()));
        log.push_back("delete " + a);
        return;
      default:  // a deletion, and a creation that takes the freed number
        ASSERT_EQ(0, ::unlink(path(a).c_str()));
        b = "u" + std::to_string(counter) + ".txt";
        write(b);
        log.push_back("delete " + a + ", create " + b);
        return;
    }
  };

  // Every third trial has no walk: the recorder lists the folder itself,
  // and a listing read after it did meets changes made after it only.
  const bool walked = GetParam() % 3 != 0;
  openVolume();
  std::unique_ptr<ChangeJournalWalkFeed> feed(walked ? new ChangeJournalWalkFeed(L'C') : nullptr);
  const USN start = active().NextUsn;
  const uint64_t folder = inode(dir);
  const int fed = walked ? feed->watchFolder(L"C:\\F", folder) : -1;
  if (walked) {
    ASSERT_GE(fed, 0);
    for (int i = static_cast<int>(rng() % 5); i > 0; --i) change();
  } else {
    ASSERT_TRUE(syncChangeJournal(L'C'));
  }
  log.push_back("(read)");
  std::vector<DirectoryEntry> entries;
  {
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(L"\\\\?\\C:\\F"));
    ASSERT_TRUE(reader.readBatch(entries, 64 * 1024));
  }
  for (int i = static_cast<int>(rng() % 3); i > 0; --i) change();
  if (walked) {
    feed->listed(fed, entries, true);
    log.push_back("(handed over)");
  }
  for (int i = static_cast<int>(rng() % (walked ? 3 : 6)); i > 0; --i) change();
  feed.reset();
  ASSERT_TRUE(syncChangeJournal(L'C'));

  // The listing as rows, then each entry's last record.
  std::map<uint64_t, std::wstring> rows;
  for (const DirectoryEntry& entry : entries)
    if (entry.name != L"." && entry.name != L"..") rows[entry.fileId] = entry.name;
  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  std::map<uint64_t, Rec> last;
  for (const Rec& r : recs) last[r.id] = r;
  for (const auto& entry : last) {
    const Rec& r = entry.second;
    if ((r.reason & USN_REASON_FILE_DELETE) || r.parent != folder) {
      rows.erase(r.id);
    } else {
      rows[r.id] = r.name;
    }
  }
  std::map<uint64_t, std::wstring> truth;
  for (const std::string& name : names()) truth[inode(dir + "/" + name)] = std::wstring(name.begin(), name.end());
  std::string what;
  for (const std::string& step : log) what += step + "; ";
  for (const Rec& r : recs) {
    if (r.parent != folder) continue;
    what += "\n  " + std::to_string(r.id) + " reason " + std::to_string(r.reason) + " " +
            std::string(r.name.begin(), r.name.end());
  }
  EXPECT_EQ(truth, rows) << what;
}

INSTANTIATE_TEST_SUITE_P(Generated, JournalListingRaceTest, ::testing::Range(0, 300));

// The same judge over a tree: two folders a walk lists and hands over, and
// random changes across them, before and after each listing is read and
// while the recorder waits with the listings handed over in the reading
// that takes the changes: files moved between the folders, into folders
// made just before (watched only once their creation is read), renamed,
// swapped, deleted and created. For every entry, the walk's listings and
// the entry's last record give where it is now.
class JournalTreeRaceTest : public JournalTest, public ::testing::WithParamInterface<int> {};

TEST_P(JournalTreeRaceTest, TheListingsAndEachEntrysLastRecordGiveTheTreeAsItIs) {
  std::mt19937 rng(static_cast<uint32_t>(GetParam()));
  const std::string top = root_ + "/T";
  std::vector<std::string> folders{top + "/A", top + "/B"};
  for (const std::string& folder : folders) std::filesystem::create_directories(folder);
  int counter = 0;
  auto write = [&](const std::string& path) { std::ofstream(path) << "content " << counter++; };
  for (const char* name : {"/A/a1.txt", "/A/a2.txt", "/A/a3.txt", "/B/b1.txt", "/B/b2.txt"}) write(top + name);
  std::vector<std::string> log;
  auto shortPath = [&](const std::string& path) { return path.substr(top.size() + 1); };
  auto files = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
      if (entry.is_regular_file()) out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto newFolder = [&] {
    const std::string made = pick(folders) + "/n" + std::to_string(counter++);
    std::filesystem::create_directory(made);
    folders.push_back(made);
    log.push_back("mkdir " + shortPath(made));
    return made;
  };
  auto move = [&](const std::string& from, const std::string& folder) {
    const std::string to = folder + "/m" + std::to_string(counter++) + ".txt";
    ASSERT_EQ(0, ::rename(from.c_str(), to.c_str()));
    log.push_back("move " + shortPath(from) + " " + shortPath(to));
  };
  auto change = [&] {
    const std::vector<std::string> now = files();
    if (now.empty()) {
      write(pick(folders) + "/c" + std::to_string(counter) + ".txt");
      log.push_back("create");
      return;
    }
    const std::string a = pick(now);
    const std::string dir = a.substr(0, a.rfind('/'));
    switch (rng() % 7) {
      case 0:  // into a folder made just before
        move(a, newFolder());
        return;
      case 1:
        move(a, pick(folders));
        return;
      case 2: {
        const std::string b = pick(now);
        if (b == a || b.substr(0, b.rfind('/')) != dir) return;
        swapThroughTmp(dir, a.substr(dir.size() + 1), b.substr(dir.size() + 1));
        log.push_back("swap " + shortPath(a) + " " + shortPath(b));
        return;
      }
      case 3:
        newFolder();
        return;
      case 4:
        ASSERT_EQ(0, ::unlink(a.c_str()));
        log.push_back("delete " + shortPath(a));
        return;
      case 5: {
        const std::string made = pick(folders) + "/c" + std::to_string(counter) + ".txt";
        write(made);
        log.push_back("create " + shortPath(made));
        return;
      }
      default:  // a deletion, and a creation that takes the freed number
        ASSERT_EQ(0, ::unlink(a.c_str()));
        write(dir + "/u" + std::to_string(counter) + ".txt");
        log.push_back("delete " + shortPath(a) + ", create in " + shortPath(dir));
        return;
    }
  };
  auto changes = [&](int most) {
    for (int i = static_cast<int>(rng() % (most + 1)); i > 0; --i) change();
  };

  openVolume();
  std::unique_ptr<ChangeJournalWalkFeed> feed(new ChangeJournalWalkFeed(L'C'));
  const USN start = active().NextUsn;
  const std::vector<std::wstring> walked{L"C:\\T\\A", L"C:\\T\\B"};
  std::vector<int> fed;
  std::vector<std::vector<DirectoryEntry>> listings(walked.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    fed.push_back(feed->watchFolder(walked[i], inode(folders[i])));
    ASSERT_GE(fed.back(), 0);
  }
  changes(3);
  for (size_t i = 0; i < walked.size(); ++i) {
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(L"\\\\?\\" + walked[i]));
    ASSERT_TRUE(reader.readBatch(listings[i], 64 * 1024));
    log.push_back("(read " + std::to_string(i) + ")");
    changes(2);
  }
  // The recorder may read the changes after the listings are handed over,
  // in the same reading.
  const bool paused = rng() % 2 == 0;
  // (Events of a folder whose listing is not handed over yet wait for it.)
  if (paused) {
    pauseChangeJournalReadingForTests(true);
    log.push_back("(paused)");
  }
  changes(3);
  for (size_t i = 0; i < walked.size(); ++i) feed->listed(fed[i], listings[i], true);
  log.push_back("(handed over)");
  if (paused) pauseChangeJournalReadingForTests(false);
  changes(2);
  feed.reset();
  ASSERT_TRUE(syncChangeJournal(L'C'));

  // The listings as rows, then each entry's last record.
  std::map<uint64_t, std::pair<uint64_t, std::wstring>> rows;
  for (size_t i = 0; i < walked.size(); ++i) {
    const uint64_t folder = inode(folders[i]);
    for (const DirectoryEntry& entry : listings[i])
      if (entry.name != L"." && entry.name != L"..") rows[entry.fileId] = {folder, entry.name};
  }
  std::vector<Rec> recs;
  ASSERT_EQ(0u, readAll(start, recs));
  std::map<uint64_t, Rec> last;
  for (const Rec& r : recs) last[r.id] = r;
  for (const auto& entry : last) {
    if (entry.second.reason & USN_REASON_FILE_DELETE) {
      rows.erase(entry.first);
    } else {
      rows[entry.first] = {entry.second.parent, entry.second.name};
    }
  }
  std::map<uint64_t, std::pair<uint64_t, std::wstring>> truth;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    const std::string name = entry.path().filename().string();
    truth[inode(entry.path().string())] = {inode(entry.path().parent_path().string()),
                                           std::wstring(name.begin(), name.end())};
  }
  // The two folders themselves are the walk's, not the listings'.
  for (size_t i = 0; i < walked.size(); ++i) truth.erase(inode(folders[i]));
  std::string what;
  for (const std::string& step : log) what += step + "; ";
  for (const Rec& r : recs) {
    what += "\n  " + std::to_string(r.id) + " in " + std::to_string(r.parent) + " reason " +
            std::to_string(r.reason) + " " + std::string(r.name.begin(), r.name.end());
  }
  EXPECT_EQ(truth, rows) << what;
}

INSTANTIATE_TEST_SUITE_P(Generated, JournalTreeRaceTest, ::testing::Range(0, 200));
