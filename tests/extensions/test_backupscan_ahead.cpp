// The stored rows of the folders a walk is about to list, read ahead on a
// thread of their own: each folder gets its own rows, in time or waited for;
// the folders the walk skips free their places; a failed read or an
// interrupted wait ends as a folder without rows. The listings of the
// folders of a first walk, read ahead on threads of their own: the walk
// meets the tree as it would reading each folder itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extensions/backup/BackupListingAhead.h"
#include "extensions/backup/BackupStoredFilesAhead.h"
#include "extensions/backup/BackupThread.h"
#include "foundation/WorkerThread.h"

namespace {

constexpr uint64_t kSerial = 7;

// The rows of folder N: the file ids N*1000+1 .. N*1000+N%5 (the inode
// numbers as the ids' low bits), each with the change time 42.
uint64_t fileOf(int64_t folder, int i) { return static_cast<uint64_t>(folder) * 1000 + static_cast<uint64_t>(i); }

// A reader of rows that counts its reads, notes their threads, can be held
// at one folder and can fail one.
struct Rows {
  std::mutex lock;
  std::condition_variable changed;
  std::map<int64_t, int> reads;  // folder: times read
  std::set<std::thread::id> threads;
  int64_t holdAt = 0;
  bool holding = false;
  int64_t failAt = 0;

  bool read(int64_t folder, platform::KnownFileIds& known) {
    known.reset(kSerial);
    std::unique_lock<std::mutex> guard(lock);
    ++reads[folder];
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
    if (folder == holdAt) {
      holding = true;
      changed.notify_all();
      changed.wait(guard, [this] { return holdAt == 0; });
      holding = false;
    }
    if (folder == failAt) throw std::bad_alloc();
    for (int i = 1; i <= folder % 5; ++i) known.add(fileOf(folder, i), 42);
    known.seal();
    return !known.empty();
  }
  // Waits until `folder` was read `times` times.
  bool waitRead(int64_t folder, int times = 1) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return reads[folder] >= times; });
  }
  int readsOf(int64_t folder) {
    std::lock_guard<std::mutex> guard(lock);
    return reads.count(folder) != 0 ? reads[folder] : 0;
  }
};

// What `take` gave for `folder` is that folder's rows and nothing else.
void expectRowsOf(int64_t folder, bool any, const platform::KnownFileIds& known) {
  EXPECT_EQ(folder % 5 != 0, any) << folder;
  if (!any) return;
  for (int i = 1; i <= folder % 5; ++i) {
    EXPECT_EQ(fileOf(folder, i), known.find(fileOf(folder, i), 42, kSerial)) << folder << " " << i;
  }
  EXPECT_EQ(0u, known.find(fileOf(folder, 5), 42, kSerial)) << folder;
}

TEST(StoredFilesAhead, EachFolderGetsItsOwnRowsReadOnceAndAheadOfTheWalk) {
  Rows rows;
  BackupStoredFilesAhead ahead([&](int64_t f, platform::KnownFileIds& k) { return rows.read(f, k); });
  platform::KnownFileIds known;
  // A folder never announced is read when taken.
  expectRowsOf(1, ahead.take(1, known), known);
  // The walk meets 11 to 14 below 1, and 21 to 23 below 11; 13 is skipped.
  ahead.expect(1, {11, 12, 13, 14});
  ASSERT_TRUE(rows.waitRead(14));  // all four read before the walk takes any
  expectRowsOf(11, ahead.take(11, known), known);
  ahead.expect(11, {21, 22, 23});
  for (int64_t f : {21, 22, 23}) expectRowsOf(f, ahead.take(f, known), known);
  ahead.done(11);
  for (int64_t f : {12, 14}) expectRowsOf(f, ahead.take(f, known), known);
  ahead.done(1);
  // Taken again (a folder listed twice): read again.
  expectRowsOf(12, ahead.take(12, known), known);
  for (int64_t f : {1, 11, 13, 14, 21, 22, 23}) EXPECT_EQ(1, rows.readsOf(f)) << f;
  EXPECT_EQ(2, rows.readsOf(12));
  std::lock_guard<std::mutex> guard(rows.lock);
  ASSERT_EQ(1u, rows.threads.size());
  EXPECT_NE(std::this_thread::get_id(), *rows.threads.begin());
}

