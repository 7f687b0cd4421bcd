// The transferring list of the program's handler over a long queue, in one
// process: the transfer engine of a user context (task databases in a
// temporary folder, the fake cloud server for the context, never online)
// holds N single-file upload groups, and the handler's GetTransferringList
// is called over it again and again. Per call: the wall time of the handler
// (the engine's getTasks, the items and the JSON text), the Thrift binary
// write of the reply, the reply's size, and the resident memory after the
// calls.
//
//     vendrel-bench-list [--queued N] [--calls N] [--out FILE]
//
// --out writes the last reply to FILE (to compare the bytes of two builds).
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "bench/BenchCloud.h"
#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/TransTaskRecords.h"
#include "idl/VDThriftService.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "tests/support/TransferDefaults.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"
#include "transboost/VendrelTransThriftService.h"

namespace {

std::wstring wide(const std::string& s) { return platform::utf8ToWide(s.data(), s.size()); }

double residentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The handler with a given engine in place of the logged-in user's.
class QueueHandler : public VendrelTransThriftService {
 public:
  explicit QueueHandler(AsyncTaskMgr* engine) : engine_(engine) {}

 protected:
  AsyncTaskMgr* transferEngine() override { return engine_; }

 private:
  AsyncTaskMgr* engine_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[at];
}

}  // namespace

int main(int argc, char** argv) {
  int queued = 100000;
  int calls = 30;
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--queued") queued = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--calls") calls = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--out") out = argv[i + 1];
  }
  benchworld::World world;
  try {
    world = benchworld::makeWorld("list", {"driveC/work"});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  const std::string root = world.root;
  const std::string drive = world.drive;

  int result = 0;
  try {
    benchworld::Cloud cloud(world, 36000);
    const int64_t owner = cloud.owner;
    UserContext* context = benchworld::ownContext(cloud);
    AsyncTaskMgr* engine = context->getAsyncTaskMgr();
    if (engine == nullptr || engine->init() != 0) throw std::runtime_error("the engine did not start");

    // Names shaped like the service benchmark's queue: a local file each,
    // group ids in the form the UI makes.
    malloc_trim(0);
    const double rssEmpty = residentMB();
    std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>> params;
    for (int i = 0; i < queued; ++i) {
      auto p = std::make_shared<st_AsyncUploadTaskParamEx>();
      char group[40];
      std::snprintf(group, sizeof group, "%08x-4b1d-4c2e-9f3a-%012x", 0x5e1f0000u + i, 0xa11ce000u + i);
      p->groupId = wide(group);
      char name[16];
      std::snprintf(name, sizeof name, "q%06d", i);
      p->localPath = L"C:\\Users\\bench\\AppData\\Local\\Temp\\vendrel-bench\\queued\\" + wide(name);
      p->fileType = 1;
      p->size = 1;
      p->remoteParentId = 0;
      params.push_back(p);
    }
    if (engine->uploads(params, ATT_Upload, owner) != 0) throw std::runtime_error("queueing failed");
    params.clear();
    malloc_trim(0);
    const double rssQueued = residentMB();

    auto handler = std::make_shared<QueueHandler>(engine);
    std::vector<double> wall, cpu, thriftWrite, getTasks;
    std::string reply;
    double peak = 0;
    for (int i = 0; i < calls; ++i) {
      reply.clear();
      reply.shrink_to_fit();
      const double c0 = cpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      handler->GetTransferringList(reply);
      const auto t1 = std::chrono::steady_clock::now();
      const double c1 = cpuSeconds();
      wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      cpu.push_back((c1 - c0) * 1000);
      {
        // The reply as the server writes it (one buffer, the binary protocol).
        auto buffer =
            std::make_shared<apache::thrift::transport::TMemoryBuffer>(static_cast<uint32_t>(reply.size() + 64));
        apache::thrift::protocol::TBinaryProtocol protocol(buffer);
        VDThriftService_GetTransferringList_presult result;
        result.success = &reply;
        result.__isset.success = true;
        const auto w0 = std::chrono::steady_clock::now();
        protocol.writeStructBegin("VDThriftService_GetTransferringList_result");
        protocol.writeFieldBegin("success", apache::thrift::protocol::T_STRING, 0);
        protocol.writeString(reply);
        protocol.writeFieldEnd();
        protocol.writeFieldStop();
        protocol.writeStructEnd();
        const auto w1 = std::chrono::steady_clock::now();
        thriftWrite.push_back(std::chrono::duration<double, std::milli>(w1 - w0).count());
      }
      peak = std::max(peak, residentMB());
      {
        // The engine's part alone: the records of both types.
        const auto g0 = std::chrono::steady_clock::now();
        for (int type : {static_cast<int>(ATT_Upload), static_cast<int>(ATT_Download)}) {
          std::list<std::shared_ptr<st_AsyncTransRootNode>> tasks;
          TaskPage all{0, -1};
          engine->getTasks(type, tasks, &all);
        }
        const auto g1 = std::chrono::steady_clock::now();
        getTasks.push_back(std::chrono::duration<double, std::milli>(g1 - g0).count());
      }
    }
    if (!out.empty()) std::ofstream(out, std::ios::binary) << reply;
    const size_t replyBytes = reply.size();
    reply.clear();
    reply.shrink_to_fit();
    const double rssAfter = residentMB();
    // What stays with the queue once the calls are over: its rows' records
    // and the listing the calls keep (the replies' memory given back).
    malloc_trim(0);
    const double rssKept = residentMB();

    // The queue gone: the list shrinks and the memory of the long ones goes back.
    engine->deleteTask(ATT_Upload);
    handler->GetTransferringList(reply);
    const double rssDrained = residentMB();

    std::printf("GetTransferringList over %d queued upload groups, %d calls\n", queued, calls);
    std::printf("  reply                      %10.1f MB\n", replyBytes / 1e6);
    std::printf("  handler wall first call    %10.1f ms\n", wall.front());
    std::printf("  handler wall p50 / p99     %10.1f / %.1f ms\n", percentile(wall, 0.5), percentile(wall, 0.99));
    std::printf("  handler CPU p50            %10.1f ms  (%.2f us per task)\n", percentile(cpu, 0.5),
                percentile(cpu, 0.5) * 1000 / queued);
    std::printf("  of which getTasks p50      %10.1f ms  (measured alone)\n", percentile(getTasks, 0.5));
    std::printf("  Thrift string write p50    %10.1f ms\n", percentile(thriftWrite, 0.5));
    std::printf("  handler bytes per second   %10.0f MB/s\n", replyBytes / 1e6 / (percentile(wall, 0.5) / 1000));
    std::printf(
        "  resident: queued %.1f MB, peak during calls %.1f MB, after %.1f MB,\n"
        "            after the queue was deleted and listed once more %.1f MB\n",
        rssQueued, peak, rssAfter, rssDrained);
    std::printf("  per task: kept %.0f bytes (%.1f MB before the queue, %.1f MB kept after the calls), reply %.0f bytes,\n"
                "            peak during the calls %.0f bytes\n",
                (rssKept - rssEmpty) * 1048576 / queued, rssEmpty, rssKept, static_cast<double>(replyBytes) / queued,
                (peak - rssEmpty) * 1048576 / queued);
    handler.reset();
    engine->deleteTask(ATT_Upload);
    engine->uninit();
    UserContextMgr::releaseInstance();
    cloud.server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vendrel-bench-list: %s\n", e.what());
    result = 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return result;
}
