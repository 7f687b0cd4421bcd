// The transfer list that the engine keeps in memory (readTaskListing) against
// a fresh read of its rows (getTasks of each type), while real transfers
// queue, run, fail, pause, resume, finish and are deleted, and after a new
// engine opens the same tables.
#include <filesystem>

#include "common/context/WorkModeMgr.h"
#include "foundation/ResultCodes.h"
#include "tests/common/test_engine_mgr_support.h"

namespace mgrtest {
namespace {

// Writes the fields that name a task and leaves the line open for values() to finish. Both reads
// use this same function, listed() by handing it to the engine and fresh() by calling it per row,
// so a difference between the texts comes from the data and not from the format.
void head(const st_AsyncTransRootNode& n, std::string& out) {
  out += narrow(n.groupId + L"|" + n.source + L"|" + n.parent + L"|" + n.name + L"|" + std::to_wstring(n.type) +
                L"|" + std::to_wstring(n.fileType));
}

// Starts with the separator that follows the last field of head() and ends the line, so one task
// gives one line. A new field belongs in the copy in fresh() too, or it stays zero there.
std::string values(const TransRootTable::ListedTask& t) {
  return "|" + std::to_string(t.status) + "|" + std::to_string(t.statusEx) + "|" + std::to_string(t.userId) + "|" +
         std::to_string(t.userType) + "|" + std::to_string(t.size) + "|" + std::to_string(t.transedSize) + "|" +
         std::to_string(t.errorCode) + "\n";
}

class EngineListingTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    loginToServer();
    destination = seed().addFolder(userId, 0, "dest");
  }

  std::string listed() {
    std::string text;
    // The types are asked for in the order of the loop in fresh(); the texts are compared whole,
    // so another order would count as a difference.
    EXPECT_EQ(0, engine->readTaskListing(&head, {ATT_Upload, ATT_Download}, nullptr,
                                         [&](const TransRootTable::ListedTask& t) {
                                           // The head comes with its length, so the append does
                                           // not depend on a terminating zero.
                                           text.append(t.head, t.headSize);
                                           text += values(t);
                                         }));
    return text;
  }

  std::string fresh() {
    std::string text;
    for (int type : {ATT_Upload, ATT_Download}) {
      std::list<std::shared_ptr<st_AsyncTransRootNode>> tasks;
      TaskPage page{0, -1};
      // A type whose read returns an error adds no lines, just like a type without tasks.
      if (engine->getTasks(type, tasks, &page) != 0) continue;
      for (const auto& n : tasks) {
        head(*n, text);
        // Zeroed first: the head pointer and its size stay unset here, and values() does not read
        // them.
        TransRootTable::ListedTask t{};
        t.status = n->status;
        t.statusEx = n->statusEx;
        t.userId = n->userId;
        t.userType = n->userType;
        t.size = n->size;
        t.transedSize = n->transedSize;
        t.errorCode = n->errorCode;
        text += values(t);
      }
    }
    return text;
  }

  // The engine's threads change rows at any time: the two reads agree once
  // no change falls between them.
  void expectSame(const char* when) {
    // Declared outside the lambda so that a timeout prints the last pair compared.
    std::string a, b;
    const bool same = vendrel::test::waitUntil(
        [&] {
          a = listed();
          b = fresh();
          return a == b;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(same) << when << "\nlisted:\n" << a << "rows:\n" << b;
  }

  // Gives -1 when the engine does not return the task, so a poll for a status simply goes on.
  int statusOf(const std::wstring& group) {
    std::shared_ptr<st_AsyncTransRootNode> task;
    return engine->getTask(group, task) == 0 ? task->status : -1;
  }

  int64_t destination = 0;
};

TEST_F(EngineListingTest, FollowsTheRowsThroughTransfersAndANewEngine) {
  writeLocal("up/tree/a.txt", "alpha");
  writeLocal("up/tree/sub/b.txt", std::string(5000, 'b'));
  const std::wstring file = writeLocal("up/one.bin", std::string(300 * 1024, 'x'));
  const std::wstring later = writeLocal("up/later.bin", "later");
  std::filesystem::create_directories(nativeOf("down"));
  startEngine();
  ASSERT_EQ(0, engine->uploads({uploadParam(L"one", file, 1, 300 * 1024, destination),
                                uploadParam(L"tree", winOf("up/tree"), 0, 0, destination),
                                uploadParam(L"later", later, 1, 5, destination)},
                               ATT_Upload, userId));
  // No file is seeded under the id 987654; the test waits below for this group to fail, which
  // leaves a failed row to compare.
  ASSERT_EQ(0, engine->downloads({downloadParam(L"gone", 987654, L"gone.bin", 1, 10, winOf("down"))}, ATT_Download,
                                 userId));
  expectSame("queued");
  // Paused before the engine goes online, so this group stays in the list while the others run.
  ASSERT_EQ(0, engine->pauseTask(L"later"));
  expectSame("one paused");

  setWorkMode(WorkMode_Online);
  ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE, L"one", 300));
  ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE, L"tree", 300));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return statusOf(L"gone") == ATS_Failed; }, std::chrono::seconds(120)));
  expectSame("finished and failed");

  ASSERT_EQ(0, engine->resumeTask(L"later"));
  ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE, L"later", 300));
  expectSame("resumed and finished");

  ASSERT_EQ(0, engine->pauseTask(ATT_Upload | ATT_Download));
  // Added after the pause of both types, so it needs a pause of its own.
  ASSERT_EQ(0, engine->uploads({uploadParam(L"again", later, 1, 5, destination)}, ATT_Upload, userId));
  ASSERT_EQ(0, engine->pauseTask(L"again"));
  expectSame("all paused, one added");

  setWorkMode(WorkMode_Offline);
  restartHub();
  login();
  startEngine();
  expectSame("a new engine on the same tables");
  ASSERT_EQ(0, engine->resumeTask(ATT_Upload | ATT_Download));
  ASSERT_EQ(0, engine->deleteTask(L"gone"));
  expectSame("resumed, one deleted");
  ASSERT_EQ(0, engine->deleteTask(ATT_Upload));
  expectSame("every upload deleted");
  // Two equal texts could both still hold rows; this shows that the list really is empty.
  EXPECT_EQ("", listed());
}

}  // namespace
}  // namespace mgrtest
