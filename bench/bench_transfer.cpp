// Transfer benchmarks of the REST layer against the fake cloud server on the
// loopback (HTTPS, ephemeral port): downloads and uploads with and without
// speed limits, a multi-part upload (pre-upload, parts, commit) and a ranged
// download of the same size. Rates are reported as benchmark counters.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchWorld.h"
#include "net/records/DataBuffer.h"
#include "net/records/JsonParser.h"
#include "net/records/Records.h"
#include "net/rest/Configure.h"
#include "net/rest/RestClient.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * 1024;
// Size of the transfers throttled by a speed limit: libcurl paces a transfer
// by its average since the start, so a longer one shows the limit better.
constexpr int64_t kLimitedSize = 8 * kMiB;
// Size of the multi-part upload and of the ranged download.
constexpr int64_t kLargeSize = 16 * kMiB;
// Size of one part of the multi-part upload.
constexpr int64_t kPartSize = 4 * kMiB;

// Returns `size` bytes of a pattern that does not compress to nothing.
std::vector<unsigned char> patternBytes(int64_t size, unsigned seed) {
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<unsigned char>(state >> 16);
  }
  return bytes;
}

// The process-wide set-up of the transfer benchmarks: a private temporary
// tree (home drive, program folder with the shipped Config.ini and
// log4cpp.conf, certificates, the server's contents), the REST layer
// started, the fake server over HTTPS and one account with a token. Built on
// first use, torn down by main.
class Bench {
 public:
  // Returns the shared set-up, building it on first use.
  static Bench& get() {
    if (!instance()) instance().reset(new Bench());
    return *instance();
  }
  // Tears the set-up down (if it was built); main calls it before returning,
  // while the REST layer's log and libcurl are still in place.
  static void release() { instance().reset(); }

  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  ~Bench() {
    server_.reset();
    RestClient::deinitialize();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Returns a new client holding the account's token, pointed at the server.
  std::unique_ptr<RestClient> client() const { return std::unique_ptr<RestClient>(new RestClient(token_, configure_)); }

  int64_t owner() const { return owner_; }
  devserver::DevServer& server() { return *server_; }

  // Stores a file of `size` pattern bytes on the server (once per size) and
  // returns its id.
  int64_t storedFile(int64_t size) {
    auto found = files_.find(size);
    if (found != files_.end()) return found->second;
    std::vector<unsigned char> bytes = patternBytes(size, static_cast<unsigned>(size / kKiB));
    std::string content(bytes.begin(), bytes.end());
    const std::string name = "stored-" + std::to_string(size) + ".bin";
    int64_t id = devserver::Seeding(*server_).addFile(owner_, 0, name, content);
    files_[size] = id;
    return id;
  }

  // Returns a fresh file name for an upload.
  std::string freshName(const std::string& stem) { return stem + "-" + std::to_string(++uploads_) + ".bin"; }

 private:
  static std::unique_ptr<Bench>& instance() {
    static std::unique_ptr<Bench> bench;
    return bench;
  }

  Bench() {
    // The process works in the private tree only: drive C: is its home.
    root_ = benchworld::makeWorld("transfer").root;
    if (RestClient::initialize() != 0) throw std::runtime_error("the REST layer did not start");

    devserver::Options options;
    options.certDir = root_ + "/certs";
    options.dataDir = root_ + "/data";
    server_.reset(new devserver::DevServer(options));
    server_->start();
    const std::string base = server_->baseUrl(devserver::Service::Cloudapp);
    configure_.serverUrl = platform::utf8ToWide(base.data(), base.size());
    const std::string ca = server_->caCertFile();
    configure_.caPath = platform::utf8ToWide(ca.data(), ca.size());
    configure_.useSSL = true;
    configure_.requestConnectTimeOut = 10;

    devserver::Seeding seed(*server_);
    owner_ = seed.addUser("bench", "bench-password").cloudUserId;
    token_.token = seed.issueTokens(owner_).token;
  }

  std::string root_;
  std::unique_ptr<devserver::DevServer> server_;
  Configure configure_;
  TOKEN token_;
  int64_t owner_ = 0;
  std::map<int64_t, int64_t> files_;
  int uploads_ = 0;
};

// Write function of the downloads: counts the bytes in the int64_t that the
// record's data field points at. Returns the chunk's length.
int countBytes(const void*, unsigned count, void* record) {
  *reinterpret_cast<int64_t*>(static_cast<DATA_BUFFER_STRU*>(record)->data) += count;
  return static_cast<int>(count);
}

// Announces a file of `size` bytes named `name` in the root folder. The
// announcement carries no fingerprint, so the server checks the size only and
// its own hashing stays out of the measured time. Returns preUpload's result.
int announce(RestClient& client, int64_t owner, const std::string& name, int64_t size, UploadInfo& info) {
  FileItem file;
  file.ownedBy = owner;
  file.parent = 0;
  file.name = name;
  file.size = size;
  file.fingerprint.algorithm = 2;  // neither SHA-1 nor MD5
  FileItem existing;
  return client.preUpload(file, existing, info, "");
}

// Fetches the first KiB of `url` untimed, so that the connection and its TLS
// session exist before the timed requests.
void warmUp(benchmark::State& state, RestClient& client, const std::string& url) {
  int64_t received = 0;
  if (client.downloadFile(url, 0, kKiB, countBytes, &received, nullptr, nullptr) != 0)
    state.SkipWithError("the first request failed");
}

// Adds the counters of a throttled transfer: the limit, the achieved rate
// against it and the speed the client's own getter reports.
void limitCounters(benchmark::State& state, int64_t limit, int64_t bytes, double seconds, int64_t clientSpeed) {
  state.SetBytesProcessed(bytes);
  state.counters["limit_Bps"] = static_cast<double>(limit);
  state.counters["client_speed_Bps"] = static_cast<double>(clientSpeed);
  if (limit > 0 && seconds > 0)
    state.counters["rate_of_limit"] = static_cast<double>(bytes) / seconds / static_cast<double>(limit);
}

// Downloads kLimitedSize bytes in one request with a receive limit of
// range(0) KiB/s (0: no limit).
void BM_DownloadSpeedLimit(benchmark::State& state) {
  Bench& bench = Bench::get();
  const int64_t limit = state.range(0) * kKiB;
  const int64_t fileId = bench.storedFile(kLimitedSize);
  std::unique_ptr<RestClient> client = bench.client();
  std::string url;
  if (client->getDownloadUrl(bench.owner(), fileId, url) != 0) {
    state.SkipWithError("no download address");
    return;
  }
  warmUp(state, *client, url);
  client->setDownloadSpeedLimit(limit);

  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    int64_t received = 0;
    auto start = std::chrono::steady_clock::now();
    int rc = client->downloadFile(url, 0, kLimitedSize, countBytes, &received, nullptr, nullptr);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0 || received != kLimitedSize) {
      state.SkipWithError(("download failed: " + std::to_string(rc)).c_str());
      break;
    }
    total += received;
  }
  limitCounters(state, limit, total, seconds, client->getDownloadSpeed());
}

