// HttpRequest against the fake cloud server: status mapping, transport
// failures, TLS verification, header form, bodies by method, reply capture and
// the standard callbacks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/records/DataBuffer.h"
#include "net/rest/HttpRequest.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RequestParam.h"
#include "test_rest_support.h"
#include "tests/support/SocketStarver.h"

using resttest::ServerFixture;

namespace {

// The records of one exchange as the REST operations wire them (a 64 KiB
// reply buffer and a header capture), with the whole reply as text and a
// body filled from a text.
struct Exchange : restops::Exchange {
  using restops::Exchange::Exchange;

  std::string text() const { return std::string(reply.data, static_cast<size_t>(reply.length)); }

  // Sends `content` and its terminating zero as the request body.
  void sendText(const std::string& content) {
    ASSERT_EQ(0, stringToDataBuffer(content, body));
    useBody();
  }
};

class HttpRequestTest : public ServerFixture {
 protected:
  // Runs one exchange on `http` to `url`; returns its result code.
  int perform(HttpRequest& http, Exchange& exchange, const std::string& url,
              const std::map<std::string, std::string>& headers = {}) {
    http.setHttpMethod(exchange.param.method);
    http.setUri("", url);
    return http.requestPerform(exchange.param, configure, headers);
  }

  // Scripts the next request to `path` (any method) with `reply`.
  void scriptOnce(const std::string& path, const devserver::ScriptedReply& reply) {
    server->script({"", cloudappPath(path)}, reply, 1);
  }

  // The last request the server recorded.
  devserver::RecordedRequest lastRequest() {
    auto seen = server->requests();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? devserver::RecordedRequest() : seen.back();
  }
};

}  // namespace

TEST_F(HttpRequestTest, SetUriJoinsBaseAndUriUnlessUriIsAbsolute) {
  struct Case {
    std::string base;
    std::string uri;
    std::string expectedTarget;
  } cases[] = {
      {cloudapp(""), "/login", cloudappPath("/login")},
      {"https://unused.invalid/api/v1", cloudapp("/absolute"), cloudappPath("/absolute")},
      {cloudapp(""), "/go?to=https://x", cloudappPath("/go?to=https://x")},
  };
  HttpRequest http;
  for (const Case& c : cases) {
    Exchange exchange(HTTP_METHOD_GET);
    http.setHttpMethod(HTTP_METHOD_GET);
    http.setUri(c.base, c.uri);
    http.requestPerform(exchange.param, configure, {});
    EXPECT_EQ(c.expectedTarget, lastRequest().target) << c.uri;
  }
}

TEST_F(HttpRequestTest, StatusTableMapsEveryStatus) {
  struct Case {
    int status;
    int expected;
  } cases[] = {{200, 0},     {204, 0},     {206, 0},     {201, -1005}, {400, -1400}, {401, -1401}, {403, -1403},
               {404, -1404}, {405, -1405}, {409, -1409}, {412, -1412}, {417, -1417}, {423, -1423}, {500, -1500},
               {502, -1502}, {503, -1503}, {507, -1507}, {304, 304},   {418, 418},   {202, 202}};
  HttpRequest http;
  for (const Case& c : cases) {
    devserver::ScriptedReply reply;
    reply.status = c.status;
    if (c.status != 204 && c.status != 304) reply.body = "{\"code\":\"x\"}";
    scriptOnce("/status", reply);
    Exchange exchange(HTTP_METHOD_GET);
    EXPECT_EQ(c.expected, perform(http, exchange, cloudapp("/status"))) << "status " << c.status;
  }
}

