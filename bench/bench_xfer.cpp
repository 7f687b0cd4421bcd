// One large file moved through the transfer operations and through the usual
// command-line clients, against the same fake cloud server (HTTPS on the
// loopback) in the same run: the upload through RestUpload with one and with
// four part threads beside `curl -T` to the upload address, the download
// through RestDownload with one and with four block threads beside `curl -o`
// and `aria2c -x4 -s4` of the same file. All write to and read from real
// files in a private temporary folder.
//
//     vendrel-bench-xfer [--size MiB] [--repeat N] [--only upload|download]
//                        [--clock real|still]
//
// --only runs one direction (its goals alone decide the exit code); the
// download then uses a file stored by one untimed upload.
//
// --clock real (the default) runs the operations as the product does: the
// part and block sizes follow the last measured speed, which is seeded before
// each timed operation with the speed that curl reached on the same link (a
// service that has moved files before knows it), so an upload sends parts of
// 60 s of speed capped at MaxPartSize and a download fetches a first block
// of up to BigFileSize and then blocks of 10 s of speed. --clock still stops
// the clock: the meters stay at zero and every part and block has the
// minimum size (5 MiB), which shows the transport and the server with the
// most parallel work the rules allow.
//
// Also printed: the whole-file fingerprint that the upload computes before
// its pre-upload, timed alone.
// Prints each operation's best time and its ratio to the reference client;
// exits 1 when a goal is missed (upload on one thread above 1.05 times curl,
// on four threads above 0.8 times curl, download on four threads above
// aria2c), 2 when the run itself fails.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchCloud.h"
#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/Fingerprint.h"
#include "common/transfer/LocalMemoryFile.h"
#include "common/transfer/RestDownload.h"
#include "common/transfer/RestUpload.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableMgr.h"
#include "common/transfer/TransTask.h"
#include "net/records/JsonParser.h"
#include "net/records/Records.h"
#include "net/rest/RestClient.h"
#include "platform/ManualClock.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Seeding.h"
#include "tests/support/TransferDefaults.h"

extern char** environ;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

std::wstring wide(const std::string& s) { return platform::utf8ToWide(s.data(), s.size()); }

// Runs a program found on PATH with its output (stdout and stderr)
// collected; returns its exit status, or -1 when it could not be started.
int run(const std::vector<std::string>& args, std::string* output = nullptr) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string collected;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) collected.append(chunk, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (output) *output = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CPU seconds of this process (client and in-process server) and of its
// finished children (curl, aria2c) so far.
double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage;
    if (::getrusage(who, &usage) != 0) continue;
    total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The CPU seconds of the last work that secondsOf timed.
double lastCpuSeconds = 0;

double secondsOf(const std::function<void()>& work) {
  const double cpuStart = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  work();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  lastCpuSeconds = cpuSeconds() - cpuStart;
  return seconds;
}

// Writes `size` bytes that do not compress: a random MiB, varied per MiB.
void writeSource(const std::string& path, int64_t size) {
  std::vector<unsigned char> block(kMiB);
  std::mt19937 random(12345);
  for (auto& b : block) b = static_cast<unsigned char>(random());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int64_t at = 0; at < size; at += kMiB) {
    block[0] = static_cast<unsigned char>(at / kMiB);
    block[1] = static_cast<unsigned char>(at / kMiB >> 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, size - at)));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Changes eight bytes of the file, so that the server holds no file with its
// content yet (which would make the next upload an instant one).
void patch(const std::string& path, int64_t stamp) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(8);
  file.write(reinterpret_cast<const char*>(&stamp), sizeof stamp);
  if (!file) throw std::runtime_error("cannot change " + path);
}

// A pool task for one detail row that runs the operation as the engine's
// task does: transmit, then complete.
class BenchTask : public TransTask {
 public:
  BenchTask(UserContext* context, std::shared_ptr<st_AsyncTransDetailNode> node, TransDataTable* data)
      : context_(context), node_(std::move(node)), data_(data) {}

  void run() override {
    if (node_->rootNode->type == ATT_Download)
      operation_.reset(new RestDownload(context_, this));
    else
      operation_.reset(new RestUpload(context_, this));
    operation_->setSerializer(data_);
    operation_->transmit();
    operation_->complete();
  }
  std::shared_ptr<st_AsyncTransDetailNode>& getDetailNode() override { return node_; }
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override { return notifies_; }

