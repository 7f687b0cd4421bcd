// File downloads against the fake server: the block plan, resumption,
// targets taken meanwhile, refused names, short and broken replies.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <set>
#include <thread>

#include "tests/common/test_xfer_support.h"
#include "tests/support/RawDb.h"
#include "tools/devserver/Seeding.h"

using namespace xfertest;

namespace {

// Fixture for the download tests. Each test seeds a remote file, runs one download through run()
// and then checks two sides: the Range headers the fake server recorded, which show the block
// plan, and the files left on the local drive.
class DownloadTest : public XferFixture {
 protected:
  void SetUp() override {
    XferFixture::SetUp();
    // A measured speed of 0 gives the tests a fixed starting point, since the speed decides the
    // block lengths after the first block. Tests about the plan set their own speed.
    setSpeed(downloadSpeedMeter(), 0);
  }
  // The ranges asked for, in order.
  std::vector<std::string> rangesAsked() {
    // The list covers what was recorded since the last clearRequests(), so a test clears before
    // the run it wants to judge. A request without the header would still take a place in the
    // list.
    std::vector<std::string> ranges;
    for (const auto& r : requestsTo("GET", "/downloads/")) ranges.push_back(r.header("Range"));
    return ranges;
  }
  // A missing file gives a marker instead of an empty string, so that comparing with "" proves the
  // file exists.
  std::string localContent(const std::string& rel) {
    return std::filesystem::exists(nativeOf(rel)) ? vendrel::test::readFile(nativeOf(rel)) : std::string("<none>");
  }
  // The id becomes a decimal string just as downloadOf() makes the node's source from it. Group
  // and source form the key, so both must be spelled the same way here.
  std::string temporaryOf(const std::wstring& group, int64_t id) {
    // Beside the target: "~vd", the key of the file's data node, ".download".
    return "~vd" + TransDataTable::uniqueId(group, std::to_wstring(id)) + ".download";
  }
};

// Size 0 leaves no byte range to ask for, so the file has to be created locally and still be
// announced as complete. The check against "" also fails when the file is absent.
TEST_F(DownloadTest, AnEmptyFileIsCreatedWithoutARequest) {
  int64_t id = seed->addFile(userId, 0, "empty.txt", "");
  server->clearRequests();
  ASSERT_EQ(0, run(downloadOf(L"empty", id, L"empty.txt", 0, winOf("down"))));
  EXPECT_TRUE(rangesAsked().empty());
  EXPECT_EQ("", localContent("down/empty.txt"));
  EXPECT_EQ(1u, notifier->textsOf(NOTIFY_TRANS_COMPLETE).size());
}

TEST_F(DownloadTest, UpToBigFileSizeIsOneBlockThenBlocksOfTenSecondsOfSpeed) {
  // BigFileSize 4 MiB for the test: exactly 4 MiB is one request; 4 MiB + 1
  // is 4 MiB and then one block of 1 byte.
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.bigFileSize = 4 * kMiB; });
  for (int64_t size : {4 * kMiB, 4 * kMiB + 1}) {
    // The size doubles as the pattern's seed, so the two files differ in content and one cannot
    // pass for the other.
    const std::string content = patternBytes(static_cast<size_t>(size), static_cast<unsigned>(size));
    int64_t id = seed->addFile(userId, 0, "b" + std::to_string(size), content);
    server->clearRequests();
    const std::string name = "b" + std::to_string(size);
    ASSERT_EQ(0, run(downloadOf(wide(name), id, wide(name), size, winOf("down"))));
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of content; the size
    // identifies the case instead.
    EXPECT_TRUE(content == localContent("down/" + name)) << size;
    std::vector<std::string> ranges = rangesAsked();
    if (size == 4 * kMiB) {
      EXPECT_EQ((std::vector<std::string>{"bytes=0-4194303"}), ranges);
    } else {
      // Range ends are inclusive, so the single byte at offset 4194304 is written with equal start
      // and end.
      EXPECT_EQ((std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-4194304"}), ranges);
    }
  }
}

TEST_F(DownloadTest, ThePlanAfterTheFirstBlockFollowsTheSpeed) {
  // BigFileSize 1 MiB, blocks of ten seconds of speed between MinPartSize
  // (1 MiB) and MaxPartSize (2 MiB); the manual clock keeps the speed.
  context->getConfigureMgr()->updateConfigure([](Configure& c) {
    c.bigFileSize = kMiB;
    c.minPartSize = kMiB;
    c.maxPartSize = 2 * kMiB;
  });
  struct Case {
    int64_t speed;
    int64_t size;
    std::vector<int64_t> blocks;  // after the first MiB
  };
  int round = 0;
  // Ten seconds at 104857 bytes/s is 1048570, just under 1 MiB, so the minimum applies. At 157286
  // it is 1572860, which lies between the limits and is used as it is, with 100 bytes left for the
  // last block. At 100 MiB/s it is 1000 MiB, cut to the 2 MiB maximum.
  for (const Case& c :
       {Case{104857, 4 * kMiB, {kMiB, kMiB, kMiB}}, Case{157286, kMiB + 2 * 1572860 + 100, {1572860, 1572860, 100}},
        Case{100 * kMiB, 5 * kMiB, {2 * kMiB, 2 * kMiB}}}) {
    ++round;
    // The speed has to be set before the run, because the plan under test is derived from it.
    setSpeed(downloadSpeedMeter(), c.speed);
    const std::string content = patternBytes(static_cast<size_t>(c.size), static_cast<unsigned>(round));
    const std::string name = "plan" + std::to_string(round);
    int64_t id = seed->addFile(userId, 0, name, content);
    server->clearRequests();
    ASSERT_EQ(0, run(downloadOf(wide(name), id, wide(name), c.size, winOf("down"))));
    EXPECT_TRUE(content == localContent("down/" + name));
    std::vector<std::string> expected{"bytes=0-1048575"};
    // Each expected range starts where the previous one ended. In the second case the first
    // planned block is 1048576 + 1572860 - 1, so "bytes=1048576-2621435".
    int64_t at = kMiB;
    for (int64_t length : c.blocks) {
      expected.push_back("bytes=" + std::to_string(at) + "-" + std::to_string(at + length - 1));
      at += length;
    }
    EXPECT_EQ(expected, rangesAsked()) << c.speed;
  }
}

// Also a download that an earlier build interrupted: its plan is stored
// under the old key of the data table and its bytes are in the file named
// from that key.
TEST_F(DownloadTest, AResumeFetchesOnlyTheBlocksNotDone) {
  const std::string content = patternBytes(static_cast<size_t>(8 * kMiB));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "stored by an earlier build" : "stored by this build");
    // A group of its own for each round gives each its own key, target name and temporary file, so
    // the second round cannot profit from the first.
    const std::wstring group = legacy ? L"resume-old" : L"resume";
    int64_t id = seed->addFile(userId, 0, narrow(group) + ".bin", content);
    const std::wstring source = std::to_wstring(id);
    auto node = downloadOf(group, id, group + L".bin", 8 * kMiB, winOf("down"));
    const std::string temporary =
        "down/~vd" +
        (legacy ? TransDataTable::legacyUniqueId(group, source) : TransDataTable::uniqueId(group, source)) +
        ".download";
    // An earlier attempt wrote blocks 0 and 2 of four, and 1 MiB of block 3.
    std::filesystem::create_directories(nativeOf("down"));
    // The temporary file has the full length from the start, with zeros where nothing has arrived.
    // Were a missing part not fetched, the zeros would show up in the final comparison.
    std::string partial(static_cast<size_t>(8 * kMiB), '\0');
    partial.replace(0, 2 * kMiB, content.substr(0, 2 * kMiB));
    partial.replace(4 * kMiB, 2 * kMiB, content.substr(4 * kMiB, 2 * kMiB));
    partial.replace(6 * kMiB, kMiB, content.substr(6 * kMiB, kMiB));
    vendrel::test::writeFile(nativeOf(temporary), partial);
    auto data = dataNodeOf(group, source);
    data->allocBlocks(4);
    for (int i = 0; i < 4; ++i) {
      // Blocks start at 0, 2, 4 and 6 MiB. Position is an offset in the whole file, not within the
      // block: block 2 starts at 4 MiB and, being done, stands at 6 MiB, while block 1 still
      // stands at its start, 2 MiB.
      data->blocks[i].start = i * 2 * kMiB;
      data->blocks[i].length = 2 * kMiB;
      data->blocks[i].position = data->blocks[i].start + (i % 2 == 0 ? 2 * kMiB : 0);
      data->blocks[i].done = i % 2 == 0 ? 1 : 0;
    }
    // Block 3 is half fetched, matching the 1 MiB copied into the partial file at 6 MiB. Plan and
    // file must agree here, or the finished content would be wrong.
    data->blocks[3].position = 7 * kMiB;
    ASSERT_EQ(0, tables->getDataTable()->replaceNode(data));
    if (legacy) {
      // Out of the cache, then the stored row under the old key.
      data.reset();
      ASSERT_EQ(0, tables->getDataTable()->flushCache());
      // The statement goes straight to the database file, past the table object, so the next
      // lookup under the new key finds no row and has to turn to the old one.
      vendrel::test::RawDb(nativeOf("tables/data_table.db"))
          .exec("UPDATE tb_trans_data SET uniqueId='" + TransDataTable::legacyUniqueId(group, source) +
                "' WHERE uniqueId='" + TransDataTable::uniqueId(group, source) + "'");
    }
    server->clearRequests();
    ASSERT_EQ(0, run(node));
    // Block 1 is asked for whole, from 2 MiB, and block 3 from its position of 7 MiB. Blocks 0 and
    // 2 cause no request.
    EXPECT_EQ((std::vector<std::string>{"bytes=2097152-4194303", "bytes=7340032-8388607"}), rangesAsked());
    EXPECT_TRUE(content == localContent("down/" + narrow(group) + ".bin"));
    EXPECT_FALSE(std::filesystem::exists(nativeOf(temporary)));
    // The count takes in the whole table, so a row left under either the old or the new key would
    // be noticed.
    EXPECT_EQ(0, vendrel::test::RawDb(nativeOf("tables/data_table.db")).scalar("select count(*) from tb_trans_data"));
  }
}