TEST_F(HttpRequestTest, TransportFailuresGiveMinus2000MinusCurlCode) {
  HttpRequest http;
  {
    // Too many redirects in a row: the eleventh ends the transfer.
    scriptOnce("/hop", devserver::ScriptedReply::redirectChain(11, cloudappPath("/end")));
    Exchange exchange(HTTP_METHOD_GET);
    EXPECT_EQ(-2047, perform(http, exchange, cloudapp("/hop")));
  }
  {
    // Ten redirects are still followed.
    devserver::ScriptedReply end;
    end.body = "{\"done\":true}";
    scriptOnce("/end", end);
    scriptOnce("/hop", devserver::ScriptedReply::redirectChain(10, cloudappPath("/end")));
    Exchange exchange(HTTP_METHOD_GET);
    EXPECT_EQ(0, perform(http, exchange, cloudapp("/hop")));
    EXPECT_EQ("{\"done\":true}", exchange.text());
  }
  {
    // A reply that stays below the low-speed limit for the configured time.
    devserver::ScriptedReply slow;
    slow.bodySize = 4096;
    slow.trickleBytes = 1;
    slow.trickleInterval = std::chrono::milliseconds(500);
    scriptOnce("/slow", slow);
    Configure strict = configure;
    strict.requestTimeOut = 1;
    strict.requestLowSpeedLimit = 100000;
    Exchange exchange(HTTP_METHOD_GET);
    http.setHttpMethod(HTTP_METHOD_GET);
    http.setUri("", cloudapp("/slow"));
    EXPECT_EQ(-2028, http.requestPerform(exchange.param, strict, {}));
  }
  {
    // A refused connection: a port this test holds without listening on it
    // (a stopped server's port may be taken by another program meanwhile).
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length));
    Exchange exchange(HTTP_METHOD_GET);
    EXPECT_EQ(-2007, perform(http, exchange, "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/gone"));
    ::close(closed);
  }
}

TEST_F(HttpRequestTest, TlsVerifiesPeerAgainstConfiguredCaOnly) {
  HttpRequest http;
  Exchange trusted(HTTP_METHOD_GET);
  EXPECT_EQ(-1404, perform(http, trusted, cloudapp("/nothing-here")));

  // Another CA that did not sign the server's certificate.
  std::string otherCa = tree->root() + "/other-ca";
  ASSERT_TRUE(devserver::generateTestCertificates(otherCa));
  Configure untrusted = configure;
  untrusted.caPath = resttest::wide(otherCa + "/ca.pem");
  Exchange refused(HTTP_METHOD_GET);
  http.setUri("", cloudapp("/nothing-here"));
  int rc = http.requestPerform(refused.param, untrusted, {});
  EXPECT_EQ(-2060, rc);

  // No usable CA file configured: the system store, which does not know the test CA.
  Configure systemStore = configure;
  systemStore.caPath = resttest::wide(tree->root() + "/missing.pem");
  Exchange refusedAgain(HTTP_METHOD_GET);
  EXPECT_EQ(-2060, http.requestPerform(refusedAgain.param, systemStore, {}));

  // The host name is verified too: the certificate names 127.0.0.1 and
  // localhost, not the loopback address 127.0.0.2 that this server answers on.
  devserver::Options otherHost;
  otherHost.host = "127.0.0.2";
  otherHost.certDir = tree->certs();
  devserver::DevServer misnamed(otherHost);
  misnamed.start();
  Exchange wrongName(HTTP_METHOD_GET);
  http.setUri("", misnamed.baseUrl(devserver::Service::Cloudapp) + "/nothing-here");
  EXPECT_EQ(-2060, http.requestPerform(wrongName.param, configure, {}));
  EXPECT_TRUE(misnamed.requests().empty());
  http.setUri("", cloudapp("/nothing-here"));

  // TLS stays verified when the configuration does not force TLS 1.2.
  Configure noForce = untrusted;
  noForce.useSSL = false;
  Exchange refusedPlain(HTTP_METHOD_GET);
  EXPECT_EQ(-2060, http.requestPerform(refusedPlain.param, noForce, {}));
}

TEST_F(HttpRequestTest, HeadersAreSentInNameOrderAndEncodedUnlessStandard) {
  HttpRequest http;
  Exchange exchange(HTTP_METHOD_GET);
  std::map<std::string, std::string> headers = {
      {"x-device-name", "my pc"},
      {"Date", "Thu, 03 Nov 2011 02:27:39 GMT"},
      {"x-device-os", std::string("caf\xE4")},
      {"Range", "bytes=0-9"},
  };
  perform(http, exchange, cloudapp("/headers"), headers);
  devserver::RecordedRequest seen = lastRequest();
  EXPECT_EQ("my%20pc", seen.header("x-device-name"));
  EXPECT_EQ("Thu, 03 Nov 2011 02:27:39 GMT", seen.header("Date"));
  EXPECT_EQ("caf%E4", seen.header("x-device-os"));
  EXPECT_EQ("bytes=0-9", seen.header("Range"));
  // Our fields keep the map's order: Date, Range, x-device-name, x-device-os.
  std::vector<std::string> ours;
  for (const devserver::Header& h : seen.headers) {
    if (h.name == "Date" || h.name == "Range" || h.name.compare(0, 2, "x-") == 0) ours.push_back(h.name);
  }
  EXPECT_EQ((std::vector<std::string>{"Date", "Range", "x-device-name", "x-device-os"}), ours);
}

