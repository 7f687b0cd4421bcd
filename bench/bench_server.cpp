// Side-by-side benchmark of the fake cloud server and nginx on the loopback,
// with the curl program as the client of both: a whole upload of a large file
// (PUT of its bytes) and its download in ranges (one curl process that asks
// for consecutive ranges on one connection), plus the whole download in one
// request for reference. nginx (Debian's nginx-light, its PUT method from the
// dav module) is started by the benchmark in a temporary folder on a free
// loopback port, and stopped at the end.
//
//     vendrel-server-bench [--size MiB] [--range MiB] [--repeat N]
//
// Prints each operation's best time for both servers and their ratio; exits
// 1 when the fake server takes more than 1.5 times nginx's time for the
// upload or the ranged download, 2 when the run itself fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "tools/devserver/DevServer.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Seeding.h"

extern char** environ;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr double kGoalRatio = 1.5;

// Runs a program (found on PATH) with its output collected; returns its exit
// status, or -1 when it could not be started.
int run(const std::vector<std::string>& args, std::string* output = nullptr) {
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

// Returns a loopback port that was free a moment ago.
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Whether something accepts connections on the loopback port.
bool listening(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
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

// nginx in a folder of its own: PUT into /files/ (dav module), files served
// with sendfile, no access log.
class Nginx {
 public:
  explicit Nginx(const std::string& dir) : dir_(dir), port_(freePort()) {
    for (const char* sub : {"www/files", "temp", "logs"}) std::filesystem::create_directories(dir_ + "/" + sub);
    std::ofstream conf(dir_ + "/nginx.conf");
    if (::geteuid() == 0) conf << "user root root;\n";
    conf << "worker_processes 1;\ndaemon off;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
         << "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
         << "  client_max_body_size 0;\n  client_body_temp_path " << dir_ << "/temp/body;\n"
         << "  proxy_temp_path " << dir_ << "/temp/proxy;\n  fastcgi_temp_path " << dir_ << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir_ << "/temp/uwsgi;\n  scgi_temp_path " << dir_ << "/temp/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << dir_ << "/www;\n"
         << "    location /files/ { dav_methods PUT; create_full_put_path on; }\n  }\n}\n";
    conf.close();
    std::vector<std::string> args = {
        "nginx", "-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/logs/error.log"};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("nginx cannot be started (apt-get install nginx-light)");
    for (int i = 0; i < 200 && !listening(port_); ++i) ::usleep(50000);
    if (!listening(port_)) throw std::runtime_error("nginx does not listen; see " + dir_ + "/logs/error.log");
  }
  ~Nginx() {
    ::kill(pid_, SIGQUIT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  unsigned short port_;
  pid_t pid_ = 0;
};

// Seconds that the command takes; throws when it fails or prints something
// other than `expect` (empty: anything).
double timed(const std::vector<std::string>& args, const std::string& what,
             const std::function<bool(const std::string&)>& check) {
  std::string out;
  auto start = std::chrono::steady_clock::now();
  int rc = run(args, &out);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0 || !check(out)) throw std::runtime_error(what + " failed (exit " + std::to_string(rc) + "): " + out);
  return seconds;
}

// A curl configuration that fetches `size` bytes of `url` in ranges of
// `range` bytes, one after the other on one connection.
std::string writeRangeConfig(const std::string& path, const std::string& url, const std::string& header, int64_t size,
                             int64_t range) {
  std::ofstream conf(path, std::ios::trunc);
  for (int64_t at = 0; at < size; at += range) {
    if (at > 0) conf << "next\n";
    conf << "url = \"" << url << "\"\nrange = \"" << at << "-" << std::min(size, at + range) - 1 << "\"\n"
         << "output = \"/dev/null\"\nsilent\nshow-error\nfail\nwrite-out = \"%{size_download}\\n\"\n";
    if (!header.empty()) conf << "header = \"" << header << "\"\n";
  }
  return path;
}

// The sum of the numbers curl wrote out, one per line.
int64_t sumOfLines(const std::string& text) {
  int64_t sum = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) sum += std::strtoll(text.substr(at, end - at).c_str(), nullptr, 10);
    at = end + 1;
  }
  return sum;
}

Json::Value parseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    throw std::runtime_error("not JSON: " + text);
  return value;
}

