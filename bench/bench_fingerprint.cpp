// Whole-file hashing against md5sum and sha1sum of the same file in the same
// run. Writes a file of 1 GiB (or the size given in MiB as the first
// argument) into a private temporary folder, reads it once so that every
// contender finds it in the page cache, then times each contender several
// times in turn and prints the best times and the ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/transfer/Fingerprint.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `tool file` with its output thrown away; returns the wall time.
double timeTool(const char* tool, const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(tool), const_cast<char*>(file.c_str()), nullptr};
  Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, tool, &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", tool);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double t = secondsSince(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", tool);
    std::exit(1);
  }
  return t;
}

double timeHash(const std::wstring& path, int algorithm) {
  FingerprintInfo info;
  info.algorithm = algorithm;
  Clock::time_point start = Clock::now();
  int rc = hashWholeFile(path, nullptr, info);
  double t = secondsSince(start);
  if (rc != 0) {
    std::fprintf(stderr, "hashWholeFile failed: %d\n", rc);
    std::exit(1);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = 5;
  // A private drive C: in a temporary folder, set before the library reads
  // its drive table.
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/vdbench-fp-XXXXXX";
  if (mkdtemp(&folder[0]) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("VENDREL_DRIVES", ("C=" + folder).c_str(), 1);
  const std::string native = folder + "/big.bin";
  const std::wstring path = L"C:\\big.bin";
  {
    FILE* f = std::fopen(native.c_str(), "wb");
    std::vector<char> block(1 << 20);
    uint32_t x = 1;
    for (size_t i = 0; i < mib; ++i) {
      for (char& c : block) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
  }
  timeTool("cat", native);  // into the page cache

  double md5 = 1e9, md5sum = 1e9, sha1 = 1e9, sha1sum = 1e9;
  for (int r = 0; r < rounds; ++r) {
    md5 = std::min(md5, timeHash(path, 1));
    md5sum = std::min(md5sum, timeTool("md5sum", native));
    sha1 = std::min(sha1, timeHash(path, 0));
    sha1sum = std::min(sha1sum, timeTool("sha1sum", native));
  }
  const double mb = static_cast<double>(mib);
  std::printf("file: %zu MiB, best of %d runs each\n", mib, rounds);
  std::printf("%-22s %8.3f s  %8.1f MiB/s\n", "hashWholeFile MD5", md5, mb / md5);
  std::printf("%-22s %8.3f s  %8.1f MiB/s\n", "md5sum", md5sum, mb / md5sum);
  std::printf("%-22s %8.3f s  %8.1f MiB/s\n", "hashWholeFile SHA-1", sha1, mb / sha1);
  std::printf("%-22s %8.3f s  %8.1f MiB/s\n", "sha1sum", sha1sum, mb / sha1sum);
  std::printf("ratio MD5   (hashWholeFile / md5sum):  %.3f\n", md5 / md5sum);
  std::printf("ratio SHA-1 (hashWholeFile / sha1sum): %.3f\n", sha1 / sha1sum);
  unlink(native.c_str());
  rmdir(folder.c_str());
  return 0;
}