 private:
  UserContext* context_;
  std::shared_ptr<st_AsyncTransDetailNode> node_;
  TransDataTable* data_;
  std::list<std::shared_ptr<ITransmitNotify>> notifies_;
  std::unique_ptr<ITransmit> operation_;
};

struct Row {
  std::string name;
  double best = 1e30;
  double cpu = 0;  // CPU seconds of the best run
  void note(double seconds) {
    if (seconds < best) {
      best = seconds;
      cpu = lastCpuSeconds;
    }
  }
};

// Makes `meter` report `bytesPerSecond` as the last measured speed (a
// sample of one second ending now). Only with a clock that moves.
void seedSpeed(SpeedMeter& meter, double bytesPerSecond) {
  SpeedSample sample;
  sample.startTick = transferTickCount() - 1000;
  meter.measure(sample, static_cast<int64_t>(bytesPerSecond));
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMiB = 1024;
  int repeat = 1;
  std::string only;
  std::string clockKind = "real";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--size") sizeMiB = std::atoll(argv[i + 1]);
    if (opt == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--only") only = argv[i + 1];
    if (opt == "--clock") clockKind = argv[i + 1];
  }
  if (clockKind != "real" && clockKind != "still") {
    std::fprintf(stderr, "vendrel-bench-xfer: --clock takes real or still\n");
    return 2;
  }
  const bool stillClock = clockKind == "still";
  if (!only.empty() && only != "upload" && only != "download") {
    std::fprintf(stderr, "vendrel-bench-xfer: --only takes upload or download\n");
    return 2;
  }
  const bool uploads = only != "download";
  const bool downloads = only != "upload";
  const int64_t size = sizeMiB * kMiB;
  // The process works in the private tree only: drive C: is its home.
  benchworld::World world;
  try {
    world = benchworld::makeWorld("xfer", {"driveC/work/tables", "driveC/work/down", "cli"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  const std::string root = world.root;
  int result = 0;
  const std::string drive = world.drive;
  const std::string work = drive + "/work";
  // With --clock still the speed meters stay at zero, so every run cuts the
  // file into parts and blocks of the configured minimum size.
  platform::ManualClock clock(platform::FILETIME_UNIX_EPOCH, 1000000);
  if (stillClock) platform::setClock(&clock);
  try {
    RestClient::initialize();
    benchworld::Cloud cloud(world, 3600);
    devserver::DevServer& server = cloud.server;
    devserver::Seeding seed(server);
    const int64_t owner = cloud.owner;
    const TOKEN& token = cloud.token;
    const std::string ca = cloud.caFile();
    const std::string auth = "Authorization: " + token.token;
    UserContext* context = benchworld::ownContext(cloud);
    const std::wstring serverUrl = wide(server.baseUrl(devserver::Service::Cloudapp));
    // The shipped defaults of the transfer keys.
    auto configure = [&](bool oneThread) {
      context->getConfigureMgr()->updateConfigure([&](Configure& c) {
        c.serverUrl = serverUrl;
        c.caPath = wide(ca);
        c.useSSL = true;
        c.requestConnectTimeOut = 10;
        c.requestTimeOut = 60;
        testsupport::useShippedTransferSettings(c);
        // A large file goes on four threads unless a speed limit below the
        // multi-thread threshold is set: one thread is forced with a limit
        // far above anything the loopback reaches.
        c.multiThreadsSpeedLimit = oneThread ? (int64_t{1} << 50) : 1048576;
        c.limitBlock3.maxUploadSpeed = oneThread ? (int64_t{1} << 40) : 0;
        c.limitBlock3.maxDownloadSpeed = oneThread ? (int64_t{1} << 40) : 0;
      });
    };
    configure(false);
    std::unique_ptr<TransTableMgr> tables(new TransTableMgr(context, L"C:\\work\\tables"));

    int serial = 0;
    auto runTask = [&](int type, const std::wstring& source, const std::wstring& parent, const std::wstring& name) {
      auto rootNode = std::make_shared<st_AsyncTransRootNode>();
      rootNode->groupId = L"bench-" + std::to_wstring(++serial);
      rootNode->type = type;
      rootNode->fileType = 1;
      rootNode->source = source;
      rootNode->parent = parent;
      rootNode->name = name;
      rootNode->size = size;
      rootNode->userId = owner;
      rootNode->userType = 1;
      rootNode->userName = L"bench";
      rootNode->status = ATS_Running;
      tables->getRootTable(type)->addNode(rootNode);
      auto detail = std::make_shared<st_AsyncTransDetailNode>();
      detail->source = source;
      detail->parent = parent;
      detail->name = name;
      detail->size = size;
      detail->fileType = 1;
      detail->status = ATS_Running;
      detail->rootNode = rootNode;
      BenchTask task(context, detail, tables->getDataTable());
      task.run();
      if (task.GetErrorCode() != 0)
        throw std::runtime_error("the transfer task failed: " + std::to_string(task.GetErrorCode()));
    };

    const std::string source = work + "/source.bin";
    writeSource(source, size);
    RestClient client(token, [&] {
      Configure c;
      c.serverUrl = serverUrl;
      c.caPath = wide(ca);
      c.useSSL = true;
      c.requestConnectTimeOut = 10;
      return c;
    }());

    Row upCurl{"upload: curl -T"}, up1{"upload: RestUpload, 1 thread"}, up4{"upload: RestUpload, 4 threads"};
    Row fingerprintRow{"upload: fingerprint (MD5) alone"};
    Row downCurl{"download: curl -o"}, downAria{"download: aria2c -x4 -s4"};
    Row down1{"download: RestDownload, 1 thread"}, down4{"download: RestDownload, 4 threads"};
    int64_t stamp = 0;
    // The speeds curl reached in this pass (bytes per second; 0: none yet).
    double upRate = 0;
    double downRate = 0;
    std::string lastName;
    std::string lastSha1;
    for (int pass = 0; pass < repeat; ++pass) {
      // curl: the pre-upload (untimed) announces the SHA-1 as the client
      // does, so the server checks it while receiving in both cases.
      patch(source, ++stamp);
      if (uploads) {
        FileItem file;
        file.ownedBy = owner;
        file.parent = 0;
        file.name = "curl-" + std::to_string(pass) + ".bin";
        file.size = size;
        file.fingerprint.algorithm = 0;  // SHA-1
        file.fingerprint.hash = devserver::sha1HexOfFile(source);
        FileItem existing;
        UploadInfo info;
        int rc = client.preUpload(file, existing, info, "");
        if (rc != 0 || info.uploadUrl.empty()) throw std::runtime_error("pre-upload failed: " + std::to_string(rc));
        std::string out;
        const double curlSeconds = secondsOf([&] {
          if (run({"curl", "-sS", "-f", "--cacert", ca, "-o", "/dev/null", "-H", auth, "-T", source, info.uploadUrl},
                  &out) != 0)
            throw std::runtime_error("curl -T failed: " + out);
        });
        upCurl.note(curlSeconds);
        upRate = static_cast<double>(size) / curlSeconds;
        fingerprintRow.note(secondsOf([&] {
          FingerprintInfo fingerprint;
          fingerprint.algorithm = 1;
          if (computeFingerprint(fingerprint, L"C:\\work\\source.bin", nullptr) != 0)
            throw std::runtime_error("the fingerprint failed");
        }));
      }
      // RestUpload: the local file takes the name the upload gets.
      for (int threads : {1, 4}) {
        // Without the timed uploads one untimed upload stores the file.
        if (!uploads && (threads == 1 || !lastName.empty())) continue;
        patch(source, ++stamp);
        const std::string name = "up" + std::to_string(threads) + "-" + std::to_string(pass) + ".bin";
        const std::string local = work + "/" + name;
        std::filesystem::rename(source, local);
        configure(threads == 1);
        Row& row = threads == 1 ? up1 : up4;
        if (!stillClock && upRate > 0) seedSpeed(uploadSpeedMeter(), upRate);
        const double seconds = secondsOf([&] { runTask(ATT_Upload, L"C:\\work\\" + wide(name), L"0", wide(name)); });
        if (uploads) row.note(seconds);
        lastSha1 = devserver::sha1HexOfFile(local);
        std::filesystem::rename(local, source);
        lastName = name;
      }
      configure(false);
      if (!downloads) continue;

      // Downloads of the file the last upload stored.
      const int64_t fileId = seed.childNamed(owner, 0, lastName);
      std::string url;
      if (fileId <= 0 || client.getDownloadUrl(owner, fileId, url) != 0)
        throw std::runtime_error("no download address for " + lastName);
      const std::string cli = root + "/cli";
      auto expectFile = [&](const std::string& path, const std::string& what) {
        std::error_code ec;
        if (static_cast<int64_t>(std::filesystem::file_size(path, ec)) != size)
          throw std::runtime_error(what + " wrote a file of another size");
        std::filesystem::remove(path, ec);
      };
      std::string out;
      const double curlSeconds = secondsOf([&] {
        if (run({"curl", "-sS", "-f", "--cacert", ca, "-H", auth, "-o", cli + "/curl.bin", url}, &out) != 0)
          throw std::runtime_error("curl -o failed: " + out);
      });
      downCurl.note(curlSeconds);
      downRate = static_cast<double>(size) / curlSeconds;
      expectFile(cli + "/curl.bin", "curl");
      downAria.note(secondsOf([&] {
        if (run({"aria2c", "-q", "-x4", "-s4", "--ca-certificate=" + ca, "--header=" + auth, "--file-allocation=none",
                 "--allow-overwrite=true", "--auto-file-renaming=false", "-d", cli, "-o", "aria.bin", url},
                &out) != 0)
          throw std::runtime_error("aria2c failed (apt-get install aria2): " + out);
      }));
      expectFile(cli + "/aria.bin", "aria2c");
      for (int threads : {1, 4}) {
        configure(threads == 1);
        Row& row = threads == 1 ? down1 : down4;
        if (!stillClock) seedSpeed(downloadSpeedMeter(), downRate);
        row.note(secondsOf([&] {
          runTask(ATT_Download, std::to_wstring(fileId), L"C:\\work\\down", wide(lastName));
        }));
        const std::string got = work + "/down/" + lastName;
        if (devserver::sha1HexOfFile(got) != lastSha1) throw std::runtime_error("the downloaded file differs");
        std::filesystem::remove(got);
      }
      configure(false);
    }

    std::printf("%lld MiB, best of %d, HTTPS on the loopback, fake cloud server in process, %s\n",
                static_cast<long long>(sizeMiB), repeat,
                stillClock ? "still clock (5 MiB parts and blocks)"
                           : "real clock (parts of 60 s, blocks of 10 s of curl's speed)");
    std::printf("%-36s %9s %9s %9s %14s\n", "operation", "s", "MiB/s", "cpu s", "ratio");
    auto line = [&](const Row& row, const Row* ref, double goal) {
      std::printf("%-36s %9.3f %9.0f %9.2f", row.name.c_str(), row.best, sizeMiB / row.best, row.cpu);
      if (ref == nullptr) {
        std::printf("\n");
        return;
      }
      const double ratio = row.best / ref->best;
      if (goal > 0) {
        std::printf(" %6.2f (goal <= %.2f %s)%s\n", ratio, goal, ref == &upCurl ? "curl" : "aria2c",
                    ratio <= goal ? "" : "  MISSED");
        if (ratio > goal) result = 1;
      } else {
        std::printf(" %6.2f (to %s)\n", ratio, ref == &upCurl ? "curl" : "aria2c");
      }
    };
    if (uploads) {
      line(upCurl, nullptr, 0);
      line(fingerprintRow, &upCurl, 0);
      line(up1, &upCurl, 1.05);
      line(up4, &upCurl, 0.8);
    }
    if (downloads) {
      line(downCurl, nullptr, 0);
      line(downAria, nullptr, 0);
      line(down1, &downAria, 0);
      line(down4, &downAria, 1.0);
      std::printf("RestDownload, 1 thread / curl -o: %.2f\n", down1.best / downCurl.best);
    }

    tables.reset();
    UserContextMgr::releaseInstance();
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vendrel-bench-xfer: %s\n", e.what());
    result = 2;
  }
  RestClient::deinitialize();
  platform::setClock(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return result;
}