// Folders the walk skips hold their places until their parent is done; a
// folder taken meanwhile is read first whatever waits before it, and after
// the parent is done the reader reads ahead again.
TEST(StoredFilesAhead, SkippedFoldersNeverStopTheWalkAndLeaveWithTheirParent) {
  Rows rows;
  BackupStoredFilesAhead ahead([&](int64_t f, platform::KnownFileIds& k) { return rows.read(f, k); });
  platform::KnownFileIds known;
  const size_t skipped = BackupStoredFilesAhead::kAheadFolders + 40;
  std::vector<int64_t> children;
  for (size_t i = 0; i < skipped; ++i) children.push_back(100 + static_cast<int64_t>(i));
  children.push_back(99);  // the only one walked, last
  ahead.expect(1, children);
  ASSERT_TRUE(rows.waitRead(100 + static_cast<int64_t>(BackupStoredFilesAhead::kAheadFolders) - 1));
  expectRowsOf(99, ahead.take(99, known), known);  // behind a full reader
  ahead.expect(99, {51, 52});
  for (int64_t f : {51, 52}) expectRowsOf(f, ahead.take(f, known), known);
  ahead.done(99);
  ahead.done(1);
  EXPECT_EQ(0, rows.readsOf(100 + static_cast<int64_t>(skipped) - 1));  // dropped unread
  ahead.expect(2, {61, 62, 63});
  EXPECT_TRUE(rows.waitRead(63));
  for (int64_t f : {61, 62, 63}) expectRowsOf(f, ahead.take(f, known), known);
}

// A read that fails gives its folder no rows (its files are read for their
// ids); the next folders are read as usual.
TEST(StoredFilesAhead, AFailedReadIsAFolderWithoutRows) {
  Rows rows;
  rows.failAt = 12;
  BackupStoredFilesAhead ahead([&](int64_t f, platform::KnownFileIds& k) { return rows.read(f, k); });
  platform::KnownFileIds known;
  ahead.expect(1, {11, 12, 13});
  expectRowsOf(11, ahead.take(11, known), known);
  EXPECT_FALSE(ahead.take(12, known));
  EXPECT_EQ(0u, known.find(fileOf(12, 1), 42, kSerial));
  expectRowsOf(13, ahead.take(13, known), known);
}

// A walk waiting for a folder the reader is still reading ends on its
// interruption; the reader is stopped when the object goes, once the read
// under way returns.
TEST(StoredFilesAhead, AWaitForAFolderEndsOnTheWalksInterruption) {
  Rows rows;
  rows.holdAt = 11;
  std::unique_ptr<BackupStoredFilesAhead> ahead(
      new BackupStoredFilesAhead([&](int64_t f, platform::KnownFileIds& k) { return rows.read(f, k); }));
  ahead->expect(1, {11});
  {
    std::unique_lock<std::mutex> guard(rows.lock);
    ASSERT_TRUE(rows.changed.wait_for(guard, std::chrono::seconds(10), [&] { return rows.holding; }));
  }
  std::mutex lock;
  std::condition_variable changed;
  int ended = 0;  // 1: interrupted, 2: returned
  foundation::WorkerThread walk;
  walk.start([&] {
    platform::KnownFileIds known;
    try {
      ahead->take(11, known);
      std::lock_guard<std::mutex> guard(lock);
      ended = 2;
    } catch (const foundation::WorkerInterrupted&) {
      std::lock_guard<std::mutex> guard(lock);
      ended = 1;
    }
    changed.notify_all();
  });
  walk.interrupt();
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return ended != 0; }));
    EXPECT_EQ(1, ended);
  }
  walk.join();
  {
    std::lock_guard<std::mutex> guard(rows.lock);
    rows.holdAt = 0;
  }
  rows.changed.notify_all();
  ahead.reset();
  EXPECT_EQ(1, rows.readsOf(11));
}

// A generated tree of folders as a listing reads it: each folder's entries
// come in batches of generated sizes, sub-folders among files; a folder may
// fail to open or fail its first read. Reads sleep now and then, so that the
// listers and the walk meet in every order.
struct Tree {
  struct Node {
    std::vector<std::vector<platform::DirectoryEntry>> batches;
    BackupListingAhead::End end;
  };
  std::map<int64_t, Node> folders;
  std::map<int64_t, std::atomic<int>> reads;
  // Folders the walk says it will walk and then skips, and batches after
  // which it stops reading its folder.
  std::set<int64_t> skipped;
  std::set<std::pair<int64_t, size_t>> stops;

