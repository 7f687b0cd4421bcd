// The engine against a server that misbehaves: dropped connections and an
// expired upload address are retried until every transfer completes; a file
// that keeps failing ends in the error list after the retry limit; transfers
// that find no descriptor free are retried until there is one.
#include <cerrno>
#include <filesystem>
#include <map>

#include "common/context/ConfigureMgr.h"
#include "common/context/WorkModeMgr.h"
#include "foundation/ResultCodes.h"
#include "platform/File.h"
#include "tests/common/test_engine_mgr_support.h"

namespace mgrtest {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

class EngineFaultTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    loginToServer();
    destination = seed().addFolder(userId, 0, "dest");
    context->getConfigureMgr()->updateConfigure([](Configure& c) {
      c.retryTaskInterval = 100;
      c.retryTaskTimes = 2;
    });
  }
  int64_t destination = 0;
};

TEST_F(EngineFaultTest, DroppedConnectionsAndAnExpiredAddressAreRetriedToTheEnd) {
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.retryTaskTimes = 20; });
  const std::string big = bytesOf(11 * 1024 * 1024, 5);
  const std::wstring bigPath = writeLocal("up/big.bin", big);
  for (int i = 0; i < 40; ++i) writeLocal("up/tree/s" + std::to_string(i % 3) + "/f" + std::to_string(i), bytesOf(500 + i, i));
  const std::string remoteBytes = bytesOf(6 * 1024 * 1024 + 3, 9);
  const int64_t remoteFile = seed().addFile(userId, destination, "remote.bin", remoteBytes);

  // One request in twenty loses its connection; the first upload address
  // handed out has expired already.
  devserver::ScriptedReply drop;
  drop.drop = true;
  drop.every = 20;
  const int dropped = server->script({"*", "/", devserver::MatchKind::Prefix}, drop, -1);
  seed().expireNextUploads(1);

  startEngine();
  setWorkMode(WorkMode_Online);
  ASSERT_EQ(0, engine->uploads({uploadParam(L"f-big", bigPath, 1, static_cast<int64_t>(big.size()), destination),
                                uploadParam(L"f-tree", winOf("up/tree"), 0, 0, destination)},
                               ATT_Upload, userId));
  fs::create_directories(nativeOf("down"));
  ASSERT_EQ(0, engine->downloads({downloadParam(L"f-down", remoteFile, L"remote.bin", 1,
                                                static_cast<int64_t>(remoteBytes.size()), winOf("down"))},
                                 ATT_Download, userId));
  for (const wchar_t* group : {L"f-big", L"f-tree", L"f-down"}) {
    EXPECT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE, group, 600)) << narrow(group);
  }
  // A dropped request of a single-file group fails that run, which is
  // reported (204) and retried; which requests are dropped depends on how the
  // threads' requests interleave. The folder group never fails, and the last
  // word on every group is its completion.
  std::map<std::wstring, int> last;
  for (const NOTIFY_PARAM& p : notifier->posted()) {
    if (p.code != NOTIFY_TRANS_FAILED && p.code != NOTIFY_TRANS_COMPLETE) continue;
    last[p.param1] = p.code;
    EXPECT_FALSE(p.code == NOTIFY_TRANS_FAILED && p.param1 == L"f-tree");
  }
  for (const wchar_t* group : {L"f-big", L"f-tree", L"f-down"}) {
    EXPECT_EQ(NOTIFY_TRANS_COMPLETE, last[group]) << narrow(group);
  }

  const int64_t bigId = seed().childNamed(userId, destination, "big.bin");
  ASSERT_NE(0, bigId);
  EXPECT_TRUE(seed().contentOf(bigId) == big);
  const int64_t tree = seed().childNamed(userId, destination, "tree");
  for (int i = 0; i < 40; ++i) {
    const int64_t folder = seed().childNamed(userId, tree, "s" + std::to_string(i % 3));
    const int64_t id = seed().childNamed(userId, folder, "f" + std::to_string(i));
    ASSERT_NE(0, id) << i;
    EXPECT_TRUE(seed().contentOf(id) == bytesOf(500 + i, i)) << i;
  }
  EXPECT_TRUE(vendrel::test::readFile(nativeOf("down/remote.bin")) == remoteBytes);
  EXPECT_GT(server->scriptHits(dropped), 0);
}