// A plan of two blocks is stored, but no temporary file is written for it, so its recorded
// progress has no bytes behind it. Trusting it would leave holes in the target; the expected
// single range covers all 3 MiB, 0 to 3145727.
TEST_F(DownloadTest, AResumedPlanWhoseFileVanishedStartsFromByteZero) {
  const std::string content = patternBytes(static_cast<size_t>(3 * kMiB));
  int64_t id = seed->addFile(userId, 0, "gone.bin", content);
  auto data = dataNodeOf(L"gone", std::to_wstring(id));
  data->allocBlocks(2);
  data->blocks[0] = st_AsyncTransBlock{kMiB, kMiB, 0, 1, {}};
  data->blocks[1] = st_AsyncTransBlock{2 * kMiB, kMiB, kMiB, 0, {}};
  ASSERT_EQ(0, tables->getDataTable()->replaceNode(data));
  server->clearRequests();
  ASSERT_EQ(0, run(downloadOf(L"gone", id, L"gone.bin", 3 * kMiB, winOf("down"))));
  EXPECT_EQ((std::vector<std::string>{"bytes=0-3145727"}), rangesAsked());
  EXPECT_TRUE(content == localContent("down/gone.bin"));
}

// Both targets exist before the download starts. Equal content counts as success and the temporary
// copy is removed; different content ends in 183, the Windows code ERROR_ALREADY_EXISTS.
TEST_F(DownloadTest, ATargetTakenMeanwhileIsKeptIdenticalOrRefusedWith183) {
  const std::string content = "the server's bytes";
  int64_t id = seed->addFile(userId, 0, "taken.txt", content);
  std::filesystem::create_directories(nativeOf("same"));
  std::filesystem::create_directories(nativeOf("other"));
  vendrel::test::writeFile(nativeOf("same/taken.txt"), content);
  vendrel::test::writeFile(nativeOf("other/taken.txt"), "the user's own file");
  EXPECT_EQ(0, run(downloadOf(L"same", id, L"taken.txt", static_cast<int64_t>(content.size()), winOf("same"))));
  EXPECT_EQ(content, localContent("same/taken.txt"));
  EXPECT_FALSE(std::filesystem::exists(nativeOf("same/" + temporaryOf(L"same", id))));
  EXPECT_EQ(183, run(downloadOf(L"other", id, L"taken.txt", static_cast<int64_t>(content.size()), winOf("other"))));
  // The user's file is untouched; the downloaded copy stays beside it.
  EXPECT_EQ("the user's own file", localContent("other/taken.txt"));
  EXPECT_EQ(content, localContent("other/" + temporaryOf(L"other", id)));
  auto failed = notifier->textsOf(NOTIFY_TRANS_FAILED);
  // Two downloads ran, but the one with the identical target must not be reported as failed.
  ASSERT_EQ(1u, failed.size());
  std::shared_ptr<st_AsyncTransRootNode> root;
  ASSERT_EQ(0, tables->getRootTable(ATT_Download)->getNode(L"other", root, false));
  // downloadOf() stored this row as ATS_Running, so the failed status and the code were set in the
  // course of the run.
  EXPECT_EQ(ATS_Failed, root->status);
  EXPECT_EQ(183, root->errorCode);
}