  explicit Tree(uint32_t seed) {
    std::mt19937 random(seed);
    int64_t next = 2;
    std::vector<std::pair<int64_t, int>> todo{{1, 0}};  // folder, depth
    while (!todo.empty() && next < 400) {
      const auto folder = todo.back();
      todo.pop_back();
      Node& node = folders[folder.first];
      reads[folder.first] = 0;
      const int kind = static_cast<int>(random() % 20);
      if (kind == 0) {
        node.end = BackupListingAhead::End{2, false};
        continue;
      }
      if (kind == 1) {
        node.end = BackupListingAhead::End{5, true};
        continue;
      }
      const size_t batches = 1 + random() % (random() % 4 == 0 ? 9 : 2);
      for (size_t b = 0; b < batches; ++b) {
        node.batches.emplace_back();
        const size_t entries = random() % 7;
        for (size_t e = 0; e < entries; ++e) {
          platform::DirectoryEntry entry;
          entry.name = L"e" + std::to_wstring(e);
          if (folder.second < 6 && random() % 3 == 0) {
            entry.fileId = static_cast<uint64_t>(next++);
            entry.attributes = platform::FILE_ATTRIBUTE_DIRECTORY;
            todo.emplace_back(static_cast<int64_t>(entry.fileId), folder.second + 1);
            if (random() % 15 == 0) skipped.insert(static_cast<int64_t>(entry.fileId));
          } else {
            entry.fileId = static_cast<uint64_t>(100000 + next++);
          }
          node.batches.back().push_back(entry);
        }
        if (random() % 40 == 0) stops.insert({folder.first, b});
      }
    }
    // Sub-folders beyond the cap are empty folders.
    for (; !todo.empty(); todo.pop_back()) {
      folders[todo.back().first];
      reads[todo.back().first] = 0;
    }
  }

  BackupListingAhead::End read(int64_t id, const BackupListingAhead::Batch& batch) {
    ++reads.at(id);
    const Node& node = folders.at(id);
    std::minstd_rand pause(static_cast<uint32_t>(id));
    for (const auto& entries : node.batches) {
      if (pause() % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(pause() % 300));
      std::vector<platform::DirectoryEntry> given = entries;
      if (!batch(given)) return BackupListingAhead::End();
    }
    return node.end;
  }
};

std::wstring pathOf(int64_t id) { return L"C:\\f" + std::to_wstring(id); }

// Walks the tree from folder 1 depth first, as the backup walk does, each
// folder through `take` (ahead: with the tickets of expect), and writes what
// it met, in order.
void walkTree(Tree& tree, BackupListingAhead* ahead, int64_t id, uint64_t ticket, std::vector<std::string>& met) {
  size_t batchAt = 0;
  const BackupListingAhead::Batch walkBatch = [&](std::vector<platform::DirectoryEntry>& entries) {
    std::string names;
    std::vector<BackupListingAhead::Folder> children;
    for (const auto& entry : entries) {
      names += " " + std::to_string(entry.fileId);
      if (entry.attributes == platform::FILE_ATTRIBUTE_DIRECTORY)
        children.push_back(BackupListingAhead::Folder{static_cast<int64_t>(entry.fileId), pathOf(entry.fileId)});
    }
    met.push_back(std::to_string(id) + ":" + names);
    const uint64_t first = ahead != nullptr && !children.empty() ? ahead->expect(children) : 0;
    for (size_t i = 0; i < children.size(); ++i) {
      if (tree.skipped.count(children[i].id) != 0) continue;
      walkTree(tree, ahead, children[i].id, first != 0 ? first + i : 0, met);
    }
    if (first != 0) ahead->done(first, children.size());
    return tree.stops.count({id, batchAt++}) == 0;
  };
  const BackupListingAhead::End end =
      ahead != nullptr ? ahead->take(ticket, id, pathOf(id), walkBatch) : tree.read(id, walkBatch);
  met.push_back(std::to_string(id) + " end " + std::to_string(end.error) + (end.opened ? "" : " unopened"));
}

class ListingAheadTest : public ::testing::TestWithParam<int> {};

// Each generated tree is walked by reading each folder in turn, then with
// one, two and three listers ahead: the walk meets the same batches in the
// same order and the same ends; no folder is read twice, and every folder
// the walk took was read.
TEST_P(ListingAheadTest, TheWalkMeetsTheTreeAsReadingItItself) {
  const uint32_t seed = static_cast<uint32_t>(GetParam());
  std::vector<std::string> expected;
  {
    Tree tree(seed);
    walkTree(tree, nullptr, 1, 0, expected);
  }
  for (unsigned listers = 1; listers <= 3; ++listers) {
    Tree tree(seed);
    std::vector<std::string> met;
    {
      BackupListingAhead ahead([&](int64_t id, const std::wstring& path,
                                   const BackupListingAhead::Batch& batch) {
        EXPECT_EQ(pathOf(id), path);
        return tree.read(id, batch);
      }, listers);
      walkTree(tree, &ahead, 1, 0, met);
    }
    EXPECT_EQ(expected, met) << "seed " << seed << ", " << listers << " listers";
    for (const auto& read : tree.reads) EXPECT_LE(read.second.load(), 1) << "folder " << read.first;
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, ListingAheadTest, ::testing::Range(0, 60));

}  // namespace
