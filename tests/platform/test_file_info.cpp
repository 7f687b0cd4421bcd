// File information, sizes, batched listings and mapped views on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileIdentity.h"
#include "platform/FileIdIndex.h"
#include "platform/FileInfo.h"
#include "platform/FileMapping.h"
#include "platform/LastError.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using vendrel::test::readFile;
using vendrel::test::TestDrives;
using vendrel::test::writeFile;

namespace {

class FileInfoTest : public ::testing::Test {
 protected:
  TestDrives drives{"C"};
  std::string c(const std::string& rel) { return drives.root('C') + "/" + rel; }
};

}  // namespace

TEST_F(FileInfoTest, InformationByPath) {
  writeFile(c("f.txt"), "abc");
  struct stat st;
  ASSERT_EQ(stat(c("f.txt").c_str(), &st), 0);
  FileInformation fi;
  ASSERT_TRUE(getFileInformationByPath(L"C:\\f.txt", &fi));
  EXPECT_EQ(fi.fileId, fileIdOfStat(AT_FDCWD, c("f.txt").c_str(), st, true));
  EXPECT_EQ(fi.size, 3u);
  EXPECT_EQ(fi.attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(fi.lastWriteTime,
            st.st_mtim.tv_sec * FILETIME_TICKS_PER_SECOND + st.st_mtim.tv_nsec / 100 + FILETIME_UNIX_EPOCH);
  EXPECT_LE(fi.creationTime, fi.lastWriteTime + FILETIME_TICKS_PER_SECOND);

  ASSERT_TRUE(getFileInformationByPath(L"\\\\?\\C:\\", &fi));
  EXPECT_EQ(fi.fileId, kVolumeRootFileId);
  EXPECT_EQ(fi.attributes, FILE_ATTRIBUTE_DIRECTORY);

  EXPECT_FALSE(getFileInformationByPath(L"C:\\nope", &fi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(getFileInformationByPath(L"C:\\no\\pe", &fi));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FileInfoTest, SetFileSizeAndTimes) {
  File f;
  ASSERT_TRUE(f.open(c("s.bin"), kFileRead | kFileWrite | kFileCreate));
  ASSERT_TRUE(f.writeAt("abcdef", 6, 0));
  ASSERT_TRUE(setFileSize(f, 1 << 20));
  uint64_t size = 0;
  ASSERT_TRUE(f.size(&size));
  EXPECT_EQ(size, 1u << 20);
  struct stat st;
  ASSERT_EQ(stat(c("s.bin").c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, 1 << 20);  // the space is reserved
  ASSERT_TRUE(setFileSize(f, 3));
  EXPECT_EQ(readFile(c("s.bin")), "abc");

  const int64_t when = 1600000000LL * FILETIME_TICKS_PER_SECOND + FILETIME_UNIX_EPOCH + 1234500;
  ASSERT_TRUE(setFileTimes(f, when, when));
  ASSERT_EQ(stat(c("s.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123450000);
}

// A size beyond the volume's free space is refused before any of it is
// reserved: a reservation that fails part-way holds every free block until
// it is undone, and another writer of the volume (the service's own
// databases and settings among them) fails meanwhile. The volume is a
// 32 MiB tmpfs, 20 MiB of it taken, mounted in a mount namespace of the
// test's own thread (its writer thread inherits it; the rest of the process
// never sees it). The 24 MiB asked for fit the volume but not its free space.
TEST_F(FileInfoTest, ASizeBeyondTheFreeSpaceIsRefusedWithoutFillingTheVolume) {
  const std::string folder = c("small");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string unavailable;
  std::vector<bool> results;
  std::vector<unsigned long> errors;
  int otherWritesRefused = 0;
  int otherWrites = 0;
  uint64_t sizeAfter = 1;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=32m,mode=0700") != 0) {
      unavailable = std::strerror(errno);
      return;
    }
    writeFile(folder + "/taken.bin", std::string(20 << 20, 't'));
    File f;
    if (!f.open(folder + "/placeholder.bin", kFileRead | kFileWrite | kFileCreate)) return;
    std::atomic<bool> done{false};
    std::thread other([&] {
      const std::string page(4096, 'o');
      const std::string path = folder + "/other.bin";
      while (!done) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const bool written = fd >= 0 && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
        if (!written && errno == ENOSPC) ++otherWritesRefused;
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        ++otherWrites;
      }
    });
    for (int i = 0; i < 20; ++i) {
      results.push_back(setFileSize(f, 24 << 20));
      errors.push_back(GetLastError());
    }
    done = true;
    other.join();
    f.size(&sizeAfter);
  });
  worker.join();
  if (!unavailable.empty()) GTEST_SKIP() << "no private tmpfs for the small volume: " << unavailable;
  ASSERT_EQ(results.size(), 20u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_FALSE(results[i]) << i;
    EXPECT_EQ(errors[i], ERROR_DISK_FULL) << i;
  }
  EXPECT_EQ(sizeAfter, 0u) << "the file keeps its size";
  EXPECT_EQ(otherWritesRefused, 0) << "of " << otherWrites << " writes of another file";
}

TEST_F(FileInfoTest, DirectoryReaderBatches) {
  mkdir(c("d").c_str(), 0755);
  mkdir(c("d/sub").c_str(), 0755);
  writeFile(c("d/.h"), "");
  symlink("sub", c("d/link").c_str());
  std::set<std::string> expected = {".", "..", "sub", ".h", "link"};
  // Names of varying lengths, one not ASCII, and sizes that differ: entries
  // are reused from batch to batch and must carry nothing of the last one.
  for (int i = 0; i < 60; ++i) {
    std::string name = std::string(i % 2 == 0 ? 40 : 2, 'n') + std::to_string(i);
    writeFile(c("d/" + name), std::string(i, 'x'));
    expected.insert(name);
  }
  writeFile(c("d/\xc3\xa9t\xc3\xa9"), "1234");
  DirectoryReader reader;
  ASSERT_TRUE(reader.open(L"C:\\d"));
  std::vector<DirectoryEntry> batch;
  std::set<std::string> seen;
  int batches = 0;
  while (reader.readBatch(batch, 1024)) {
    ++batches;
    for (const DirectoryEntry& e : batch) {
      if (e.name == L"\u00e9t\u00e9") {
        EXPECT_EQ(e.size, 4u);
        seen.insert("\xc3\xa9t\xc3\xa9");
        continue;
      }
      std::string name(e.name.begin(), e.name.end());
      seen.insert(name);
      struct stat st;
      ASSERT_EQ(lstat(c("d/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(e.fileId, fileIdOfStat(AT_FDCWD, c("d/" + name).c_str(), st, false)) << name;
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(e.size, static_cast<uint64_t>(st.st_size)) << name;
      } else if (S_ISDIR(st.st_mode)) {
        EXPECT_EQ(e.size, 0u) << name;
      }
      if (name == "sub") {
        EXPECT_EQ(e.attributes, FILE_ATTRIBUTE_DIRECTORY);
      } else if (name == ".h") {
        EXPECT_EQ(e.attributes, FILE_ATTRIBUTE_HIDDEN);
      } else if (name == "link") {
        EXPECT_EQ(e.attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
      }
      if (name == std::string(2, 'n') + "7") {
        EXPECT_EQ(e.size, 7u);
      }
    }
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(batch.empty());
  expected.insert("\xc3\xa9t\xc3\xa9");
  EXPECT_GT(batches, 1);
  EXPECT_EQ(seen, expected);

  DirectoryReader missing;
  EXPECT_FALSE(missing.open(L"C:\\none"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.open(L"C:\\d\\none\\x"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(missing.open(L"C:\\d\\.h"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

// A batch of many entries is read by helper threads beside the listing one:
// each entry keeps its own name, size and id, whether its id is read or
// vouched for, while several threads list at once.
TEST_F(FileInfoTest, ALargeBatchGivesEachEntryItsOwnSizeAndIdFromEveryThread) {
  mkdir(c("big").c_str(), 0755);
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i) writeFile(c("big/" + std::to_string(i)), std::string(i % 97, 'x'));
  std::map<std::wstring, uint64_t> ids;
  std::map<std::wstring, int64_t> changeTimes;
  uint64_t volume = 0;
  {
    DirectoryReader reader;
    ASSERT_TRUE(reader.open(L"C:\\big"));
    std::vector<DirectoryEntry> entries;
    while (reader.readBatch(entries, 32 * 1024)) {
      for (const DirectoryEntry& e : entries) {
        ids[e.name] = e.fileId;
        changeTimes[e.name] = e.changeTime;
        volume = e.volumeSerial;
      }
    }
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kFiles + 2));
  for (int i = 0; i < kFiles; ++i) {
    struct stat st;
    ASSERT_EQ(lstat(c("big/" + std::to_string(i)).c_str(), &st), 0);
    ASSERT_EQ(ids[std::to_wstring(i)], fileIdOfStat(AT_FDCWD, c("big/" + std::to_string(i)).c_str(), st, false));
  }
  // Half of them vouched for with their own ids.
  KnownFileIds known;
  known.reset(volume);
  for (int i = 0; i < kFiles; i += 2) known.add(ids[std::to_wstring(i)], changeTimes[std::to_wstring(i)]);
  known.seal();
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> listed{0};
  const uint64_t vouchedBefore = entriesWithKnownIds();
  std::vector<std::thread> listers;
  for (int t = 0; t < 4; ++t) {
    listers.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        DirectoryReader reader;
        if (!reader.open(L"C:\\big")) {
          wrong.fetch_add(1);
          return;
        }
        std::vector<DirectoryEntry> entries;
        while (reader.readBatch(entries, 32 * 1024, t % 2 == 0 ? &known : nullptr)) {
          for (const DirectoryEntry& e : entries) {
            listed.fetch_add(1);
            if (e.name == L"." || e.name == L"..") continue;
            const int number = std::stoi(std::string(e.name.begin(), e.name.end()));
            if (e.size != static_cast<uint64_t>(number % 97) || e.fileId != ids[e.name]) wrong.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& lister : listers) lister.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(listed.load(), 4u * 5u * (kFiles + 2));
  EXPECT_EQ(entriesWithKnownIds() - vouchedBefore, 2u * 5u * (kFiles / 2));
}

TEST_F(FileInfoTest, FolderFileIdsRememberWhatRecordFileIdWould) {
  mkdir(c("A").c_str(), 0755);
  writeFile(c("A/long-name.txt"), "x");
  writeFile(c("A/x"), "x");
  writeFile(c("A/\xc3\xa9.txt"), "e");
  auto id = [&](const std::string& rel) {
    struct stat st;
    EXPECT_EQ(lstat(c(rel).c_str(), &st), 0) << rel;
    return fileIdOfStat(AT_FDCWD, c(rel).c_str(), st, false);
  };
  struct Case {
    const wchar_t* folder;
    std::vector<const wchar_t*> names;  // recorded in this order by one object
    std::vector<std::string> files;
    std::vector<const wchar_t*> onVolume;
  };
  const Case cases[] = {
      {L"C:", {L"A"}, {"A"}, {L"\\A"}},
      {L"c:/A", {L"long-name.txt", L"x"}, {"A/long-name.txt", "A/x"}, {L"\\A\\long-name.txt", L"\\A\\x"}},
      {L"C:\\A", {L"\u00e9.txt"}, {"A/\xc3\xa9.txt"}, {L"\\A\\\u00e9.txt"}},
  };
  for (const Case& k : cases) {
    forgetFileIds(L'C');
    {
      FolderFileIds ids(k.folder);
      for (size_t i = 0; i < k.names.size(); ++i) ids.record(k.names[i], id(k.files[i]));
    }
    for (size_t i = 0; i < k.names.size(); ++i) {
      std::wstring got;
      ASSERT_TRUE(pathOfFileId(L'C', id(k.files[i]), got)) << k.files[i];
      EXPECT_EQ(got, k.onVolume[i]);
    }
    // The same as the path-at-a-time form.
    forgetFileIds(L'C');
    for (size_t i = 0; i < k.names.size(); ++i) {
      recordFileId(std::wstring(k.folder) + L"\\" + k.names[i], id(k.files[i]));
      std::wstring single;
      ASSERT_TRUE(pathOfFileId(L'C', id(k.files[i]), single)) << k.files[i];
      EXPECT_EQ(single, k.onVolume[i]);
    }
  }
}

// Each id answers the path it was last recorded with, across folders and
// after the index dropped the names that renamed entries left behind (many
// records under other names first); an id last recorded where it is not
// answers nothing.
TEST_F(FileInfoTest, TheIndexAnswersTheLastPathOfEachIdAfterManyRenames) {
  forgetFileIds(L'C');
  mkdir(c("A").c_str(), 0755);
  mkdir(c("B").c_str(), 0755);
  std::vector<std::pair<std::string, uint64_t>> files;  // the path below C: and the id
  for (int i = 0; i < 60; ++i) {
    const std::string rel = (i % 2 == 0 ? "A/a" : "B/b") + std::to_string(i);
    writeFile(c(rel), "x");
    struct stat st;
    ASSERT_EQ(0, lstat(c(rel).c_str(), &st));
    files.emplace_back(rel, fileIdOfStat(AT_FDCWD, c(rel).c_str(), st, false));
  }
  const std::wstring longName(120, L'n');
  for (int round = 0; round < 40; ++round) {
    FolderFileIds elsewhere(round % 2 == 0 ? L"C:\\B" : L"C:\\A\\gone" + std::to_wstring(round));
    for (const auto& f : files) elsewhere.record(longName + std::to_wstring(round), f.second);
  }
  {
    // Enough other ids that the table grows through several sizes, the
    // last ones mappings of their own (2 MiB and more), while it holds the
    // files' ids.
    FolderFileIds bulk(L"C:\\Bulk");
    for (uint64_t k = 1; k <= 150000; ++k) bulk.record(L"f" + std::to_wstring(k), 0x7e5a000000000000ULL + k);
  }
  {
    FolderFileIds a(L"C:\\A");
    for (size_t i = 0; i < files.size(); i += 2) a.record(L"a" + std::to_wstring(i), files[i].second);
  }
  for (size_t i = 1; i < files.size(); i += 2) {
    if (i % 4 == 1) recordFileId(L"C:\\B\\b" + std::to_wstring(i), files[i].second);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::wstring got;
    const bool recordedLast = i % 2 == 0 || i % 4 == 1;
    EXPECT_EQ(recordedLast, pathOfFileId(L'C', files[i].second, got)) << files[i].first;
    if (recordedLast) {
      std::wstring expected = L"\\" + std::wstring(files[i].first.begin(), files[i].first.end());
      std::replace(expected.begin(), expected.end(), L'/', L'\\');
      EXPECT_EQ(expected, got);
    }
  }
}

// A folder's rename is one change, of the folder: what was remembered below
// it is found at its new place, also when two folders trade names through a
// third one, as the change journal reports them.
TEST_F(FileInfoTest, EntriesBelowARenamedFolderAreFoundAtTheirNewPath) {
  forgetFileIds(L'C');
  for (const char* folder : {"A", "A/S0", "A/S0/deep", "A/S1"}) mkdir(c(folder).c_str(), 0755);
  for (const char* file : {"A/S0/f0", "A/S0/deep/g", "A/S1/f1"}) writeFile(c(file), "x");
  auto idOf = [&](const std::string& rel) {
    struct stat st;
    EXPECT_EQ(0, lstat(c(rel).c_str(), &st)) << rel;
    return fileIdOfStat(AT_FDCWD, c(rel).c_str(), st, false);
  };
  const uint64_t s0 = idOf("A/S0"), s1 = idOf("A/S1"), f0 = idOf("A/S0/f0"), g = idOf("A/S0/deep/g"),
                 f1 = idOf("A/S1/f1");
  ASSERT_TRUE(recordFileIdsBelow(L"C:\\A"));
  const std::pair<const char*, const char*> swap[] = {{"A/S0", "A/T"}, {"A/S1", "A/S0"}, {"A/T", "A/S1"}};
  const uint64_t moved[] = {s0, s1, s0};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(0, rename(c(swap[i].first).c_str(), c(swap[i].second).c_str()));
    std::wstring to = L"C:\\" + std::wstring(swap[i].second, swap[i].second + std::strlen(swap[i].second));
    std::replace(to.begin(), to.end(), L'/', L'\\');
    recordFileId(to, moved[i]);
  }
  const std::pair<uint64_t, const wchar_t*> expected[] = {
      {f0, L"\\A\\S1\\f0"}, {g, L"\\A\\S1\\deep\\g"}, {f1, L"\\A\\S0\\f1"}, {s0, L"\\A\\S1"}, {s1, L"\\A\\S0"}};
  for (const auto& e : expected) {
    std::wstring got;
    EXPECT_TRUE(pathOfFileId(L'C', e.first, got)) << std::string(e.second, e.second + std::wcslen(e.second));
    EXPECT_EQ(std::wstring(e.second), got);
  }
}

TEST_F(FileInfoTest, MappingsAndViewsNeverReachPastTheFile) {
  const uint32_t page = allocationGranularity();
  EXPECT_EQ(page, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
  File f;
  ASSERT_TRUE(f.open(c("m.bin"), kFileRead | kFileWrite | kFileCreate));

  FileMapping mapping;
  EXPECT_FALSE(mapping.create(f, 0, true));  // nothing to map
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  EXPECT_FALSE(mapping.create(f, 100, false));  // read-only and longer than the file
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

  ASSERT_TRUE(mapping.create(f, 2 * page, true));  // grows the file
  uint64_t size = 0;
  ASSERT_TRUE(f.size(&size));
  EXPECT_EQ(size, 2u * page);
  f.close();  // the mapping keeps its own descriptor

  MappedView view;
  EXPECT_FALSE(view.map(mapping, 1, 10, true));
  EXPECT_EQ(GetLastError(), ERROR_MAPPED_ALIGNMENT);
  EXPECT_FALSE(view.map(mapping, page, page + 1, true));
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  ASSERT_TRUE(view.map(mapping, page, 10, true));
  std::memcpy(view.data() + 3, "map", 3);
  EXPECT_TRUE(view.flush());
  view.unmap();
  EXPECT_EQ(readFile(c("m.bin")).substr(page + 3, 3), "map");
  // A range is flushed after its view is gone, not without the mapping.
  ASSERT_TRUE(view.map(mapping, 0, 10, true));
  std::memcpy(view.data(), "gone", 4);
  view.unmap();
  EXPECT_TRUE(mapping.flushRange(0, 10));
  EXPECT_EQ(readFile(c("m.bin")).substr(0, 4), "gone");
  EXPECT_FALSE(FileMapping().flushRange(0, 10));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The file cut short elsewhere: the view is refused instead of faulting.
  ASSERT_EQ(truncate(c("m.bin").c_str(), 10), 0);
  EXPECT_FALSE(view.map(mapping, page, 10, false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  ASSERT_TRUE(view.map(mapping, 0, 10, false));
}

// A file created on the inode number of a deleted one gets another id, in
// every way the layer reads ids; a rename keeps the id; a bare inode number
// stored before ids had a sequence part still names its file. tmpfs never
// hands a freed inode number out again, so there is nothing to see on it.
TEST_F(FileInfoTest, AReusedInodeNumberGivesAnotherId) {
  struct statfs volume {};
  ASSERT_EQ(0, statfs(c("").c_str(), &volume));
  if (volume.f_type == TMPFS_MAGIC) {
    GTEST_SKIP() << "the temporary folder is on tmpfs, which never reuses an inode number";
  }
  struct Case {
    const char* what;
    bool folder;
  };
  for (const Case& k : {Case{"file on a file's number", false}, Case{"folder on a file's number", true}}) {
    mkdir(c("r").c_str(), 0755);
    bool reused = false;
    for (int attempt = 0; attempt < 500 && !reused; ++attempt) {
      writeFile(c("r/old"), "old");
      FileInformation old;
      ASSERT_TRUE(fileIdOfPath(L"C:\\r\\old", &old));
      struct stat st;
      ASSERT_EQ(0, lstat(c("r/old").c_str(), &st));
      ASSERT_EQ(inodeOfFileId(old.fileId), static_cast<uint64_t>(st.st_ino));
      ASSERT_TRUE(fileIdNames(st.st_ino, old.fileId)) << k.what;
      ASSERT_EQ(0, unlink(c("r/old").c_str()));
      if (k.folder) {
        ASSERT_EQ(0, mkdir(c("r/new").c_str(), 0755));
      } else {
        writeFile(c("r/new"), "new");
      }
      struct stat now;
      ASSERT_EQ(0, lstat(c("r/new").c_str(), &now));
      if (now.st_ino == st.st_ino) {
        reused = true;
        FileInformation fresh;
        ASSERT_TRUE(fileIdOfPath(L"C:\\r\\new", &fresh));
        EXPECT_NE(fresh.fileId, old.fileId) << k.what;
        EXPECT_EQ(inodeOfFileId(fresh.fileId), inodeOfFileId(old.fileId)) << k.what;
        std::wstring path;
        EXPECT_FALSE(pathOfFileId(L'C', old.fileId, path)) << k.what;
        DirectoryReader reader;
        ASSERT_TRUE(reader.open(L"C:\\r"));
        std::vector<DirectoryEntry> entries;
        bool listed = false;
        while (reader.readBatch(entries)) {
          for (const DirectoryEntry& e : entries) {
            if (e.name == L"new") {
              listed = true;
              EXPECT_EQ(e.fileId, fresh.fileId) << k.what;
            }
          }
        }
        EXPECT_TRUE(listed);
        ASSERT_EQ(0, rename(c("r/new").c_str(), c("r/moved").c_str()));
        FileInformation moved;
        ASSERT_TRUE(fileIdOfPath(L"C:\\r\\moved", &moved));
        EXPECT_EQ(moved.fileId, fresh.fileId) << k.what;
        EXPECT_TRUE(pathOfFileId(L'C', fresh.fileId, path));
        EXPECT_EQ(path, L"\\r\\moved");
      }
      std::filesystem::remove_all(c("r/new"));
      std::filesystem::remove_all(c("r/moved"));
    }
    EXPECT_TRUE(reused) << k.what << ": the file system gave no freed number again";
    std::filesystem::remove_all(c("r"));
  }
  FileInformation root;
  ASSERT_TRUE(getFileInformationByPath(L"C:\\", &root));
  EXPECT_EQ(root.fileId, kVolumeRootFileId);
}

// Ids sort as their inode numbers do (an index by id takes the files of a
// folder side by side), carry their inode number back, are positive and never
// bare; an id stored in the earlier form (the sequence part above the inode
// number) becomes the id the file has now, and what has no such form stays.
TEST_F(FileInfoTest, IdsSortAsTheirInodeNumbersAndTheEarlierFormBecomesTheCurrentOne) {
  std::mt19937_64 random(20261218);
  std::vector<std::pair<uint64_t, uint64_t>> made;  // inode number, id
  for (int i = 0; i < 2000; ++i) {
    const int bits = 1 + static_cast<int>(random() % 47);
    const uint64_t inode = 1 + random() % ((1ULL << bits) - 1);
    made.emplace_back(inode, composeFileId(inode, random()));
  }
  mkdir(c("ids").c_str(), 0755);
  for (int i = 0; i < 200; ++i) {
    const std::string leaf = std::to_string(random() % 100000) + (i % 5 == 0 ? "d" : "f");
    const std::string name = "ids/" + leaf;
    if (i % 5 == 0) {
      mkdir(c(name).c_str(), 0755);
    } else {
      writeFile(c(name), "x");
    }
    FileInformation info;
    ASSERT_TRUE(fileIdOfPath(L"C:\\ids\\" + std::wstring(leaf.begin(), leaf.end()), &info)) << name;
    struct stat st;
    ASSERT_EQ(0, lstat(c(name).c_str(), &st));
    made.emplace_back(st.st_ino, info.fileId);
    // The same file as the earlier form stored it.
    const uint64_t earlier = ((info.fileId & 0x7FFF) << 48) | static_cast<uint64_t>(st.st_ino);
    EXPECT_EQ(info.fileId, fileIdFromEarlierForm(earlier)) << name;
  }
  std::sort(made.begin(), made.end());
  for (size_t i = 0; i < made.size(); ++i) {
    const uint64_t id = made[i].second;
    EXPECT_GT(static_cast<int64_t>(id), 0);
    EXPECT_FALSE(isBareInodeFileId(id));
    EXPECT_EQ(made[i].first, inodeOfFileId(id));
    if (i > 0 && made[i - 1].first != made[i].first) {
      EXPECT_LT(made[i - 1].second, id) << made[i].first;
    }
  }
  for (const uint64_t kept : {uint64_t{0}, ~uint64_t{0}, uint64_t{1234}, uint64_t{(1ULL << 48) - 1}, kVolumeRootFileId})
    EXPECT_EQ(kept, fileIdFromEarlierForm(kept));
  std::filesystem::remove_all(c("ids"));
}

// The id read from an entry's handle alone is the id read through a
// descriptor of the entry, for a file and for a link itself; a gone entry
// gives none. A file system whose handles hold no 32-bit inode number gives
// none either, and its callers read ids the usual way.
TEST_F(FileInfoTest, AnIdFromTheHandleAloneIsTheUsualId) {
  mkdir(c("h").c_str(), 0755);
  writeFile(c("h/f"), "f");
  symlink("f", c("h/l").c_str());
  const int dir = ::open(c("h").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  if (fileIdFromHandleOf(dir, "f") == 0) {
    ::close(dir);
    GTEST_SKIP() << "this file system's handles are of another kind";
  }
  for (const char* name : {"f", "l"}) {
    struct stat st {};
    ASSERT_EQ(0, fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW)) << name;
    EXPECT_EQ(fileIdOfStat(dir, name, st, false), fileIdFromHandleOf(dir, name)) << name;
  }
  EXPECT_EQ(0u, fileIdFromHandleOf(dir, "gone"));
  ::close(dir);
}

// The two-call read (the handle's id, then the statx of the name) gives what
// the usual read gives, for a file, a folder and a link itself, whether the
// entry counts as born before the moment given (the two calls) or not (the
// usual read); a gone entry gives nothing either way.
TEST_F(FileInfoTest, AnEntryReadInTwoCallsIsReadAsUsual) {
  mkdir(c("q").c_str(), 0755);
  mkdir(c("q/d").c_str(), 0755);
  writeFile(c("q/f"), "four");
  symlink("f", c("q/l").c_str());
  const int dir = ::open(c("q").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  const struct timespec moments[] = {{time(nullptr) + 3600, 0}, {time(nullptr) - 3600, 0}};
  for (const char* name : {"f", "d", "l"}) {
    struct statx usual {};
    uint64_t usualId = 0;
    ASSERT_TRUE(statxWithFileId(dir, name, mask, usual, usualId)) << name;
    for (const struct timespec& bornBefore : moments) {
      struct statx sx {};
      uint64_t id = 0;
      ASSERT_TRUE(statxWithFileIdSince(dir, name, mask, bornBefore, sx, id)) << name;
      EXPECT_EQ(usualId, id) << name;
      EXPECT_EQ(usual.stx_ino, sx.stx_ino) << name;
      EXPECT_EQ(usual.stx_mode, sx.stx_mode) << name;
      EXPECT_EQ(usual.stx_size, sx.stx_size) << name;
      EXPECT_EQ(usual.stx_mtime.tv_nsec, sx.stx_mtime.tv_nsec) << name;
    }
  }
  struct statx sx {};
  uint64_t id = 0;
  EXPECT_FALSE(statxWithFileIdSince(dir, "gone", mask, moments[0], sx, id));
  ::close(dir);
}

// A listing takes an entry's id from the ids its caller vouches for only for
// a regular file of that volume with that inode number and exactly that
// change time; an inode number given with two ids vouches for nothing, and
// a folder is always read.
TEST_F(FileInfoTest, AListingTakesOnlyTheVouchedIdsThatFitTheEntry) {
  mkdir(c("k").c_str(), 0755);
  mkdir(c("k/d").c_str(), 0755);
  writeFile(c("k/f"), "f");
  auto list = [&](const KnownFileIds* known) {
    std::map<std::wstring, DirectoryEntry> byName;
    DirectoryReader reader;
    EXPECT_TRUE(reader.open(L"C:\\k"));
    std::vector<DirectoryEntry> entries;
    while (reader.readBatch(entries, 1024, known)) {
      for (const DirectoryEntry& e : entries) byName[e.name] = e;
    }
    return byName;
  };
  std::map<std::wstring, DirectoryEntry> read = list(nullptr);
  const DirectoryEntry f = read[L"f"];
  const DirectoryEntry d = read[L"d"];
  const uint64_t other = composeFileId(inodeOfFileId(f.fileId), 12345);
  ASSERT_NE(other, f.fileId);
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, int64_t>> ids;
    uint64_t volume;
    uint64_t expectedForF;
  };
  const Case cases[] = {
      {"the inode number and the change time", {{other, f.changeTime}}, f.volumeSerial, other},
      {"another change time", {{other, f.changeTime + 1}}, f.volumeSerial, f.fileId},
      {"another volume", {{other, f.changeTime}}, f.volumeSerial + 1, f.fileId},
      {"two ids for the number", {{other, f.changeTime}, {f.fileId, f.changeTime}}, f.volumeSerial, f.fileId},
      {"a folder's number", {{other, f.changeTime}, {composeFileId(inodeOfFileId(d.fileId), 1), d.changeTime}},
       f.volumeSerial, other},
  };
  for (const Case& k : cases) {
    KnownFileIds known;
    known.reset(k.volume);
    for (const auto& id : k.ids) known.add(id.first, id.second);
    known.seal();
    const uint64_t before = entriesWithKnownIds();
    std::map<std::wstring, DirectoryEntry> listed = list(&known);
    EXPECT_EQ(k.expectedForF, listed[L"f"].fileId) << k.what;
    EXPECT_EQ(f.changeTime, listed[L"f"].changeTime) << k.what;
    EXPECT_EQ(f.size, listed[L"f"].size) << k.what;
    EXPECT_EQ(d.fileId, listed[L"d"].fileId) << k.what;
    EXPECT_EQ(k.expectedForF == other ? 1u : 0u, entriesWithKnownIds() - before) << k.what;
  }
}

// A name given to another file between the stat of an entry and the read of
// its sequence part (the journal's recorder and the walks stat an entry,
// then read its handle) gives no id rather than the inode number of one file
// with the sequence part of the other: an id of no file, which a reader
// takes for a file it never saw. A stat read with its id is of one file.
TEST_F(FileInfoTest, AnIdIsNeverMadeOfTwoFilesThatTookTheNameInTurn) {
  writeFile(c("x"), "first");
  writeFile(c("y"), "second");
  struct stat first {}, second {};
  ASSERT_EQ(0, lstat(c("x").c_str(), &first));
  ASSERT_EQ(0, lstat(c("y").c_str(), &second));
  struct statx firstX {};
  ASSERT_EQ(0, statx(AT_FDCWD, c("x").c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &firstX));
  const uint64_t firstId = fileIdOfStat(AT_FDCWD, c("x").c_str(), first, false);
  const uint64_t secondId = fileIdOfStat(AT_FDCWD, c("y").c_str(), second, false);
  ASSERT_NE(0u, firstId);
  ASSERT_NE(0u, secondId);
  EXPECT_EQ(firstId, fileIdOfEntry(AT_FDCWD, c("x").c_str(), firstX, false));

  ASSERT_EQ(0, rename(c("y").c_str(), c("x").c_str()));  // x names the second file now
  EXPECT_EQ(0u, fileIdOfStat(AT_FDCWD, c("x").c_str(), first, false));
  EXPECT_EQ(0u, fileIdOfEntry(AT_FDCWD, c("x").c_str(), firstX, false));
  struct stat now {};
  uint64_t id = 0;
  ASSERT_TRUE(statWithFileId(AT_FDCWD, c("x").c_str(), false, now, id));
  EXPECT_EQ(second.st_ino, now.st_ino);
  EXPECT_EQ(secondId, id);
  FileInformation info;
  ASSERT_TRUE(getFileInformationByPath(L"C:\\x", &info));
  EXPECT_EQ(secondId, info.fileId);

  ASSERT_EQ(0, unlink(c("x").c_str()));
  EXPECT_EQ(0u, fileIdOfStat(AT_FDCWD, c("x").c_str(), second, false));
  EXPECT_FALSE(statWithFileId(AT_FDCWD, c("x").c_str(), false, now, id));
}

// Reading a file's id (by path, in a listing, in the index) leaves the POSIX
// locks this process holds on the file in place: a close of any descriptor
// of the file would drop them, and with them a database connection's locks.
TEST_F(FileInfoTest, ReadingIdsKeepsTheLocksHeldOnTheFile) {
  writeFile(c("locked.db"), "data");
  const int fd = ::open(c("locked.db").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(0, fcntl(fd, F_SETLK, &lock));
  FileInformation info;
  ASSERT_TRUE(fileIdOfPath(L"C:\\locked.db", &info));
  DirectoryReader reader;
  ASSERT_TRUE(reader.open(L"C:\\"));
  std::vector<DirectoryEntry> entries;
  while (reader.readBatch(entries)) {
  }
  ASSERT_TRUE(recordFileIdsBelow(L"C:\\"));
  std::wstring path;
  ASSERT_TRUE(pathOfFileId(L'C', info.fileId, path));
  // Another process sees the lock still held.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int other = ::open(c("locked.db").c_str(), O_RDWR);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    _exit(other >= 0 && fcntl(other, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was dropped";
  ::close(fd);
}