TEST_F(DownloadTest, AFailedDownloadLeavesAnExistingFileOfTheSameNameAlone) {
  const std::string content = patternBytes(3000);
  int64_t id = seed->addFile(userId, 0, "keep.txt", content);
  std::filesystem::create_directories(nativeOf("keep"));
  vendrel::test::writeFile(nativeOf("keep/keep.txt"), "precious");
  int script = server->script({"GET", "/ufm/api/v1/downloads/*", devserver::MatchKind::Glob, false},
                              devserver::ScriptedReply::error(500, "InternalError"), -1);
  // The test accepts any error code, because what matters is the file that was there before: it
  // must survive a download that never gets its data.
  EXPECT_NE(0, run(downloadOf(L"keep", id, L"keep.txt", 3000, winOf("keep"))));
  server->removeScript(script);
  EXPECT_EQ("precious", localContent("keep/keep.txt"));
}

TEST_F(DownloadTest, NamesThatLeaveTheFolderAreRefusedBeforeAnyFileOperation) {
  int64_t id = seed->addFile(userId, 0, "x.txt", "x");
  // The list holds the two special folder names, both kinds of separator inside a name, and a
  // climb out of the folder.
  for (const wchar_t* name : {L"..", L".", L"a\\b.txt", L"a/b.txt", L"..\\escape.txt"}) {
    server->clearRequests();
    // The run goes without the bookkeeping observer, so the refusal has to come from the operation
    // itself.
    EXPECT_EQ(RC_NAME_FILTERED, run(downloadOf(L"n", id, name, 1, winOf("names\\inner")), nullptr, false))
        << narrow(name);
    // An empty part matches any target, so this rules out GET requests of all kinds, not just
    // downloads.
    EXPECT_TRUE(requestsTo("GET", "").empty());
  }
  // Neither "names" nor "names/inner" may exist, which shows that the name is checked before the
  // target folder is created.
  EXPECT_FALSE(std::filesystem::exists(nativeOf("names")));
  std::wstring withNul(L"a");
  // The zero character is appended separately because a string built from a literal would end at
  // it. The name has three characters, but code reading it as a C string would see just "a".
  withNul.push_back(L'\0');
  withNul += L"b";
  EXPECT_EQ(RC_NAME_FILTERED, run(downloadOf(L"n", id, withNul, 1, winOf("names")), nullptr, false));
}