// Uploads kLimitedSize bytes as one whole file with a send limit of
// range(0) KiB/s (0: no limit); only the transfer of the bytes is timed.
void BM_UploadSpeedLimit(benchmark::State& state) {
  Bench& bench = Bench::get();
  const int64_t limit = state.range(0) * kKiB;
  std::vector<unsigned char> bytes = patternBytes(kLimitedSize, 7);
  std::unique_ptr<RestClient> client = bench.client();
  client->setUploadSpeedLimit(limit);

  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.server().clearRequests();  // the server keeps every request body
    UploadInfo info;
    int rc = announce(*client, bench.owner(), bench.freshName("limited"), kLimitedSize, info);
    state.ResumeTiming();
    if (rc != 0) {
      state.SkipWithError(("pre-upload failed: " + std::to_string(rc)).c_str());
      break;
    }
    auto start = std::chrono::steady_clock::now();
    rc = client->totalUpload(info.uploadUrl, bytes.data(), static_cast<unsigned>(bytes.size()));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError(("upload failed: " + std::to_string(rc)).c_str());
      break;
    }
    total += kLimitedSize;
  }
  limitCounters(state, limit, total, seconds, client->getUploadSpeed());
}

// Uploads `bytes` as a new file `name` in parts of kPartSize: pre-upload,
// the parts in order and the commit. `fileId` receives the new file's id.
// Returns 0 or the first failing operation's result.
int uploadInParts(RestClient& client, int64_t owner, const std::string& name, std::vector<unsigned char>& bytes,
                  int64_t& fileId) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  UploadInfo info;
  int rc = announce(client, owner, name, size, info);
  std::list<int> parts;
  for (int64_t offset = 0; rc == 0 && offset < size; offset += kPartSize) {
    int partId = static_cast<int>(offset / kPartSize) + 1;
    rc = client.partUpload(info.uploadUrl, partId, bytes.data() + offset,
                           static_cast<unsigned>(std::min(kPartSize, size - offset)));
    parts.push_back(partId);
  }
  if (rc == 0) rc = client.partUploadComplete(info.uploadUrl, parts);
  fileId = info.fileId;
  return rc;
}