TEST_F(EngineFaultTest, AFileThatKeepsFailingEndsInTheErrorListAfterTheRetryLimit) {
  const std::wstring path = writeLocal("bad.bin", bytesOf(3000, 1));
  devserver::ScriptedReply drop;
  drop.drop = true;
  server->script({"PUT", "/ufm/api/v1/uploads/", devserver::MatchKind::Prefix}, drop, -1);

  startEngine();
  setWorkMode(WorkMode_Online);
  ASSERT_EQ(0, engine->uploads({uploadParam(L"bad", path, 1, 3000, destination)}, ATT_Upload, userId));
  // Each failed run is reported; the last one is final.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notifier->count(NOTIFY_TRANS_FAILED) >= 3; },
                                       std::chrono::seconds(600)));

  std::list<std::shared_ptr<st_AsyncTransDetailNode>> errors;
  ASSERT_EQ(0, engine->getErrorTasks(L"bad", errors, nullptr));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(ATS_Failed, errors.front()->status);
  EXPECT_EQ(-2052, errors.front()->errorCode);
  size_t puts = 0;
  for (const auto& r : server->requests()) puts += r.method == "PUT" && r.path.find("/uploads/") != std::string::npos;
  // The first run and two retries.
  EXPECT_EQ(3u, puts);
  EXPECT_EQ(0, seed().childNamed(userId, destination, "bad.bin"));
}

// The process has no descriptor left for a local file (the system's own
// error, as an open meets it under RLIMIT_NOFILE): an upload and a download
// fail for it, are retried, and complete once files open again.
TEST_F(EngineFaultTest, TransfersThatFindNoDescriptorFreeAreRetriedOnceThereIsOne) {
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.retryTaskTimes = 50; });
  const std::string downBytes = bytesOf(5000, 4);
  const int64_t remoteFile = seed().addFile(userId, destination, "down.bin", downBytes);
  startEngine();
  setWorkMode(WorkMode_Online);

  struct Refusal {
    explicit Refusal(int err) { platform::refuseFileOpensForTests(err); }
    ~Refusal() { platform::refuseFileOpensForTests(0); }
  };
  for (const int err : {EMFILE, ENFILE}) {
    SCOPED_TRACE(err == EMFILE ? "EMFILE" : "ENFILE");
    const std::wstring up = L"up-" + std::to_wstring(err);
    const std::wstring down = L"down-" + std::to_wstring(err);
    const std::string name = "up-" + std::to_string(err) + ".bin";
    const std::string upBytes = bytesOf(3000, static_cast<unsigned>(err));
    const std::wstring upPath = writeLocal("few/" + name, upBytes);
    const std::string folder = "few/down-" + std::to_string(err);
    fs::create_directories(nativeOf(folder));
    const size_t failedBefore = notifier->count(NOTIFY_TRANS_FAILED);
    {
      Refusal refusal(err);
      ASSERT_EQ(0, engine->uploads({uploadParam(up, upPath, 1, static_cast<int64_t>(upBytes.size()), destination)},
                                   ATT_Upload, userId));
      ASSERT_EQ(0, engine->downloads({downloadParam(down, remoteFile, L"down.bin", 1,
                                                    static_cast<int64_t>(downBytes.size()), winOf(folder))},
                                     ATT_Download, userId));
      // Both fail, and again on a retry.
      ASSERT_TRUE(vendrel::test::waitUntil(
          [&] { return notifier->count(NOTIFY_TRANS_FAILED) >= failedBefore + 4; }, std::chrono::seconds(120)));
    }
    for (const std::wstring& group : {up, down}) {
      EXPECT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE, group, 120)) << narrow(group);
    }
    EXPECT_TRUE(vendrel::test::readFile(nativeOf(folder + "/down.bin")) == downBytes);
    const int64_t upId = seed().childNamed(userId, destination, name);
    ASSERT_NE(0, upId);
    EXPECT_TRUE(seed().contentOf(upId) == upBytes);
  }
}

}  // namespace
}  // namespace mgrtest