TEST_F(DownloadTest, AShortReplyFailsTheBlockForARetryAndKeepsWhatArrived) {
  const std::string content = patternBytes(4000);
  int64_t id = seed->addFile(userId, 0, "short.bin", content);
  devserver::ScriptedReply shortReply;
  shortReply.status = 206;
  shortReply.body = content.substr(0, 1500);
  // The header describes the 1500 bytes sent, out of 4000, so the reply is consistent in itself
  // yet shorter than the block needs.
  shortReply.headers.push_back({"Content-Range", "bytes 0-1499/4000"});
  int script = server->script({"GET", "/ufm/api/v1/downloads/*", devserver::MatchKind::Glob, false}, shortReply, 1);
  auto node = downloadOf(L"short", id, L"short.bin", 4000, winOf("down"));
  std::unique_ptr<XferTask> task;
  // The task is kept because its error message is read afterwards; without the last argument run()
  // would destroy it.
  EXPECT_EQ(RC_BODY_INCOMPLETE, run(node, nullptr, true, &task));
  server->removeScript(script);
  EXPECT_EQ("retry task", task->GetErrorMessage());
  EXPECT_FALSE(std::filesystem::exists(nativeOf("down/short.bin")));
  auto data = dataNodeOf(L"short", std::to_wstring(id));
  ASSERT_EQ(1, data->blockNum);
  // The position records the 1500 bytes that arrived while the block stays undone. That pair of
  // values is what lets the next attempt go on from there.
  EXPECT_EQ(1500, data->blocks[0].position);
  EXPECT_EQ(0, data->blocks[0].done);
  // The retry asks for the rest only.
  server->clearRequests();
  // A new node with the same group and id leads to the same stored plan, since the plan is looked
  // up by those two and not by the node object.
  ASSERT_EQ(0, run(downloadOf(L"short", id, L"short.bin", 4000, winOf("down"))));
  EXPECT_EQ((std::vector<std::string>{"bytes=1500-3999"}), rangesAsked());
  EXPECT_TRUE(content == localContent("down/short.bin"));
}