struct Row {
  std::string name;
  double fake = 1e30;
  double nginx = 1e30;
  bool goal = false;
};

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMiB = 1024;
  int64_t rangeMiB = 8;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--size")
      sizeMiB = std::atoll(argv[i + 1]);
    else if (opt == "--range")
      rangeMiB = std::atoll(argv[i + 1]);
    else if (opt == "--repeat")
      repeat = std::atoi(argv[i + 1]);
  }
  const int64_t size = sizeMiB * kMiB;
  const int64_t range = rangeMiB * kMiB;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vendrel-server-bench-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string root = buf.data();
  int result = 0;
  try {
    const std::string source = root + "/source.bin";
    writeSource(source, size);

    devserver::Options options;
    options.tls = false;
    options.record = false;
    options.dataDir = root + "/devserver";
    devserver::DevServer server(options);
    server.start();
    devserver::Seeding seed(server);
    const int64_t owner = seed.addUser("bench", "bench-password").cloudUserId;
    const std::string auth = "Authorization: " + seed.issueTokens(owner).token;
    const std::string ufm = server.baseUrl(devserver::Service::Ufm);
    Nginx nginx(root + "/nginx");

    Row upload{"whole upload", 1e30, 1e30, true};
    Row ranged{"download in " + std::to_string(rangeMiB) + " MiB ranges", 1e30, 1e30, true};
    Row whole{"download in one request", 1e30, 1e30, false};
    auto status = [](const char* codes) {
      return [codes](const std::string& out) { return std::strstr(codes, out.c_str()) != nullptr && !out.empty(); };
    };
    auto allBytes = [size](const std::string& out) { return sumOfLines(out) == size; };
    int64_t fileId = 0;
    for (int pass = 0; pass < repeat; ++pass) {
      // Each pass uploads other bytes, so the server cannot take the
      // content it already holds instead (an instant upload).
      {
        std::fstream patch(source, std::ios::in | std::ios::out | std::ios::binary);
        patch.seekp(8);
        patch.write(reinterpret_cast<const char*>(&pass), sizeof pass);
      }
      const std::string sha1 = devserver::sha1HexOfFile(source);
      // The fake server: the pre-upload (untimed) announces the SHA-1,
      // as the client does; the server checks it while receiving.
      std::string announced;
      const std::string body =
          R"({"name":"big.bin","parent":0,"size":)" + std::to_string(size) + R"(,"sha1":")" + sha1 + R"("})";
      if (run({"curl", "-sS", "-f", "-X", "PUT", "-H", auth, "-H", "Content-Type: application/json", "--data-binary",
               body, ufm + "/files/" + std::to_string(owner) + "/"},
              &announced) != 0)
        throw std::runtime_error("the pre-upload failed: " + announced);
      const std::string uploadUrl = parseJson(announced)["uploadUrl"].asString();
      upload.fake =
          std::min(upload.fake,
                   timed({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", auth, "-T", source, uploadUrl},
                         "the upload to the fake server", status("200")));
      upload.nginx = std::min(upload.nginx, timed({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", source,
                                                   nginx.origin() + "/files/big.bin"},
                                                  "the upload to nginx", status("201 204")));
      if (fileId == 0) fileId = seed.childNamed(owner, 0, "big.bin");

      std::string located;
      if (run({"curl", "-sS", "-f", "-H", auth,
               ufm + "/files/" + std::to_string(owner) + "/" + std::to_string(fileId) + "/url"},
              &located) != 0)
        throw std::runtime_error("no download address: " + located);
      const std::string downloadUrl = parseJson(located)["downloadUrl"].asString();
      const std::string fakeRanges = writeRangeConfig(root + "/fake-ranges.conf", downloadUrl, auth, size, range);
      const std::string nginxRanges =
          writeRangeConfig(root + "/nginx-ranges.conf", nginx.origin() + "/files/big.bin", "", size, range);
      ranged.fake = std::min(ranged.fake, timed({"curl", "-K", fakeRanges}, "the ranged download (fake)", allBytes));
      ranged.nginx =
          std::min(ranged.nginx, timed({"curl", "-K", nginxRanges}, "the ranged download (nginx)", allBytes));
      whole.fake = std::min(
          whole.fake, timed({"curl", "-sS", "-f", "-o", "/dev/null", "-w", "%{size_download}", "-H", auth, downloadUrl},
                            "the download (fake)", allBytes));
      whole.nginx = std::min(whole.nginx, timed({"curl", "-sS", "-f", "-o", "/dev/null", "-w", "%{size_download}",
                                                 nginx.origin() + "/files/big.bin"},
                                                "the download (nginx)", allBytes));
    }
    if (seed.contentOf(fileId).size() != static_cast<size_t>(size) && size <= 64 * kMiB)
      throw std::runtime_error("the stored file differs from the upload");

    std::printf("%lld MiB, curl as the client, best of %d, plain HTTP on the loopback\n",
                static_cast<long long>(sizeMiB), repeat);
    std::printf("%-28s %10s %10s %10s %10s %7s\n", "operation", "fake s", "nginx s", "fake MiB/s", "nginx MiB/s",
                "ratio");
    for (const Row& row : {upload, ranged, whole}) {
      const double ratio = row.fake / row.nginx;
      std::printf("%-28s %10.3f %10.3f %10.0f %10.0f %7.2f%s\n", row.name.c_str(), row.fake, row.nginx,
                  sizeMiB / row.fake, sizeMiB / row.nginx, ratio,
                  row.goal ? (ratio <= kGoalRatio ? "  within 1.5" : "  OVER 1.5") : "");
      if (row.goal && ratio > kGoalRatio) result = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vendrel-server-bench: %s\n", e.what());
    result = 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return result;
}
