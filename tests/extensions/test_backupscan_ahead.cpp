// The stored rows of the folders a walk is about to list, read ahead on a
// thread of their own: each folder gets its own rows, in time or waited for;
// the folders the walk skips free their places; a failed read or an
// interrupted wait ends as a folder without rows.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