TEST_F(HttpRequestTest, ReplyHeadersAreParsedKeepingColonsAndBlanks) {
  devserver::ScriptedReply reply;
  reply.headers = {{"x-network-type", "2"}, {"X-Where", "https://host:8443/a"}};
  reply.body = "{}";
  scriptOnce("/reply-headers", reply);
  HttpRequest http;
  Exchange exchange(HTTP_METHOD_GET);
  ASSERT_EQ(0, perform(http, exchange, cloudapp("/reply-headers")));
  std::map<std::string, std::string>& fields = http.getResponseHeaders();
  EXPECT_EQ(" 2", fields["x-network-type"]);
  EXPECT_EQ(" https://host:8443/a", fields["X-Where"]);
  for (const auto& field : fields) {
    EXPECT_EQ(std::string::npos, field.first.find("HTTP/")) << "status line stored";
    EXPECT_FALSE(field.first.empty());
  }
  EXPECT_TRUE(exchange.headerText.complete);

  // A request without header capture leaves the collected fields alone.
  Exchange noCapture(HTTP_METHOD_GET);
  noCapture.param.headerText = nullptr;
  ASSERT_EQ(-1404, perform(http, noCapture, cloudapp("/other")));
  EXPECT_EQ(" 2", http.getResponseHeaders()["x-network-type"]);
}

TEST_F(HttpRequestTest, BodiesFollowTheMethodAndNeverLinger) {
  HttpRequest http;
  // A POST or PUT sends its body through the read callback with its length:
  // the text and its zero (a two-character text is three bytes).
  struct BodyCase {
    _HttpMethod method;
    const char* methodName;
    const char* path;
    std::string text;
    const char* length;
  } bodyCases[] = {
      {HTTP_METHOD_POST, "POST", "/post", "ab", "3"},
      {HTTP_METHOD_PUT, "PUT", "/put", "{\"a\":1}", "8"},
  };
  for (const BodyCase& c : bodyCases) {
    Exchange exchange(c.method);
    exchange.sendText(c.text);
    perform(http, exchange, cloudapp(c.path));
    devserver::RecordedRequest seen = lastRequest();
    EXPECT_EQ(c.methodName, seen.method);
    EXPECT_EQ(c.length, seen.header("Content-Length")) << c.methodName;
    EXPECT_EQ(c.text + std::string(1, '\0'), seen.body) << c.methodName;
  }
  for (_HttpMethod method : {HTTP_METHOD_POST, HTTP_METHOD_PUT}) {
    // Without a body: an explicit length of 0, never a chunked body.
    Exchange exchange(method);
    perform(http, exchange, cloudapp("/empty"));
    devserver::RecordedRequest seen = lastRequest();
    EXPECT_EQ(method == HTTP_METHOD_POST ? "POST" : "PUT", seen.method);
    EXPECT_EQ("0", seen.header("Content-Length"));
    EXPECT_FALSE(seen.hasHeader("Transfer-Encoding"));
    EXPECT_TRUE(seen.body.empty());
  }
  {
    // A DELETE with a body, then a GET on the same object goes out as a plain GET.
    Exchange del(HTTP_METHOD_DELETE);
    del.sendText("x");
    perform(http, del, cloudapp("/del"));
    devserver::RecordedRequest deleted = lastRequest();
    EXPECT_EQ("DELETE", deleted.method);
    EXPECT_EQ(std::string("x\0", 2), deleted.body);

    Exchange get(HTTP_METHOD_GET);
    perform(http, get, cloudapp("/get"));
    devserver::RecordedRequest got = lastRequest();
    EXPECT_EQ("GET", got.method);
    EXPECT_TRUE(got.body.empty());
    EXPECT_FALSE(got.hasHeader("Content-Length"));
  }
}

TEST_F(HttpRequestTest, ReplyBufferKeepsATerminatingZeroAtEverySize) {
  HttpRequest http;
  for (long long size : {65535LL, 65536LL, 65537LL, 200000LL}) {
    devserver::ScriptedReply reply;
    reply.bodySize = size;
    scriptOnce("/sized", reply);
    Exchange exchange(HTTP_METHOD_GET);
    ASSERT_EQ(0, perform(http, exchange, cloudapp("/sized"))) << size;
    ASSERT_EQ(size, exchange.reply.length);
    ASSERT_GT(exchange.reply.size, exchange.reply.length);
    EXPECT_EQ('\0', exchange.reply.data[exchange.reply.length]) << size;
    // Reading the reply as a zero-terminated text stays inside the block.
    EXPECT_LE(strlen(exchange.reply.data), static_cast<size_t>(size));
  }
}

