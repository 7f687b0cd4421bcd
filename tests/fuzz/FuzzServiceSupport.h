// Shared set-up of the fuzz targets of the two RPC services: a private home
// and program folder (the shipped files, Config.ini pointed at an in-process
// fake cloud server), a drive table with only C: in the temporary folder, a
// user on the server, and the binary-protocol framing of one input.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/TransTaskRecords.h"
#include "tests/fuzz/FuzzClock.h"
#include "rpchelpers/RpcPoolServer.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

// The static platform and foundation libraries are linked into each shared
// module, as designed (each module keeps its own state); AddressSanitizer
// would report their classes as defined twice. This header is included by
// the one source file of each fuzz target.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }

namespace fuzzsupport {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment of one fuzz process. Everything it writes stays under a
// temporary folder, removed at exit.
struct ServiceWorld {
  static constexpr int64_t kMaxServerNodes = 200;
  // No file of the process grows past this. A download whose file the
  // server does not know is queued with the size its caller gave, and its
  // temporary file is reserved at that size before the server is asked: in
  // a memory file system a fuzzed size of many gigabytes would take the
  // machine's memory. The largest legitimate files here are the change
  // journal (64 MiB, the backup's setting) and the logs (10 MiB each).
  static constexpr rlim_t kMaxFileBytes = 96ULL << 20;

  std::string base;
  std::unique_ptr<devserver::DevServer> server;
  int64_t cloudUserId = 0;
  int64_t folderId = 0;
  int64_t fileId = 0;

