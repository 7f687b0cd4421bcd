// The transfer engine as a whole, against the fake cloud server (HTTPS on the
// loopback) in the same process:
//
//  1. a queue of 100,000 single-file upload groups held by an engine that is
//     not online: the process's resident memory with and without them, and
//     the time of getTasks over the whole queue;
//  2. a folder of 10,000 files of 4 KiB queued as one upload group through
//     `uploads` (listed by the scanner, announced in batches), against a
//     sequential loop of `curl` pre-upload + upload per file to the same
//     server (a sample of the files, the same per-file work).
//
//     vendrel-bench-engine [--files N] [--curl-files N] [--queued N]
//
// Exits 1 when a goal is missed (folder upload less than 10 times faster per
// file than the curl loop, more than 150 MB resident with the queue), 2 when
// the run itself fails.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCloud.h"
#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/UserContext.h"
#include "common/context/WorkModeMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/TransTaskRecords.h"
#include "net/rest/RestClient.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Seeding.h"
#include "tests/support/TransferDefaults.h"

extern char** environ;

namespace {

// Runs a program found on PATH; returns its exit status (-1 when it could not
// be started) and its standard output in `output`.
int run(const std::vector<std::string>& args, std::string* output) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string collected;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) collected.append(chunk, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  *output = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double secondsOf(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Resident memory of the process in MB (from /proc/self/status).
double residentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// 4 KiB that differ from every other file's (no instant uploads).
std::string contentOf(int index) {
  std::string bytes(4096, '\0');
  uint32_t x = static_cast<uint32_t>(index) * 2654435761u + 99;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// The value of a JSON text member in a flat reply ("" when absent).
std::string jsonText(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return std::string();
  at = json.find('"', json.find(':', at) + 1);
  const size_t end = json.find('"', at + 1);
  return at == std::string::npos || end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000;
  int curlFiles = 1000;
  int queued = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--files") files = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--curl-files") curlFiles = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--queued") queued = std::max(1, std::atoi(argv[i + 1]));
  }
  // The work folder (task databases, files, the server's contents) lies in
  // $TMPDIR, /tmp by default.
  benchworld::World world;
  try {
    world = benchworld::makeWorld("engine", {"driveC/work/many"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  const std::string root = world.root;
  const std::string drive = world.drive;

  int result = 0;
  try {
    benchworld::Cloud cloud(world, 36000);
    devserver::DevServer& server = cloud.server;
    devserver::Seeding seed(server);
    const int64_t owner = cloud.owner;
    const TOKEN& token = cloud.token;
    const std::string ca = cloud.caFile();
    UserContext* context = benchworld::ownContext(cloud, [](Configure& c) {
      c.requestConnectTimeOut = 10;
      c.requestTimeOut = 60;
    });
    AsyncTaskMgr* engine = context->getAsyncTaskMgr();
    if (engine == nullptr || engine->init() != 0) throw std::runtime_error("the engine did not start");

    // 1. The queue, held while the engine is not online.
    const double rssBefore = residentMB();
    std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>> params;
    for (int i = 0; i < queued; ++i) {
      auto p = std::make_shared<st_AsyncUploadTaskParamEx>();
      p->groupId = L"queued-" + std::to_wstring(i);
      p->localPath = L"C:\\work\\queued\\file-" + std::to_wstring(i) + L".bin";
      p->fileType = 1;
      p->size = 4096;
      p->remoteParentId = 0;
      params.push_back(p);
    }
    const double queueSeconds = secondsOf([&] {
      if (engine->uploads(params, ATT_Upload, owner) != 0) throw std::runtime_error("queueing failed");
    });
    params.clear();
    const double rssQueued = residentMB();
    std::list<std::shared_ptr<st_AsyncTransRootNode>> listed;
    TaskPage all{0, -1};
    const double listSeconds = secondsOf([&] { engine->getTasks(ATT_Upload, listed, &all); });
    const size_t listedCount = listed.size();
    listed.clear();
    const double rssAfterList = residentMB();
    if (engine->deleteTask(ATT_Upload) != 0) throw std::runtime_error("the queue could not be deleted");

    // 2. The folder upload and the curl loop.
    const std::string many = drive + "/work/many";
    for (int i = 0; i < files; ++i) {
      std::ofstream(many + "/f" + std::to_string(i) + ".bin", std::ios::binary) << contentOf(i);
    }
    const int64_t target = seed.addFolder(owner, 0, "engine");
    context->getWorkmodeMgr()->setWorkMode(WorkMode_Online);
    while (context->getWorkmodeMgr()->getWorkMode() != WorkMode_Online) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto folder = std::make_shared<st_AsyncUploadTaskParamEx>();
    folder->groupId = L"bench-folder";
    folder->localPath = L"C:\\work\\many";
    folder->fileType = 0;
    folder->remoteParentId = target;
    const double engineSeconds = secondsOf([&] {
      if (engine->uploads({folder}, ATT_Upload, owner) != 0) throw std::runtime_error("the folder was refused");
      std::shared_ptr<st_AsyncTransRootNode> rootNode;
      std::shared_ptr<st_AsyncTransCompleteNode> done;
      while (engine->getTask(L"bench-folder", rootNode) == 0 || engine->getHistoricalTask(L"bench-folder", done) != 0) {
        if (rootNode && (rootNode->status & ATS_Failed) != 0) throw std::runtime_error("the folder upload failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const int64_t uploadedFolder = seed.childNamed(owner, target, "many");
    int arrived = 0;
    for (int i = 0; i < files; ++i) {
      const int64_t id = seed.childNamed(owner, uploadedFolder, "f" + std::to_string(i) + ".bin");
      if (id != 0 && seed.node(id).size == 4096) ++arrived;
    }
    if (arrived != files) throw std::runtime_error("only " + std::to_string(arrived) + " files arrived");

    const int64_t curlTarget = seed.addFolder(owner, 0, "curl");
    const std::string preUploadUrl =
        server.baseUrl(devserver::Service::Ufm) + "/files/" + std::to_string(owner) + "/";
    const std::string auth = "Authorization: " + token.token;
    std::vector<std::string> sha1s;
    for (int i = 0; i < curlFiles; ++i) sha1s.push_back(devserver::sha1HexOfFile(many + "/f" + std::to_string(i) + ".bin"));
    const double curlSeconds = secondsOf([&] {
      for (int i = 0; i < curlFiles; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string body = "{\"name\":\"" + name + "\",\"parent\":" + std::to_string(curlTarget) +
                                 ",\"size\":4096,\"sha1\":\"" + sha1s[i] + "\"}";
        std::string reply;
        if (run({"curl", "-sS", "-f", "--cacert", ca, "-X", "PUT", "-H", auth, "-H", "Content-Type: application/json",
                 "--data", body, preUploadUrl},
                &reply) != 0)
          throw std::runtime_error("curl pre-upload failed: " + reply);
        const std::string uploadUrl = jsonText(reply, "uploadUrl");
        if (uploadUrl.empty()) throw std::runtime_error("no upload address: " + reply);
        if (run({"curl", "-sS", "-f", "--cacert", ca, "-o", "/dev/null", "-H", auth, "-T", many + "/" + name, uploadUrl},
                &reply) != 0)
          throw std::runtime_error("curl upload failed");
      }
    });
    const double enginePerFile = engineSeconds / files;
    const double curlPerFile = curlSeconds / curlFiles;
    const double speedup = curlPerFile / enginePerFile;

    std::printf("work folder (task databases, files, server contents): %s\n", root.c_str());
    std::printf("queue of %d upload groups, engine not online\n", queued);
    std::printf("  uploads() of the queue         %8.2f s\n", queueSeconds);
    std::printf("  resident memory before          %8.1f MB\n", rssBefore);
    std::printf("  resident memory with the queue  %8.1f MB  (goal <= 150)\n", rssQueued);
    std::printf("  getTasks over the queue         %8.3f s  (%zu groups, %.1f MB resident after)\n", listSeconds,
                listedCount, rssAfterList);
    std::printf("folder of %d files of 4 KiB\n", files);
    std::printf("  engine: uploads() to completion %8.2f s  (%.2f ms per file)\n", engineSeconds, enginePerFile * 1000);
    std::printf("  curl pre-upload + upload loop   %8.2f s for %d files  (%.2f ms per file)\n", curlSeconds, curlFiles,
                curlPerFile * 1000);
    std::printf("  engine faster per file          %8.1f x  (goal >= 10)\n", speedup);
    if (speedup < 10 || rssQueued > 150) result = 1;
    engine->uninit();
    UserContextMgr::releaseInstance();
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vendrel-bench-engine: %s\n", e.what());
    result = 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return result;
}