TEST(HttpCallbacks, AppendToBufferGrowsGeometricallyAndKeepsOldBytes) {
  Malloc_Buffer buffer(8);
  ASSERT_NE(nullptr, buffer.data);
  EXPECT_EQ(3, appendToBuffer("abc", 3, &buffer));
  std::string block(20, 'z');
  EXPECT_EQ(20, appendToBuffer(block.data(), 20, &buffer));
  EXPECT_EQ(2 * 8 + 2 * 20, buffer.size);
  EXPECT_EQ(23, buffer.length);
  EXPECT_EQ("abc" + block, std::string(buffer.data, 23));
  for (int64_t i = buffer.length; i < buffer.size; ++i) EXPECT_EQ('\0', buffer.data[i]);

  // A block that exactly fills the free room still leaves a zero after the data.
  Malloc_Buffer exact(4);
  EXPECT_EQ(4, appendToBuffer("wxyz", 4, &exact));
  EXPECT_GT(exact.size, 4);
  EXPECT_STREQ("wxyz", exact.data);

  DATA_BUFFER_STRU empty;
  EXPECT_EQ(0, appendToBuffer("a", 1, &empty));
  EXPECT_EQ(-1000, appendToBuffer(nullptr, 1, &buffer));
  EXPECT_EQ(-1000, appendToBuffer("a", 1, nullptr));
}

TEST(HttpCallbacks, ReadFromBufferHandsOutTheBodyFromItsPosition) {
  DATA_BUFFER_STRU body;
  ASSERT_EQ(0, stringToDataBuffer("hello", body));
  char target[4];
  EXPECT_EQ(4, readFromBuffer(target, 4, &body));
  EXPECT_EQ(0, memcmp(target, "hell", 4));
  EXPECT_EQ(2, readFromBuffer(target, 4, &body));
  EXPECT_EQ(0, memcmp(target, "o\0", 2));
  EXPECT_EQ(0, readFromBuffer(target, 4, &body));
  EXPECT_EQ(-1000, readFromBuffer(nullptr, 4, &body));
  EXPECT_EQ(-1000, readFromBuffer(target, 4, nullptr));
  DATA_BUFFER_STRU none;
  EXPECT_EQ(0, readFromBuffer(target, 4, &none));
}

TEST(HttpCallbacks, WriteToFileWritesIntoTheBuffersStream) {
  resttest::TestTree tree;
  std::string path = tree.root() + "/out.bin";
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  DATA_BUFFER_STRU sink;
  sink.file = file;
  EXPECT_EQ(5, writeToFile("12345", 5, &sink));
  fclose(file);
  EXPECT_EQ("12345", resttest::readFile(path));
  DATA_BUFFER_STRU noFile;
  EXPECT_EQ(0, writeToFile("1", 1, &noFile));
  EXPECT_EQ(-1000, writeToFile(nullptr, 1, &noFile));
}

TEST(HttpCallbacks, AppendAndRecordSizeWritesSizeIni) {
  resttest::TestTree tree;
  std::string folder = tree.root() + "/programdata";
  std::filesystem::create_directories(folder + "/Vendrel");
  Malloc_Buffer buffer(16);
  std::unique_ptr<vendrel::test::ScopedEnv> programData(new vendrel::test::ScopedEnv("programdata", folder));
  EXPECT_EQ(10, appendToBufferAndRecordSize("0123456789", 10, &buffer));
  EXPECT_EQ(10, appendToBufferAndRecordSize("0123456789", 10, &buffer));
  std::string ini = resttest::readFile(folder + "/Vendrel/size.ini");
  EXPECT_NE(std::string::npos, ini.find("[com]")) << ini;
  EXPECT_NE(std::string::npos, ini.find("size=20")) << ini;

  // Without the environment variable the bytes are still appended.
  programData.reset();
  vendrel::test::ScopedEnv noProgramData("programdata");
  EXPECT_EQ(1, appendToBufferAndRecordSize("x", 1, &buffer));
  EXPECT_EQ(21, buffer.length);
}