TEST_F(DownloadTest, ADroppedConnectionKeepsTheBytesThatArrived) {
  const std::string content = patternBytes(static_cast<size_t>(2 * kMiB));
  int64_t id = seed->addFile(userId, 0, "drop.bin", content);
  devserver::ScriptedReply broken;
  broken.status = 206;
  broken.body = content;
  broken.closeAfterBytes = kMiB;
  broken.headers.push_back({"Content-Range", "bytes 0-2097151/2097152"});
  int script = server->script({"GET", "/ufm/api/v1/downloads/*", devserver::MatchKind::Glob, false}, broken, 1);
  EXPECT_NE(0, run(downloadOf(L"drop", id, L"drop.bin", 2 * kMiB, winOf("down"))));
  server->removeScript(script);
  auto data = dataNodeOf(L"drop", std::to_wstring(id));
  ASSERT_EQ(1, data->blockNum);
  // How much reaches the client before the connection closes is not fixed, so only the limits are
  // checked: something was kept, and no more than the 1 MiB the server was to send.
  EXPECT_GT(data->blocks[0].position, 0);
  EXPECT_LE(data->blocks[0].position, kMiB);
  // Copied before the second run, which could change the node that data points to.
  const int64_t kept = data->blocks[0].position;
  server->clearRequests();
  ASSERT_EQ(0, run(downloadOf(L"drop", id, L"drop.bin", 2 * kMiB, winOf("down"))));
  EXPECT_EQ((std::vector<std::string>{"bytes=" + std::to_string(kept) + "-2097151"}), rangesAsked());
  EXPECT_TRUE(content == localContent("down/drop.bin"));
}

TEST_F(DownloadTest, FourBlockThreadsFetchALargeFile) {
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.bigFileSize = 10 * kMiB; });
  const std::string content = patternBytes(static_cast<size_t>(101 * kMiB));
  int64_t id = seed->addFile(userId, 0, "large.bin", content);
  auto observer = std::make_shared<RecordingObserver>();
  std::mutex mutex;
  std::set<std::thread::id> threads;
  observer->onProgress = [&](ITransmit*, int64_t) {
    // Block threads call this at the same time, and RecordingObserver releases its own lock before
    // the callback, so the set needs a lock here.
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(std::this_thread::get_id());
  };
  ASSERT_EQ(0, run(downloadOf(L"large", id, L"large.bin", 101 * kMiB, winOf("down")), observer));
  EXPECT_TRUE(content == localContent("down/large.bin"));
  // More than two is asked for instead of exactly four, as a thread that starts late may find no
  // block left and report nothing.
  EXPECT_GT(threads.size(), 2u);
  // The increments of all threads must add up to the file size, so no byte is reported twice or
  // left out.
  EXPECT_EQ(101 * kMiB, observer->total.load());
}

// A drive without room for the file: the download fails with
// ERROR_DISK_FULL (which the error files explain) and leaves no empty
// placeholder behind; the next attempt, with room, succeeds. The drive is
// a 64 KiB tmpfs mounted in a mount namespace of the download's own thread
// (its block threads inherit it; the rest of the process never sees it).
TEST_F(DownloadTest, ADriveWithoutRoomLeavesNoPlaceholder) {
  const int64_t size = 256 * 1024;
  const std::string content = patternBytes(static_cast<size_t>(size));
  const int64_t id = seed->addFile(userId, 0, "room.bin", content);
  const std::string folder = nativeOf("full");
  // The folder must exist before the thread starts, as it is the mount point.
  std::filesystem::create_directories(folder);
  // GTEST_SKIP inside the lambda would return from the lambda alone, so the reason is carried out
  // in this string and the test skips after the join.
  std::string unavailable;
  int result = 0;
  std::vector<std::string> left;
  std::thread worker([&] {
    // Mounts are made private before the tmpfs is mounted; with shared propagation the small drive
    // could appear in the rest of the system too. These calls need privileges, and where they are
    // refused the test is skipped.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      unavailable = std::strerror(errno);
      return;
    }
    result = run(downloadOf(L"room", id, L"room.bin", size, winOf("full")));
    // The listing has to happen in this thread, because outside its namespace the same path shows
    // the ordinary folder beneath the mount.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  });
  // After the join, result, left and unavailable can be read without a lock.
  worker.join();
  if (!unavailable.empty()) GTEST_SKIP() << "no private tmpfs for the full drive: " << unavailable;
  EXPECT_EQ(112, result);
  // The streamed left.front() is evaluated only when the check fails, that is, when the list has
  // an element.
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_TRUE(rangesAsked().empty()) << "nothing is fetched without room";

  // This run is on the test's own thread, which never entered the namespace, so the same path now
  // has room.
  ASSERT_EQ(0, run(downloadOf(L"room", id, L"room.bin", size, winOf("full"))));
  EXPECT_TRUE(content == localContent("full/room.bin"));
}

}  // namespace
