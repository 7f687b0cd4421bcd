// The engine killed in the middle of its transfers: a new process on the same
// task folder resumes the upload and the download from their stored plans,
// and the results are byte-identical, with nothing lost or doubled.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "foundation/ResultCodes.h"
#include "tests/common/test_engine_mgr_support.h"
#include "tests/support/RawDb.h"

extern char** environ;

namespace mgrtest {
namespace {

namespace fs = std::filesystem;

// The transfers' size: 120 MiB (above the four-thread threshold) unless
// VENDREL_KILL_TEST_MIB asks for another size (300 for the full run).
int64_t transferSize() {
  const char* mib = std::getenv("VENDREL_KILL_TEST_MIB");
  const long long value = mib != nullptr ? std::atoll(mib) : 0;
  return (value > 0 ? value : 120) * 1024 * 1024;
}

// Deterministic content, written in chunks.
void fillPattern(std::string& chunk, int64_t offset, unsigned seed) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    const uint64_t n = static_cast<uint64_t>(offset) + i;
    chunk[i] = static_cast<char>((n * 2654435761u >> 13) ^ (n >> 20) ^ seed);
  }
}

void writePattern(const std::string& path, int64_t size, unsigned seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
    fillPattern(chunk, done, seed);
    out.write(chunk.data(), static_cast<std::streamsize>(std::min<int64_t>(chunk.size(), size - done)));
  }
}

bool sameFiles(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary);
  std::ifstream y(b, std::ios::binary);
  if (!x || !y) return false;
  std::string bx(1 << 20, '\0');
  std::string by(1 << 20, '\0');
  while (true) {
    x.read(&bx[0], static_cast<std::streamsize>(bx.size()));
    y.read(&by[0], static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (bx.compare(0, x.gcount(), by, 0, y.gcount()) != 0) return false;
  }
}

class EngineKillTest : public EngineFixture {
 protected:
  pid_t spawnChild(const std::string& mode) {
    const std::vector<std::string> args = {VENDREL_TEST_ENGINE_CHILD,
                                           server->baseUrl(devserver::Service::Cloudapp),
                                           server->caCertFile(),
                                           "alice",
                                           "Pa55-alice",
                                           mode,
                                           narrow(winOf("up/big.bin")),
                                           std::to_string(folder),
                                           std::to_string(remoteFile),
                                           std::to_string(size),
                                           narrow(winOf("down")),
                                           std::to_string(24 * 1024 * 1024)};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ));
    return pid;
  }

  // Bytes the server received as upload parts, and the parts by number.
  int64_t uploadedBytes(std::map<std::string, int>* parts = nullptr) {
    int64_t bytes = 0;
    for (const auto& r : server->requests()) {
      if (r.method != "PUT" || r.path.find("/uploads/") == std::string::npos) continue;
      bytes += r.bodySize;
      if (parts != nullptr) ++(*parts)[r.query];
    }
    return bytes;
  }

  // Bytes of the download ranges the server was asked for, and the ranges.
  int64_t requestedBytes(std::map<std::string, int>* ranges = nullptr) {
    int64_t bytes = 0;
    for (const auto& r : server->requests()) {
      if (r.method != "GET" || r.path.find("/downloads/") == std::string::npos) continue;
      const std::string range = r.header("Range");
      if (ranges != nullptr) ++(*ranges)[range];
      long long first = 0;
      long long last = 0;
      if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) == 2) bytes += last - first + 1;
    }
    return bytes;
  }

  int64_t size = 0;
  int64_t folder = 0;
  int64_t remoteFile = 0;
};

TEST_F(EngineKillTest, AKilledEngineResumesBothTransfersFromTheirPlans) {
  devserver::Options options;
  options.certDir = drives->base().file("certs");
  server.reset(new devserver::DevServer(options));
  server->start();
  installDeviceLibrary();
  const devserver::Account alice = addServerUser("alice", "Pa55-alice");
  userId = alice.cloudUserId;
  size = transferSize();
  folder = seed().addFolder(userId, 0, "dest");
  writePattern(nativeOf("up/big.bin"), size, 1);
  writePattern(nativeOf("remote.src"), size, 2);
  remoteFile = seed().addFile(userId, folder, "remote.bin", vendrel::test::readFile(nativeOf("remote.src")));
  fs::create_directories(nativeOf("down"));

  // Three kills, each once both transfers are further along.
  const double points[] = {0.25, 0.5, 0.75};
  int kills = 0;
  for (double point : points) {
    const pid_t child = spawnChild(kills == 0 ? "queue" : "resume");
    ASSERT_GT(child, 0);
    const int64_t mark = static_cast<int64_t>(point * static_cast<double>(size));
    const bool reached = vendrel::test::waitUntil(
        [&] { return uploadedBytes() >= mark && requestedBytes() >= mark; }, std::chrono::seconds(600));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(reached) << "kill point " << point;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill point " << point;
    ++kills;
  }
  EXPECT_EQ(0, seed().childNamed(userId, folder, "big.bin")) << "the upload finished before the last kill";

  const pid_t last = spawnChild("resume");
  int status = 0;
  ::waitpid(last, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));

  const int64_t uploaded = seed().childNamed(userId, folder, "big.bin");
  ASSERT_NE(0, uploaded);
  EXPECT_EQ(1, seed().node(uploaded).versions);
  // The stored content may be kept as its parts: read it through the store.
  EXPECT_TRUE(seed().contentOf(uploaded) == vendrel::test::readFile(nativeOf("up/big.bin")))
      << "the stored content differs from the local file";
  EXPECT_TRUE(sameFiles(nativeOf("down/remote.bin"), nativeOf("remote.src")));

  // Resumed, not started again: apart from the parts and blocks in flight at
  // each kill (four threads each), every part and block went once.
  std::map<std::string, int> parts;
  const int64_t sent = uploadedBytes(&parts);
  int repeated = 0;
  for (const auto& part : parts) repeated += part.second - 1;
  EXPECT_LE(repeated, 4 * kills);
  EXPECT_LT(sent, size + size / 2);
  std::map<std::string, int> ranges;
  requestedBytes(&ranges);
  repeated = 0;
  for (const auto& range : ranges) repeated += range.second - 1;
  EXPECT_LE(repeated, 4 * kills);

  // Nothing left queued, each group finished once.
  const std::string tables = native(userDataRoot() + L"\\" + std::to_wstring(userId) + L"\\TransTaskTables");
  EXPECT_EQ(0, vendrel::test::RawDb(tables + "/root_table.db").scalar("SELECT COUNT(*) FROM tb_trans_root"));
  EXPECT_EQ(2, vendrel::test::RawDb(tables + "/complete_table.db")
                   .scalar("SELECT COUNT(*) FROM tb_trans_complete WHERE groupId IN ('kill-up','kill-down')"));
}

}  // namespace
}  // namespace mgrtest
