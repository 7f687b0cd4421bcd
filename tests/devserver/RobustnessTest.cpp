// Bad input and hostile connections against the fake cloud server: each gets
// an error status or a closed connection, and the next normal request is
// served.
#include "tools/devserver/DevServer.h"

#include "tests/devserver/TestHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using devserver::DevServer;
using devserver::Service;
using devserver_test::Client;
using devserver_test::Fetch;
using devserver_test::Fetched;
using devserver_test::TempDir;

namespace {

// A raw loopback connection, for requests that no HTTP client sends.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends all bytes; false when the server closed the connection first.
  bool send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until the server closes the connection; returns what arrived.
  // `closed` tells whether it closed within the timeout.
  std::string readUntilClosed(bool& closed, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string got;
    closed = false;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (::poll(&p, 1, left > 0 ? left : 0) <= 0) break;
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Returns the status code of a raw reply ("HTTP/1.1 431 ..."), or 0.
int statusOf(const std::string& reply) {
  if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

class Limits : public ::testing::Test {
 protected:
  void start() {
    options.tls = false;
    options.dataDir = dir.file("data");
    server = std::make_unique<DevServer>(options);
    server->start();
  }
  // A normal request still gets its answer.
  void expectServed() {
    Fetched r = client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl?type=uam");
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
  }
  // Sends raw bytes on a new connection and returns the reply; the server
  // must close the connection.
  std::string exchange(const std::string& bytes) {
    RawConnection raw(server->port());
    EXPECT_TRUE(raw.connected());
    raw.send(bytes);
    bool closed = false;
    std::string reply = raw.readUntilClosed(closed);
    EXPECT_TRUE(closed) << "the connection stayed open";
    return reply;
  }
  // Whether no received body was left behind in the data folder.
  bool noSpoolLeft() const {
    for (const auto& entry : std::filesystem::directory_iterator(options.dataDir))
      if (entry.path().filename().string().rfind("incoming-", 0) == 0) return false;
    return true;
  }

  TempDir dir;
  devserver::Options options;
  std::unique_ptr<DevServer> server;
  Client client;
};

}  // namespace

TEST_F(Limits, OversizedHeadsAndFieldsGet431) {
  start();
  const std::string line = "GET /cloudapp/api/v1/serverurl?type=uam HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string head;
    bool wholeHeadSent;  // the server read it all, so its reply cannot be lost to a reset
  };
  const std::vector<Case> cases = {
      {"a field of 65534 bytes", line + "X-Big: " + std::string(65534, 'v') + "\r\n\r\n", true},
      {"a field of 70000 bytes", line + "X-Big: " + std::string(70000, 'v') + "\r\n\r\n", true},
      {"a field name of 65534 bytes", line + std::string(65534, 'n') + ": v\r\n\r\n", true},
      {"a head over the limit",
       line +
           [] {
             std::string many;
             for (int i = 0; i < 4000; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(80, 'v') + "\r\n";
             return many;
           }() +
           "\r\n",
       false},
  };
  for (const Case& c : cases) {
    std::string reply = exchange(c.head);
    if (c.wholeHeadSent || !reply.empty()) {
      EXPECT_EQ(statusOf(reply), 431) << c.what << ": " << reply.substr(0, 80);
    }
    expectServed();
  }
  EXPECT_EQ(statusOf(exchange("NOT HTTP AT ALL\r\n\r\n")), 400);
  expectServed();
}

TEST_F(Limits, BodiesOverTheirLimitGet413AndUploadsGoToFiles) {
  options.memoryBodyLimit = 1 << 20;
  options.fileBodyLimit = 8 << 20;
  start();
  const std::string post = "POST /cloudapp/api/v1/serverurl HTTP/1.1\r\nHost: x\r\n";
  const std::string upload = "PUT /ufm/api/v1/uploads/k1 HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"a length larger than memory", post + "Content-Length: 1000000000000000\r\n\r\n", 413},
      {"a length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"an upload over the file limit", upload + "Content-Length: 9000000\r\n\r\n", 413},
      {"a chunked body growing past the memory limit",
       post + "Transfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string chunks;
             for (int i = 0; i < 40; ++i) chunks += "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
             return chunks;
           }(),
       413},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusOf(exchange(c.request)), c.status) << c.what;
    expectServed();
  }

  // An upload address takes a body past the memory limit into a file (and
  // the token check answers); the same body elsewhere is refused.
  Fetch put;
  put.method = "PUT";
  put.body = devserver::patternBody(3 << 20);
  Fetched big = client.perform(server->baseUrl(Service::Ufm) + "/uploads/k2", put);
  EXPECT_EQ(big.code, CURLE_OK);
  EXPECT_EQ(big.status, 401);
  put.method = "POST";
  EXPECT_EQ(client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl", put).status, 413);
  expectServed();
  EXPECT_TRUE(noSpoolLeft());
}

TEST_F(Limits, IdleAndStalledConnectionsAreClosed) {
  options.idleTimeout = std::chrono::milliseconds(300);
  start();
  {
    RawConnection silent(server->port());  // says nothing at all
    bool closed = false;
    silent.readUntilClosed(closed);
    EXPECT_TRUE(closed);
  }
  {
    RawConnection stalled(server->port());  // stops in the middle of a body
    stalled.send("PUT /ufm/api/v1/uploads/k HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome bytes");
    bool closed = false;
    stalled.readUntilClosed(closed);
    EXPECT_TRUE(closed);
  }
  expectServed();
  EXPECT_TRUE(vendrel::test::waitUntil([&] { return noSpoolLeft(); }));
}

TEST_F(Limits, AHeadThatNeverEndsIsClosedAtTheHeaderTimeout) {
  options.idleTimeout = std::chrono::minutes(5);
  options.headerTimeout = std::chrono::milliseconds(300);
  start();
  RawConnection slow(server->port());
  slow.send("GET /cloudapp/api/v1/serverurl?type=uam HTTP/1.1\r\nHost: x\r\n");
  bool closed = false;
  slow.readUntilClosed(closed, std::chrono::seconds(60));
  EXPECT_TRUE(closed);
  expectServed();
}

TEST_F(Limits, ConnectionsPastTheLimitGet503UntilOneEnds) {
  options.maxConnections = 1;
  start();
  auto holder = std::make_unique<RawConnection>(server->port());
  ASSERT_TRUE(holder->connected());
  // The holder's connection is being served: wait until it counts.
  ASSERT_TRUE(vendrel::test::waitUntil([&] {
    Fetched r = client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl?type=uam");
    return r.status == 503;
  }));
  holder.reset();
  EXPECT_TRUE(vendrel::test::waitUntil([&] {
    Fetched r = client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl?type=uam");
    return r.status == 200;
  }));
}

TEST_F(Limits, AcceptBacksOffAtTheDescriptorLimitAndServesAfterwards) {
  start();
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  int highest = ::dup(0);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  // Take every descriptor but one, which the client's socket takes.
  std::vector<int> fillers;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  RawConnection raw(server->port());
  bool failed = raw.connected() &&
                vendrel::test::waitUntil([&] { return server->acceptFailures() > 0; }, std::chrono::seconds(20));
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(failed) << "accept never ran out of descriptors";

  // Once descriptors are back, the waiting connection is accepted and served.
  raw.send("GET /cloudapp/api/v1/serverurl?type=uam HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(statusOf(raw.readUntilClosed(closed)), 200);
  expectServed();
}