// Uploads kLargeSize bytes in parts of kPartSize: pre-upload, the parts in
// order and the commit, all timed.
void BM_MultiPartUpload(benchmark::State& state) {
  Bench& bench = Bench::get();
  std::vector<unsigned char> bytes = patternBytes(kLargeSize, 9);
  std::unique_ptr<RestClient> client = bench.client();

  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.server().clearRequests();
    const std::string name = bench.freshName("parts");
    state.ResumeTiming();
    int64_t fileId = 0;
    int rc = uploadInParts(*client, bench.owner(), name, bytes, fileId);
    if (rc != 0) {
      state.SkipWithError(("multi-part upload failed: " + std::to_string(rc)).c_str());
      break;
    }
    total += kLargeSize;
  }
  state.SetBytesProcessed(total);
  state.counters["parts"] = static_cast<double>(kLargeSize / kPartSize);
}

// Write function of the checked download: appends the chunk to the
// std::string that the record's data field points at.
int appendBytes(const void* bytes, unsigned count, void* record) {
  reinterpret_cast<std::string*>(static_cast<DATA_BUFFER_STRU*>(record)->data)
      ->append(static_cast<const char*>(bytes), count);
  return static_cast<int>(count);
}

// Downloads a file of a multi-part upload (kLargeSize bytes, uploaded in
// parts once per process, untimed) in ranges of range(0) KiB, one request each. A first
// untimed pass checks that the ranges rebuild the uploaded bytes.
void BM_RangedDownload(benchmark::State& state) {
  Bench& bench = Bench::get();
  const int64_t rangeSize = state.range(0) * kKiB;
  std::unique_ptr<RestClient> client = bench.client();
  std::vector<unsigned char> bytes = patternBytes(kLargeSize, 9);
  static int64_t fileId = 0;  // uploaded by the first run only
  if (fileId == 0 && uploadInParts(*client, bench.owner(), "ranged.bin", bytes, fileId) != 0) fileId = 0;
  std::string url;
  if (fileId == 0 || client->getDownloadUrl(bench.owner(), fileId, url) != 0) {
    state.SkipWithError("no file to download");
    return;
  }
  bench.server().clearRequests();
  std::string rebuilt;
  for (int64_t offset = 0; offset < kLargeSize; offset += rangeSize)
    client->downloadFile(url, offset, std::min(rangeSize, kLargeSize - offset), appendBytes, &rebuilt, nullptr,
                         nullptr);
  if (rebuilt.size() != bytes.size() || std::memcmp(bytes.data(), rebuilt.data(), bytes.size()) != 0) {
    state.SkipWithError("the ranges do not rebuild the uploaded file");
    return;
  }

  int64_t total = 0;
  for (auto _ : state) {
    int64_t received = 0;
    int rc = 0;
    for (int64_t offset = 0; rc == 0 && offset < kLargeSize; offset += rangeSize)
      rc = client->downloadFile(url, offset, std::min(rangeSize, kLargeSize - offset), countBytes, &received, nullptr,
                                nullptr);
    if (rc != 0 || received != kLargeSize) {
      state.SkipWithError(("ranged download failed: " + std::to_string(rc)).c_str());
      break;
    }
    total += received;
  }
  state.SetBytesProcessed(total);
  state.counters["ranges"] = static_cast<double>((kLargeSize + rangeSize - 1) / rangeSize);
}

}  // namespace

// Speed limits: no limit, then 512 KiB/s and 2 MiB/s (one pass each, as a
// throttled pass lasts seconds).
BENCHMARK(BM_DownloadSpeedLimit)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadSpeedLimit)->Arg(512)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadSpeedLimit)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadSpeedLimit)->Arg(512)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Throughput of a 16 MiB multi-part upload and of the ranged download of
// such a file in 1, 4 and 16 MiB ranges.
BENCHMARK(BM_MultiPartUpload)->MinTime(2.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RangedDownload)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Runs the benchmarks, then tears the shared set-up down before the
// process's own statics go.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Bench::release();
  return 0;
}
