// HttpRequest keeps the connections of finished requests for the next ones:
// against a small plain-HTTP peer on the loopback that counts the
// connections it accepts and can drop them all, as a restarting server does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/records/DataBuffer.h"
#include "net/rest/Configure.h"
#include "net/rest/HttpRequest.h"
#include "net/rest/internal/RestExchange.h"
#include "tests/support/TestSupport.h"

namespace {

// Answers every request with a short keep-alive reply "ok" on the
// connection it came on; remembers the body of the last request.
class CountingPeer {
 public:
  CountingPeer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the peer cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~CountingPeer() {
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    dropConnections();
    for (std::thread& worker : workers_) worker.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/item"; }
  int accepted() const { return accepted_; }
  std::string lastBody() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastBody_;
  }

  // Ends every open connection from this side and waits until each is closed.
  void dropConnections() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    EXPECT_TRUE(vendrel::test::waitUntil([this] {
      std::lock_guard<std::mutex> guard(mutex_);
      return open_.empty();
    }));
  }

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard<std::mutex> guard(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string pending;
    char chunk[16384];
    while (true) {
      size_t headEnd = pending.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        size_t bodyLength = 0;
        size_t field = pending.find("Content-Length:");
        if (field != std::string::npos && field < headEnd)
          bodyLength = std::strtoul(pending.c_str() + field + 15, nullptr, 10);
        if (pending.size() >= headEnd + 4 + bodyLength) {
          {
            std::lock_guard<std::mutex> guard(mutex_);
            lastBody_ = pending.substr(headEnd + 4, bodyLength);
          }
          pending.erase(0, headEnd + 4 + bodyLength);
          static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (::send(fd, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL) < 0) break;
          continue;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == fd) {
        open_.erase(it);
        break;
      }
    }
    ::close(fd);
  }

  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::string lastBody_;
  std::thread acceptor_;
};

// A body source that keeps its own position, as the transfer streams do.
struct OwnPositionBody {
  std::string text;
  size_t position = 0;
};

int readOwnPosition(void* buffer, unsigned capacity, void* readData) {
  OwnPositionBody* body = reinterpret_cast<OwnPositionBody*>(static_cast<DATA_BUFFER_STRU*>(readData)->data);
  size_t count = std::min<size_t>(capacity, body->text.size() - body->position);
  std::memcpy(buffer, body->text.data() + body->position, count);
  body->position += count;
  return static_cast<int>(count);
}

class ConnectionReuseTest : public ::testing::Test {
 protected:
  ConnectionReuseTest() { configure.requestConnectTimeOut = 10; }

  // One request of `method` with a fresh HttpRequest, as each operation of a
  // freshly borrowed client makes it; returns its code and the reply text.
  int freshRequest(_HttpMethod method, std::string* reply = nullptr, const std::string& body = std::string()) {
    HttpRequest http;
    return perform(http, method, reply, body);
  }

  int perform(HttpRequest& http, _HttpMethod method, std::string* reply = nullptr,
              const std::string& body = std::string()) {
    restops::Exchange exchange(method);
    if (!body.empty()) {
      EXPECT_EQ(0, stringToDataBuffer(body, exchange.body));
      exchange.body.size = static_cast<int64_t>(body.size());
      exchange.useBody();
    }
    http.setHttpMethod(method);
    http.setUri("", peer.url());
    int rc = http.requestPerform(exchange.param, configure, {});
    if (reply != nullptr) *reply = exchange.replyText();
    return rc;
  }

  CountingPeer peer;
  Configure configure;
};

}  // namespace

TEST_F(ConnectionReuseTest, FreshRequestsOneAfterAnotherShareOneConnection) {
  for (_HttpMethod method : {HTTP_METHOD_GET, HTTP_METHOD_PUT, HTTP_METHOD_POST, HTTP_METHOD_GET}) {
    std::string reply;
    EXPECT_EQ(0, freshRequest(method, &reply, method == HTTP_METHOD_GET ? "" : "body")) << method;
    EXPECT_EQ("ok", reply);
  }
  EXPECT_EQ(1, peer.accepted());

  // Threads that request at the same time never share a handle or a
  // connection, and each keeps finding a warm one: at most one connection
  // per thread in all.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::string reply;
        if (freshRequest(HTTP_METHOD_GET, &reply) != 0 || reply != "ok") ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_LE(peer.accepted(), 4);
}

TEST_F(ConnectionReuseTest, AConnectionThePeerDroppedIsReplacedAndBodiesArriveWhole) {
  ASSERT_EQ(0, freshRequest(HTTP_METHOD_GET));
  peer.dropConnections();
  std::string reply;
  EXPECT_EQ(0, freshRequest(HTTP_METHOD_PUT, &reply, "after the drop"));
  EXPECT_EQ("ok", reply);
  EXPECT_EQ("after the drop", peer.lastBody());
  EXPECT_EQ(2, peer.accepted());

  // A body from a source with its own position, on a connection that was
  // dropped meanwhile.
  peer.dropConnections();
  OwnPositionBody source{std::string(200000, 's')};
  restops::Exchange exchange(HTTP_METHOD_PUT);
  exchange.body.data = reinterpret_cast<char*>(&source);
  exchange.body.size = static_cast<int64_t>(source.text.size());
  exchange.body.length = 0;
  exchange.body.freeFunc = nullptr;
  exchange.param.readData = &exchange.body;
  exchange.param.readFunction = readOwnPosition;
  HttpRequest http;
  http.setHttpMethod(HTTP_METHOD_PUT);
  http.setUri("", peer.url());
  EXPECT_EQ(0, http.requestPerform(exchange.param, configure, {}));
  EXPECT_EQ(source.text, peer.lastBody());
  EXPECT_EQ(3, peer.accepted());
}
