// The transfer engine end to end through its public interface against the
// fake server: queued uploads and downloads of a large file and of a folder
// tree run to completion, and a second engine on the same folder finishes
// what the first one left.
#include <chrono>
#include <filesystem>
#include <map>

#include "common/context/WorkModeMgr.h"
#include "foundation/ResultCodes.h"
#include "tests/common/test_engine_mgr_support.h"
#include "tests/support/RawDb.h"

namespace mgrtest {
namespace {

namespace fs = std::filesystem;

// Bytes that differ from file to file and do not repeat within a part.
std::string patternOf(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

// Every file below `root`, by relative path, with its content.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = vendrel::test::readFile(entry.path().string());
    }
  }
  return files;
}

// Every folder below `root`, by relative path.
std::vector<std::string> foldersBelow(const std::string& root) {
  std::vector<std::string> folders;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) folders.push_back(fs::relative(entry.path(), root).string());
  }
  return folders;
}

class EngineE2ETest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    loginToServer();
    destination = seed().addFolder(userId, 0, "dest");
  }

  // A tree of nested folders with `files` small files and one empty file.
  void makeTree(const std::string& rel, int files) {
    for (int i = 0; i < files; ++i) {
      const std::string folder = rel + "/d" + std::to_string(i % 4) + (i % 3 == 0 ? "/deep/er" : "");
      writeLocal(folder + "/f" + std::to_string(i) + ".txt", patternOf(100 + (i * 37) % 3000, i + 7));
    }
    writeLocal(rel + "/d1/empty.txt", "");
  }

  // The server's node at a relative path below `parent` (0 when missing).
  int64_t remoteAt(int64_t parent, const std::string& rel) {
    int64_t node = parent;
    for (const auto& part : fs::path(rel)) {
      node = seed().childNamed(userId, node, part.string());
      if (node == 0) return 0;
    }
    return node;
  }

  void expectSameTreeOnServer(const std::string& localRoot, int64_t remoteRoot) {
    for (const std::string& folder : foldersBelow(localRoot)) {
      EXPECT_NE(0, remoteAt(remoteRoot, folder)) << folder;
    }
    for (const auto& file : filesBelow(localRoot)) {
      const int64_t id = remoteAt(remoteRoot, file.first);
      ASSERT_NE(0, id) << file.first;
      EXPECT_TRUE(seed().contentOf(id) == file.second) << file.first;
    }
  }

  void waitDone(const std::wstring& group) {
    ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE, group, 600)) << narrow(group);
  }

  int64_t destination = 0;
};

TEST_F(EngineE2ETest, UploadsAndDownloadsOfAFileAndATreeArriveIntact) {
  const std::string big = patternOf(12 * 1024 * 1024, 3);
  const std::wstring bigPath = writeLocal("up/big.bin", big);
  makeTree("up/tree", 200);
  startEngine();
  setWorkMode(WorkMode_Online);

  ASSERT_EQ(0, engine->uploads({uploadParam(L"up-big", bigPath, 1, static_cast<int64_t>(big.size()), destination),
                                uploadParam(L"up-tree", winOf("up/tree"), 0, 0, destination)},
                               ATT_Upload, userId));
  waitDone(L"up-big");
  waitDone(L"up-tree");

  const int64_t bigId = remoteAt(destination, "big.bin");
  ASSERT_NE(0, bigId);
  EXPECT_TRUE(seed().contentOf(bigId) == big);
  const int64_t treeId = remoteAt(destination, "tree");
  ASSERT_NE(0, treeId);
  expectSameTreeOnServer(nativeOf("up/tree"), treeId);

  // Finished groups are in the completion table and nowhere else.
  std::shared_ptr<st_AsyncTransCompleteNode> done;
  EXPECT_EQ(0, engine->getHistoricalTask(L"up-big", done));
  EXPECT_EQ(0, engine->getHistoricalTask(L"up-tree", done));
  EXPECT_EQ(0, engine->getTasksCount(ATT_Upload | ATT_Download));
  EXPECT_FALSE(fs::exists(detailFile(L"up-tree")));
  EXPECT_GT(notifier->count(NOTIFY_TRANS_PROGRESS), 0u);

  // The tree back into another folder.
  fs::create_directories(nativeOf("down"));
  ASSERT_EQ(0, engine->downloads({downloadParam(L"down-tree", treeId, L"tree", 0, 0, winOf("down"))},
                                 ATT_Download, userId));
  ASSERT_EQ(0, engine->downloads({downloadParam(L"down-big", bigId, L"big.bin", 1, static_cast<int64_t>(big.size()),
                                                winOf("down"))},
                                 ATT_Download, userId));
  waitDone(L"down-tree");
  waitDone(L"down-big");
  EXPECT_EQ(filesBelow(nativeOf("up/tree")), filesBelow(nativeOf("down/tree")));
  EXPECT_EQ(foldersBelow(nativeOf("up/tree")).size(), foldersBelow(nativeOf("down/tree")).size());
  EXPECT_TRUE(vendrel::test::readFile(nativeOf("down/big.bin")) == big);
  EXPECT_EQ(0, engine->getTasksCount(ATT_Upload | ATT_Download));
  EXPECT_EQ(0u, notifier->count(NOTIFY_TRANS_FAILED));
}