  explicit ServiceWorld(const char* tag) {
    namespace fs = std::filesystem;
    // In memory where there is a memory file system: the engine's and the
    // backup's SQLite tables sync each change, which on a disk costs more
    // than the rest of a run. VENDREL_FUZZ_TMP names another parent folder.
    std::string parent = "/tmp";
    std::error_code noShm;
    if (const char* chosen = std::getenv("VENDREL_FUZZ_TMP")) {
      parent = chosen;
    } else if (fs::is_directory("/dev/shm", noShm)) {
      parent = "/dev/shm";
    }
    std::string pattern = parent + "/vendrel-fuzz-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    base = pattern;
    // Past the bound a write or resize fails with EFBIG instead of raising
    // SIGXFSZ, so the product sees an ordinary error.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit fileBound{kMaxFileBytes, kMaxFileBytes};
    if (::setrlimit(RLIMIT_FSIZE, &fileBound) != 0) std::perror("setrlimit");
    const std::string home = base + "/home";
    const std::string program = base + "/program";
    fs::create_directories(home);
    fs::create_directories(program);
    const std::string root = VENDREL_ROOT;
    fs::copy_file(root + "/foundation/dist/log4cpp.conf", program + "/log4cpp.conf");
    fs::copy(root + "/transboost/dist/Language", program + "/Language", fs::copy_options::recursive);
#ifdef VENDREL_FUZZ_DEZU
    fs::copy_file(VENDREL_FUZZ_DEZU, program + "/libDezuMiniLib.so");
#endif

    devserver::Options options;
    options.certDir = base + "/certs";
    options.record = false;
    server.reset(new devserver::DevServer(options));
    server->start();
    cloudUserId = devserver::Seeding(*server).addUser("fuzz", "pw-fuzz").cloudUserId;
    folderId = devserver::Seeding(*server).addFolder(cloudUserId, 0, "folder");
    fileId = devserver::Seeding(*server).addFile(cloudUserId, 0, "file.txt", "content");
    // The user's storage holds at most kMaxServerNodes nodes, as a real
    // account has a quota: inputs that make folders, copy and upload would
    // otherwise grow the tree without end, and every later listing,
    // download and deletion of a folder would take longer.
    devserver::Seeding(*server).setStorageLimits(cloudUserId, kMaxServerNodes, -1);
    // A small local tree for the uploads and local listings (C:\docs).
    fs::create_directories(home + "/docs/sub");
    std::ofstream(home + "/docs/a.txt", std::ios::binary) << "local content";
    std::ofstream(home + "/docs/sub/b.txt", std::ios::binary) << "more";

    std::ofstream(program + "/Config.ini", std::ios::binary)
        << readAll(root + "/foundation/dist/Config.ini") << "\n[NETWORK]\nStorageServerURL="
        << server->baseUrl(devserver::Service::Cloudapp) << "\nCAPath=" << server->caCertFile()
        << "\nUseSSL=1\nRequestConnectTimeOut=5\nRequestTimeOut=10\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("VENDREL_PROGRAM_DIR", program.c_str(), 1);
    // Only the temporary folder is reachable: C: the home, D: the program folder.
    ::setenv("VENDREL_DRIVES", ("C=" + home + ";D=" + program).c_str(), 1);
    ::setenv("VENDREL_OPEN_PROGRAM", "/bin/true", 1);
    ::setenv("VENDREL_EVENT_PREFIX", (std::string("fuzz-") + tag + std::to_string(::getpid()) + "-").c_str(), 1);
    ::setenv("VENDREL_SHM_PREFIX", (std::string("fuzz-") + tag + std::to_string(::getpid()) + "-").c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  ~ServiceWorld() {
    server->stop();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
};

// The method name of a binary-protocol message (strict or old form), or ""
// when the input is too short to hold one.
inline std::string methodName(const uint8_t* data, size_t size) {
  auto i32 = [&](size_t at) -> int32_t {
    return static_cast<int32_t>((uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) |
                                (uint32_t(data[at + 2]) << 8) | uint32_t(data[at + 3]));
  };
  if (size < 4) return std::string();
  int32_t first = i32(0);
  size_t at = 4;
  int32_t length = first;
  if (first < 0) {
    if (size < 8) return std::string();
    length = i32(4);
    at = 8;
  }
  if (length < 0 || size - at < static_cast<size_t>(length)) return std::string();
  return std::string(reinterpret_cast<const char*>(data + at), static_cast<size_t>(length));
}

// VENDREL_FUZZ_SLOW_MS=<n>: each call that took longer than n milliseconds
// is printed with its time (to find what makes a run slow).
inline void reportSlowCall(const std::string& method, std::chrono::steady_clock::time_point start) {
  static const long limit = [] {
    const char* text = std::getenv("VENDREL_FUZZ_SLOW_MS");
    return text != nullptr ? std::atol(text) : -1L;
  }();
  if (limit < 0) return;
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (ms > limit) std::fprintf(stderr, "slow call: %s %ld ms\n", method.c_str(), ms);
}

// Lists of a fuzzed message hold at most this many items. Several methods
// make one request to the server per item (GetFilePermission asks for each
// file's permissions), and a struct with every field left out takes one byte:
// a 300-byte input could make 300 requests, seconds of a run, and such
// inputs came to fill the corpus. Long lists and the servers' own limits are
// tested over the wire by the end-to-end tests.
constexpr int32_t kMaxListItems = 32;

// Feeds one input to the processor as the server would (the server's
// protocol: its size limits, lenient reads, strict writes; lists bounded as
// above): reads as many messages as the input holds (at most 8), answers into
// a memory buffer, and stops at the first transport or protocol error (where
// the server drops the connection). Each message whose method `fed` refuses ends the input there,
// so a later message of an input cannot reach a method the target keeps out.
template <class Fed>
void processInput(apache::thrift::TProcessor& processor, const uint8_t* data, size_t size, Fed fed) {
  using namespace apache::thrift;
  auto in = std::make_shared<transport::TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
  auto out = std::make_shared<transport::TMemoryBuffer>();
  // No string or list can be longer than the input that holds it (each item
  // takes at least a byte), so the server's limits are lowered to the input's
  // size: a size beyond it fails at once instead of first allocating and
  // clearing up to 64 MiB, as the server's reader does before it finds out.
  const int32_t bound = static_cast<int32_t>(std::min<size_t>(size, INT32_MAX));
  auto inProtocol = std::make_shared<protocol::TBinaryProtocol>(
      in, std::min(kRpcStringLimit, bound), std::min({kRpcContainerLimit, bound, kMaxListItems}), false, true);
  auto outProtocol = std::make_shared<protocol::TBinaryProtocol>(out);
  try {
    for (int i = 0; i < 8 && in->available_read() > 0; ++i) {
      const size_t at = size - in->available_read();
      const std::string method = methodName(data + at, size - at);
      if (!fed(method)) break;
      const auto start = std::chrono::steady_clock::now();
      const bool goOn = processor.process(inProtocol, outProtocol, nullptr);
      reportSlowCall(method, start);
      if (!goOn) break;
      out->resetBuffer();
    }
  } catch (const TException&) {
  }
}

inline void processInput(apache::thrift::TProcessor& processor, const uint8_t* data, size_t size) {
  processInput(processor, data, size, [](const std::string&) { return true; });
}

// The transfer engine of the logged-in user's own space; null when none.
inline AsyncTaskMgr* ownEngine() {
  UserContext* own = UserContextMgr::getInstance()->getDefaultUserContext();
  return own != nullptr ? own->getAsyncTaskMgr() : nullptr;
}

// Keeps the engine's lists short between inputs. An input may queue
// transfers that never end (a speed limit of a byte a second, a file that is
// retried), and every list call of a later input reads them all, so the runs
// would slow down as the lists grow. The lists are looked at after every
// kCheckEvery-th input that queued work, never after the others: past
// kMaxGroups groups of a kind they are deleted, and the finished list is
// emptied.
class EngineBounds {
 public:
  static constexpr int kCheckEvery = 1;
  static constexpr int kMaxGroups = 16;

  // Called by an input that sends a method which queues transfers.
  void queued() { queued_ = true; }

  void afterInput(AsyncTaskMgr* engine) {
    if (!queued_ || engine == nullptr) return;
    queued_ = false;
    if (++queuingInputs_ % kCheckEvery != 0) return;
    const auto start = std::chrono::steady_clock::now();
    for (int type : {static_cast<int>(ATT_Upload), static_cast<int>(ATT_Download)}) {
      if (engine->getTasksCount(type) > kMaxGroups) engine->deleteTask(type);
    }
    engine->deleteHistoricalTask();
    reportSlowCall("(engine bounds)", start);
  }

 private:
  bool queued_ = false;
  uint64_t queuingInputs_ = 0;
};

// Installs the fuzz clock for the life of a target, with the calling thread
// (the one that runs the inputs) as its fast thread.
struct ClockInstaller {
  FuzzClock clock;
  ClockInstaller() {
    platform::setClock(&clock);
    FuzzClock::setFastThread(true);
  }
  ~ClockInstaller() { platform::setClock(nullptr); }
};

// The target of this process, made on first use and deleted when the process
// exits normally (before the modules' own static objects go, so that no
// thread of the target still runs then).
template <class T>
T* processTarget() {
  static T* target = [] {
    T* made = new T;
    std::atexit([] { delete processTarget<T>(); });
    return made;
  }();
  return target;
}

// One message as a client of the service sends it: `send` calls one of the
// generated client's send_ methods.
template <class Client, class Send>
std::string clientMessage(Send send) {
  using namespace apache::thrift;
  auto buffer = std::make_shared<transport::TMemoryBuffer>();
  Client client(std::make_shared<protocol::TBinaryProtocol>(buffer));
  send(client);
  return buffer->getBufferAsString();
}

// Writes each message as a file into `dir` (created when missing): the seed
// corpus of a fuzz run, made against the ids of this process's fake server.
inline void writeSeeds(const std::string& dir, const std::vector<std::string>& messages) {
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < messages.size(); ++i) {
    std::ofstream(dir + "/seed-" + std::to_string(i), std::ios::binary) << messages[i];
  }
  std::fprintf(stderr, "wrote %zu seeds into %s\n", messages.size(), dir.c_str());
}

}  // namespace fuzzsupport