namespace {

// A limit of 1 MiB/s holds a 3 MiB transfer to a few seconds. libcurl paces
// by the average and takes its first reads at once, so a limited transfer
// this short averages up to about twice the limit; an unlimited one on the
// loopback runs at tens of times the limit, however loaded the machine is.
const int64_t kLimit = 1 << 20;
const int kLimitedBody = 3 << 20;
const double kLimitedAtMost = 4.0 * kLimit;

// Transfers slower than this for ten seconds end with a time-out instead of
// hanging, should a limit far below kLimit have been applied.
void abortWhenStalled(Configure& configure) {
  configure.requestLowSpeedLimit = 16 * 1024;
  configure.requestTimeOut = 10;
}

}  // namespace

TEST_F(HttpRequestTest, DownloadLimitHoldsAndNonPositiveOrDisabledLimitsLeaveIt) {
  abortWhenStalled(configure);
  HttpRequest http;
  EXPECT_EQ(0, http.setDownloadSpeedLimit(kLimit));
  // None of these changes the limit: 0 or less never does, nor a disabled block.
  EXPECT_EQ(0, http.setDownloadSpeedLimit(0));
  EXPECT_EQ(0, http.setDownloadSpeedLimit(-5));
  EXPECT_EQ(0, http.setSpeedLimit(false, 1, 1));
  devserver::ScriptedReply reply;
  reply.bodySize = kLimitedBody;
  scriptOnce("/big", reply);
  Exchange exchange(HTTP_METHOD_GET);
  ASSERT_EQ(0, perform(http, exchange, cloudapp("/big")));
  EXPECT_EQ(kLimitedBody, exchange.reply.length);
  EXPECT_GT(http.getDownloadSpeed(), 0);
  EXPECT_LT(http.getDownloadSpeed(), kLimitedAtMost);
}

namespace {

// The body source of the next test: its first read waits until the test has
// set the upload limit from another thread, so the limit is set while the
// transfer runs.
struct MidTransfer {
  std::mutex lock;
  std::condition_variable changed;
  bool reading = false;
  bool limitSet = false;
};
MidTransfer* midTransfer = nullptr;

int readAfterLimitIsSet(void* buffer, unsigned capacity, void* readData) {
  if (midTransfer != nullptr) {
    std::unique_lock<std::mutex> guard(midTransfer->lock);
    midTransfer->reading = true;
    midTransfer->changed.notify_all();
    midTransfer->changed.wait_for(guard, std::chrono::seconds(30), [] { return midTransfer->limitSet; });
  }
  return readFromBuffer(buffer, capacity, readData);
}

}  // namespace

TEST_F(HttpRequestTest, UploadLimitSetDuringATransferTakesEffect) {
  abortWhenStalled(configure);
  HttpRequest http;
  Exchange exchange(HTTP_METHOD_PUT);
  exchange.sendText(std::string(kLimitedBody, 'u'));
  exchange.param.readFunction = readAfterLimitIsSet;
  devserver::ScriptedReply reply;
  reply.body = "{}";
  scriptOnce("/upload", reply);
  MidTransfer state;
  midTransfer = &state;
  std::thread setter([&] {
    std::unique_lock<std::mutex> guard(state.lock);
    state.changed.wait_for(guard, std::chrono::seconds(30), [&] { return state.reading; });
    EXPECT_EQ(0, http.setUploadSpeedLimit(kLimit));
    state.limitSet = true;
    state.changed.notify_all();
  });
  int rc = perform(http, exchange, cloudapp("/upload"));
  setter.join();
  midTransfer = nullptr;
  ASSERT_EQ(0, rc);
  EXPECT_GT(http.getUploadSpeed(), 0);
  EXPECT_LT(http.getUploadSpeed(), kLimitedAtMost);
}