// A logout in the middle of the work and a new login on the same folder: the
// new engine finishes the half-done group and, once resumed, the paused one.
TEST_F(EngineE2ETest, ANewEngineOnTheSameFolderFinishesAPausedAndAHalfDoneGroup) {
  makeTree("up/paused", 40);
  makeTree("up/half", 120);
  startEngine();
  ASSERT_EQ(0, engine->uploads({uploadParam(L"paused", winOf("up/paused"), 0, 0, destination)}, ATT_Upload, userId));
  ASSERT_EQ(0, engine->pauseTask(L"paused"));
  ASSERT_EQ(0, engine->uploads({uploadParam(L"half", winOf("up/half"), 0, 0, destination)}, ATT_Upload, userId));
  setWorkMode(WorkMode_Online);
  // Stop once some of the files have arrived.
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] {
        const int64_t tree = remoteAt(destination, "half");
        return tree != 0 && remoteAt(tree, "d0/f4.txt") != 0;
      },
      std::chrono::seconds(300)));
  // Going offline stops the engine's threads while the work-mode manager
  // holds its lock: the change must come through (no engine thread may wait
  // on that lock meanwhile).
  setWorkMode(WorkMode_Offline);
  EXPECT_EQ(WorkMode_Offline, context->getWorkmodeMgr()->getWorkMode());
  restartHub();
  EXPECT_EQ(0, remoteAt(destination, "paused"));
  const int64_t halfTree = remoteAt(destination, "half");
  ASSERT_NE(0, halfTree);
  EXPECT_EQ(0, remoteAt(halfTree, "d1/empty.txt")) << "the group was done before the stop";

  login();
  startEngine();
  std::shared_ptr<st_AsyncTransRootNode> paused;
  ASSERT_EQ(0, engine->getTask(L"paused", paused));
  EXPECT_EQ(ATS_Paused, paused->status);
  ASSERT_EQ(0, engine->resumeTask(L"paused"));
  setWorkMode(WorkMode_Online);
  waitDone(L"half");
  waitDone(L"paused");
  expectSameTreeOnServer(nativeOf("up/half"), halfTree);
  expectSameTreeOnServer(nativeOf("up/paused"), remoteAt(destination, "paused"));
  EXPECT_EQ(0, engine->getTasksCount(ATT_Upload));
}

// Groups added to an idle engine start at once: the scan thread (2 s) and the
// schedule thread (200 ms) do not finish their idle pauses first. The clock
// is frozen while the file goes up, so only a wake can start it; the folder
// needs the clock to move for the threads' short pauses, and is done long
// before the scan thread's idle pause would have ended.
TEST_F(EngineE2ETest, GroupsAddedToAnIdleEngineStartWithoutWaitingForItsPauses) {
  platform::ManualClock& clock = manualClock();
  const std::wstring file = writeLocal("idle/one.txt", "one");
  writeLocal("idle/tree/a.txt", "alpha");
  startEngine();
  setWorkMode(WorkMode_Online);
  // Both threads find nothing to do and settle in their idle pauses.
  const uint64_t settled = clock.tickMs() + 500;
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    if (clock.sleepers() > 0 && clock.tickMs() < settled) clock.advance(1);
    return clock.tickMs() >= settled;
  }));

  const uint64_t frozenAt = clock.tickMs();
  ASSERT_EQ(0, engine->uploads({uploadParam(L"idle-file", file, 1, 3, destination)}, ATT_Upload, userId));
  ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE, L"idle-file", 60)) << "not started on a frozen clock";
  EXPECT_EQ(frozenAt, clock.tickMs());

  ASSERT_EQ(0, engine->uploads({uploadParam(L"idle-tree", winOf("idle/tree"), 0, 0, destination)}, ATT_Upload,
                               userId));
  // The clock moves 1 ms per 10 ms of real time at most, so a slow machine
  // does not run it up to the scan thread's pause (about 1.5 s away).
  const uint64_t addedAt = clock.tickMs();
  auto lastMove = std::chrono::steady_clock::now();
  ASSERT_TRUE(vendrel::test::waitUntil(
      [&] {
        if (notifier->count(NOTIFY_TRANS_COMPLETE) >= 2) return true;
        const auto now = std::chrono::steady_clock::now();
        if (clock.sleepers() > 0 && now - lastMove >= std::chrono::milliseconds(10)) {
          clock.advance(1);
          lastMove = now;
        }
        return false;
      },
      std::chrono::seconds(120)));
  EXPECT_LT(clock.tickMs() - addedAt, 1000u) << "clock milliseconds from the add to the folder's completion";
  EXPECT_EQ("alpha", seed().contentOf(remoteAt(destination, "tree/a.txt")));
  EXPECT_EQ("one", seed().contentOf(remoteAt(destination, "one.txt")));
}

}  // namespace
}  // namespace mgrtest