TEST_F(HttpRequestTest, CallbacksThatRefuseEndTheTransfer) {
  HttpRequest http;
  devserver::ScriptedReply reply;
  reply.body = "{\"a\":1}";
  {
    // No reply sink: a reply with a body ends with libcurl's write error.
    scriptOnce("/sink", reply);
    Exchange exchange(HTTP_METHOD_GET);
    exchange.param.writeFunction = nullptr;
    EXPECT_EQ(-2023, perform(http, exchange, cloudapp("/sink")));
  }
  {
    // A progress function with a non-zero result stops the transfer.
    scriptOnce("/progress", reply);
    Exchange exchange(HTTP_METHOD_GET);
    int calls = 0;
    exchange.param.progressData = &calls;
    exchange.param.progressFunction = [](void* data, int64_t, int64_t, int64_t, int64_t) -> int {
      ++*static_cast<int*>(data);
      return 1;
    };
    EXPECT_EQ(-2042, perform(http, exchange, cloudapp("/progress")));
    EXPECT_GE(calls, 1);
  }
  {
    // The handle serves the next request normally.
    scriptOnce("/after", reply);
    Exchange exchange(HTTP_METHOD_GET);
    EXPECT_EQ(0, perform(http, exchange, cloudapp("/after")));
    EXPECT_EQ("{\"a\":1}", exchange.text());
  }
}

TEST_F(HttpRequestTest, CopiesOwnTheirHandles) {
  HttpRequest original(HTTP_METHOD_GET);
  original.setUri(cloudapp(""), "/copied");
  HttpRequest copy(original);
  HttpRequest assigned;
  assigned = original;
  for (HttpRequest* http : {&original, &copy, &assigned}) {
    Exchange exchange(HTTP_METHOD_GET);
    EXPECT_EQ(-1404, http->requestPerform(exchange.param, configure, {}));
  }
  EXPECT_EQ(3u, server->requests().size());
}

// Requests of several threads, each on a new TLS connection, resume and
// replace the TLS sessions that all handles share.
TEST_F(HttpRequestTest, ThreadsOnNewTlsConnectionsShareSessionsSafely) {
  const int kThreads = 6;
  const int kRequests = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        HttpRequest http;
        Exchange exchange(HTTP_METHOD_GET);
        if (perform(http, exchange, cloudapp("/nothing-here"), {{"Connection", "close"}}) != -1404) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
}

TEST(TransportFailure, ADescriptorShortageInAnyStepIsTooManyOpenFilesInItsOwnWords) {
  struct Case {
    int curlCode;
    int err;
    int expected;
    std::string reason;
  } cases[] = {
      // No socket for the connection, no CA file, none of libcurl's own pipes.
      {7, EMFILE, 4, "the process has no free file descriptor (Too many open files): Couldn't connect to server"},
      {77, EMFILE, 4, "the process has no free file descriptor (Too many open files): Couldn't connect to server"},
      {27, ENFILE, 4,
       "the system has no free file descriptor (Too many open files in system): Couldn't connect to server"},
      // Other causes keep libcurl's code and words.
      {7, ECONNREFUSED, -2007, "Couldn't connect to server"},
      {7, 0, -2007, "Couldn't connect to server"},
      {77, ENOENT, -2077, "Couldn't connect to server"},
      {28, EAGAIN, -2028, "Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    std::string reason = "Couldn't connect to server";
    EXPECT_EQ(c.expected, transportFailure(c.curlCode, c.err, reason)) << c.curlCode << " " << c.err;
    EXPECT_EQ(c.reason, reason) << c.curlCode << " " << c.err;
  }
  std::string none;
  EXPECT_EQ(4, transportFailure(7, EMFILE, none));
  EXPECT_EQ("the process has no free file descriptor (Too many open files)", none);
}

TEST_F(HttpRequestTest, NoDescriptorForTheSocketIsTooManyOpenFilesAndTheNextExchangePasses) {
  HttpRequest http;
  Exchange pressed(HTTP_METHOD_GET);
  http.setHttpMethod(HTTP_METHOD_GET);
  http.setUri("", cloudapp("/nothing-here"));
  int rc = 0;
  int code = 0;
  std::string reason;
  // A new connection (this server is new) from a thread without descriptors.
  vendrel::test::SocketStarver starver;
  const bool filtered = starver.runEnrolled([&] {
    rc = http.requestPerform(pressed.param, configure, {});
    lastRequestFailure(code, reason);
  });
  if (!filtered) GTEST_SKIP() << "the system refuses a seccomp filter";
  EXPECT_GT(starver.refused(), 0);
  EXPECT_EQ(4, rc);
  EXPECT_EQ(4, code);
  EXPECT_EQ(0u, reason.find("the process has no free file descriptor (Too many open files): ")) << reason;
  EXPECT_TRUE(server->requests().empty());

  // With descriptors again the same request reaches the server.
  Exchange later(HTTP_METHOD_GET);
  EXPECT_EQ(-1404, http.requestPerform(later.param, configure, {}));
  EXPECT_EQ(1u, server->requests().size());
}
