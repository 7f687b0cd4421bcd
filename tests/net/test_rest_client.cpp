// RestClient against the fake cloud server: the exchange, its header rules,
// the reply-text refinements, the error state, the service base URLs and the
// start and stop of the layer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "net/records/DataBuffer.h"
#include "net/rest/RestClient.h"
#include "net/rest/RestText.h"
#include "test_rest_support.h"

using resttest::ServerFixture;

namespace {

// Fixture of the tests that send requests with a TOKEN. A test scripts a reply on the fake server,
// sends it a request through a RestClient built from `token` and `configure`, and then compares
// the returned code and the client's error state with what the server recorded. `get` sends
// through the client's own HttpRequest, reached by the test peer, while calls that name an
// overload directly mostly pass `scratch`.
class RestClientTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    token.token = "token-of-alice";
    token.extra = "refresh";
    token.lifetime = 30;
  }

  // One GET through `client.request` on cloudapp; returns the result code.
  int get(RestClient& client, const std::string& uri, bool useAppCredential = false,
          const std::map<std::string, std::string>& headers = {}) {
    RequestParam param;
    param.method = HTTP_METHOD_GET;
    // No reply sink is set in `param`, yet the returned code still depends on the reply text,
    // because the client collects that text itself when the caller gives no sink.
    return client.request(headers, uri, SERVICE_CLOUDAPP, RestClientTestPeer::http(client), param, useAppCredential);
  }

  // The reply is used up by one request; after that the server gives its own answer again.
  // ReplyWithoutServerUrlIsReportedAndNotCached relies on this: its first lookup meets the
  // scripted reply and its second one succeeds.
  void scriptOnce(const std::string& path, int status, const std::string& body) {
    devserver::ScriptedReply reply;
    reply.status = status;
    reply.body = body;
    server->script({"", cloudappPath(path)}, reply, 1);
  }

  // Number of recorded requests whose raw target is `target`.
  size_t countTarget(const std::string& target) {
    // The raw target includes the query, so "/serverurl?type=ufm" and "/serverurl?type=uam" are
    // counted apart.
    size_t count = 0;
    for (const auto& seen : server->requests()) count += seen.target == target ? 1 : 0;
    return count;
  }

  TOKEN token;
  HttpRequest scratch;
};

}  // namespace

// A name in the reply counts only under its status: PasswordError gives -1024 with 403, but with
// 400 the plain code -1400, which is -1000 minus the status. Rows with two names fix which one
// wins, so "SecurityMatrixForbidden PasswordError" must give -1006 and not -1024. Several bodies
// are not JSON, so the names have to be found in plain text as well.
TEST_F(RestClientTest, ReplyTextRefinesFailureCodes) {
  struct Case {
    int status;
    const char* body;
    int expected;
  } cases[] = {
      {401, "{\"code\":\"IPUnauthorized\"}", -1022},
      {401, "{\"code\":\"ClientUnauthorized\"}", -1021},
      {401, "NeedSignDeclaration and UseEmailLogin", -1020},
      {401, "{\"code\":\"UseEmailLogin\"}", -1025},
      {401, "{\"code\":\"Unauthorized\"}", -1401},
      {403, "SecurityMatrixForbidden PasswordError", -1006},
      {403, "{\"code\":\"PasswordError\"}", -1024},
      {403, "{\"code\":\"Forbidden\"}", -1403},
      {400, "{\"code\":\"verifycodeError\"}", -1023},
      {400, "{\"code\":\"PasswordError\"}", -1400},
      {409, "{\"code\":\"filesLockConflict\"}", -1031},
      {412, "{\"code\":\"FileScanning\"}", -1009},
      {412, "ExceedQuota TooManyRequests", -1010},
      {412, "ExceedMaxMembers ExceedQuota", -1019},
      {412, "ExceedMaxLinkNum", -1008},
      {412, "EmailChangeConflict", -1011},
      {412, "ExceedUserMaxNodeNum", -1012},
      {412, "FileConverting", -1014},
      {412, "FileConvertNotSupport", -1015},
      {412, "FileConvertFailed", -1016},
      {412, "{\"code\":\"PreconditionFailed\"}", -1412},
      {404, "{\"code\":\"NoSuchFile\"}", -1404},
      {500, "SecurityMatrixForbidden", -1500},
  };
  RestClient client(token, configure);
  for (const Case& c : cases) {
    // Scripting one reply just before its request keeps each row paired with its own status and
    // body.
    scriptOnce("/refine", c.status, c.body);
    EXPECT_EQ(c.expected, get(client, "/refine")) << c.status << " " << c.body;
    EXPECT_EQ(c.expected, client.getErrorCode());
  }
}

// The overload that takes an authorization value and a content type has a refinement table of its
// own. ClientUnauthorized gives -1007 here but -1021 in the other overload, and filesLockConflict
// keeps the plain -1409 instead of becoming -1031.
TEST_F(RestClientTest, SecondOverloadUsesFaultReportRefinementsAndGivenValues) {
  struct Case {
    int status;
    const char* body;
    int expected;
  } cases[] = {
      {401, "{\"code\":\"ClientUnauthorized\"}", -1007},
      {401, "NeedSignDeclaration", -1020},
      {401, "{\"code\":\"Nope\"}", -1401},
      {403, "PasswordError", -1403},
      {403, "SecurityMatrixForbidden", -1006},
      {409, "filesLockConflict", -1409},
      {400, "verifycodeError", -1400},
      {412, "FileScanning", -1009},
  };
  RestClient client(token, configure);
  for (const Case& c : cases) {
    scriptOnce("/report", c.status, c.body);
    RequestParam param;
    param.method = HTTP_METHOD_POST;
    int rc = client.request({}, "/report", SERVICE_CLOUDAPP, scratch, param, "Basic given", "text/plain", false);
    EXPECT_EQ(c.expected, rc) << c.status << " " << c.body;
  }
  // After the loop the last recorded request is the one of the 412 row, sent with the caller's own
  // two values.
  auto seen = server->requests().back();
  EXPECT_EQ("Basic given", seen.header("Authorization"));
  EXPECT_EQ("text/plain", seen.header("Content-Type"));

  // With the application credential the given value is replaced and the
  // last error keeps its value.
  int before = client.getErrorCode();
  scriptOnce("/report", 500, "");
  RequestParam param;
  param.method = HTTP_METHOD_POST;
  EXPECT_EQ(-1500, client.request({}, "/report", SERVICE_CLOUDAPP, scratch, param, "Basic given", "text/plain", true));
  EXPECT_EQ(resttest::appCredential(), server->requests().back().header("Authorization"));
  // No row above expects -1500, so a code stored by this request would differ from `before` and
  // show here.
  EXPECT_EQ(before, client.getErrorCode());
}

// The caller's map tries to set the three standard headers and two of its own. The standard ones
// must win, while the x- headers go through with their values percent-encoded, so "SN 1" arrives
// as "SN%201".
TEST_F(RestClientTest, StandardHeadersReplaceCallersAndGoInNameOrder) {
  RestClient client(token, configure);
  std::map<std::string, std::string> extra = {{"Authorization", "forged"},
                                              {"Content-Type", "text/html"},
                                              {"Date", "yesterday"},
                                              {"x-device-sn", "SN 1"},
                                              {"x-client-version", "1.0"}};
  get(client, "/hdr", false, extra);
  auto seen = server->requests().back();
  EXPECT_EQ("token-of-alice", seen.header("Authorization"));
  EXPECT_EQ("application/json", seen.header("Content-Type"));
  // The real value depends on the clock, so this checks just that the caller's text is gone;
  // DateHeaderIsHttpDateInGmt checks the form.
  EXPECT_NE("yesterday", seen.header("Date"));
  EXPECT_EQ("SN%201", seen.header("x-device-sn"));
  std::vector<std::string> order;
  // The server also records headers that the HTTP library adds, such as Host, so the list is
  // narrowed to the names under test before the order is compared. The order is by byte value,
  // which puts capitals before "x-" and "x-client-version" before "x-device-sn".
  for (const auto& h : seen.headers) {
    if (h.name == "Authorization" || h.name == "Content-Type" || h.name == "Date" || h.name.compare(0, 2, "x-") == 0)
      order.push_back(h.name);
  }
  EXPECT_EQ((std::vector<std::string>{"Authorization", "Content-Type", "Date", "x-client-version", "x-device-sn"}),
            order);

  get(client, "/hdr", true, extra);
  EXPECT_EQ(resttest::appCredential(), server->requests().back().header("Authorization"));
}

TEST_F(RestClientTest, DateHeaderIsHttpDateInGmt) {
  RestClient client(token, configure);
  get(client, "/date");
  std::string date = server->requests().back().header("Date");
  // The fixed form has 3 letters of weekday, ", ", a 2-digit day, a 3-letter month, a 4-digit year
  // and 8 characters of time, with single spaces between them: 25 characters, then " GMT" makes
  // 29. This has to be an ASSERT because substr(25) throws on a text shorter than that.
  ASSERT_EQ(29u, date.size()) << date;
  EXPECT_EQ(", ", date.substr(3, 2));
  EXPECT_EQ(" GMT", date.substr(25));
}

// The steps build on each other: each check of getErrorCode depends on the code that the earlier
// requests left in the same client.
TEST_F(RestClientTest, ErrorStateFollowsTokenRequestsOnly) {
  RestClient client(token, configure);
  EXPECT_EQ(0, client.getErrorCode());
  EXPECT_EQ(0u, client.getRequstTime());
  scriptOnce("/created", 201, "{}");
  // Status 201 is not taken as plain success: it gives -1005, and that code becomes the last
  // error.
  EXPECT_EQ(-1005, get(client, "/created"));
  EXPECT_EQ(-1005, client.getErrorCode());

  // A failing request with the application credential leaves the last error.
  scriptOnce("/app", 503, "busy");
  EXPECT_EQ(-1503, get(client, "/app", true));
  EXPECT_EQ(-1005, client.getErrorCode());

  scriptOnce("/ok", 200, "{}");
  EXPECT_EQ(0, get(client, "/ok"));
  EXPECT_EQ(0, client.getErrorCode());
  // A success clears the message together with the code, so nothing of the earlier -1005 remains.
  EXPECT_TRUE(client.getErrorMsg().empty());

  // An unknown service sends nothing and leaves the error state alone.
  size_t sent = server->requests().size();
  RequestParam unknown;
  unknown.method = HTTP_METHOD_GET;
  // The cast makes a service value outside the known ones; both overloads must refuse it with
  // -1000 before anything is sent.
  _SERVICE_TYPE bad = static_cast<_SERVICE_TYPE>(3);
  EXPECT_EQ(-1000, client.request({}, "/x", bad, scratch, unknown, false));
  EXPECT_EQ(-1000, client.request({}, "/x", bad, scratch, unknown, "a", "b", false));
  EXPECT_EQ(sent, server->requests().size());
  EXPECT_EQ(0, client.getErrorCode());

  // A request without its own reply sink still runs and leaves the record clean.
  RequestParam param;
  param.method = HTTP_METHOD_GET;
  scriptOnce("/nosink", 404, "{\"code\":\"NoSuchItem\"}");
  EXPECT_EQ(-1404, client.request({}, "/nosink", SERVICE_CLOUDAPP, scratch, param, false));
  // The caller may pass the same record to another request, so a sink that the client used for
  // this call must not stay in it.
  EXPECT_EQ(nullptr, param.writeFunction);
  EXPECT_EQ(nullptr, param.writeData);
}

// Another thread may replace the configuration while the owner's exchanges
// run: each exchange works on a copy taken under the client's lock (under
// ThreadSanitizer a read of the configuration beside the replacement is a
// reported race).
TEST_F(RestClientTest, ConfigurationReplacedWhileExchangesRun) {
  RestClient client(token, configure);
  // `other` differs from `configure` in userPath alone. The server URL and the CA path are valid
  // in both, so an exchange must succeed whichever of the two it copied.
  Configure other = configure;
  other.userPath = L"/a/folder/of/another/length";
  constexpr int kExchanges = 30;
  devserver::ScriptedReply ok;
  ok.status = 200;
  ok.body = "{}";
  server->script({"", cloudappPath("/ok")}, ok, kExchanges);
  std::atomic<bool> done{false};
  // The thread holds references to locals of this test, so it has to be joined before they go out
  // of scope.
  std::thread replacing([&] {
    for (int i = 0; !done.load(); ++i) client.setConfigure(i % 2 == 0 ? other : configure);
  });
  int failed = 0;
  // Failures are counted and checked after the join. An ASSERT inside the loop could return while
  // the thread is still joinable, and destroying such a std::thread ends the whole program.
  for (int i = 0; i < kExchanges; ++i) failed += get(client, "/ok") != 0 ? 1 : 0;
  // The flag must be set before the join, otherwise the replacing loop never ends and join waits
  // forever.
  done = true;
  replacing.join();
  EXPECT_EQ(0, failed);
  // One recorded request per exchange shows that none was lost or sent twice.
  EXPECT_EQ(static_cast<size_t>(kExchanges), countTarget(cloudappPath("/ok")));
}

// The cache is shared between clients: three lookups of the ufm base by two clients must cause a
// single fetch. Service values outside the known ones are refused without any request.
TEST_F(RestClientTest, ServiceBaseUrlsAreFetchedOncePerServer) {
  RestClient client(token, configure);
  std::string out;
  EXPECT_EQ(-1000, client.getServerUrl(static_cast<_SERVICE_TYPE>(7), out));
  EXPECT_EQ(-1000, client.getServerUrl(static_cast<_SERVICE_TYPE>(-1), out));
  EXPECT_TRUE(server->requests().empty());

  ASSERT_EQ(0, client.getServerUrl(SERVICE_CLOUDAPP, out));
  EXPECT_EQ(server->baseUrl(devserver::Service::Cloudapp), out);

  ASSERT_EQ(0, client.getServerUrl(SERVICE_UFM, out));
  EXPECT_EQ(server->baseUrl(devserver::Service::Ufm), out);
  ASSERT_EQ(0, client.getServerUrl(SERVICE_UFM, out));
  RestClient other(token, configure);
  ASSERT_EQ(0, other.getServerUrl(SERVICE_UFM, out));
  EXPECT_EQ(1u, countTarget(cloudappPath("/serverurl?type=ufm")));
  auto fetch = server->requests().front();
  EXPECT_EQ("GET", fetch.method);
  EXPECT_EQ("token-of-alice", fetch.header("Authorization"));

  // A request on uam goes to the base the server named.
  RequestParam param;
  param.method = HTTP_METHOD_GET;
  client.request({}, "/users/me", SERVICE_UAM, scratch, param, false);
  // The uam base was not asked for before, so this request first causes the lookup and then goes
  // to the base found by it.
  EXPECT_EQ(1u, countTarget(cloudappPath("/serverurl?type=uam")));
  EXPECT_EQ("/uam/api/v1/users/me", server->requests().back().target);

  // A failed fetch is returned and not cached.
  devserver::ScriptedReply fail;
  fail.status = 500;
  RestClient third(token, configure);
  TOKEN fresh = token;
  Configure moved = configure;
  // The ufm base is already cached for the v1 server URL. Moving to v2 on the same server makes
  // the client fetch again; otherwise the cache would answer and the scripted 500 would never be
  // met.
  moved.serverUrl = resttest::wide(server->origin() + "/cloudapp/api/v2");
  third.setConfigure(moved);
  server->script({"GET", "/cloudapp/api/v2/serverurl"}, fail, 1);
  EXPECT_EQ(-1500, third.getServerUrl(SERVICE_UFM, out));
}

TEST_F(RestClientTest, BaseUrlCacheFollowsTheConfiguredServer) {
  RestClient client(token, configure);
  std::string out;
  // This fills the cache with the first server's ufm base, which a client configured for another
  // server must not pick up.
  ASSERT_EQ(0, client.getServerUrl(SERVICE_UFM, out));

  // A second server: its token must never travel to the first one.
  devserver::Options options;
  // `moved` keeps the caPath of the first server, so the second server works with the same
  // certificate folder.
  options.certDir = tree->certs();
  devserver::DevServer second(options);
  second.start();
  Configure moved = configure;
  moved.serverUrl = resttest::wide(second.baseUrl(devserver::Service::Cloudapp));
  RestClient movedClient(token, moved);
  RequestParam param;
  param.method = HTTP_METHOD_GET;
  // The return code is not checked, since what matters is which server received the request.
  movedClient.request({}, "/folders/1", SERVICE_UFM, scratch, param, false);
  ASSERT_FALSE(second.requests().empty());
  EXPECT_EQ("/ufm/api/v1/folders/1", second.requests().back().target);
  for (const auto& seen : server->requests()) EXPECT_NE("/ufm/api/v1/folders/1", seen.target);
}

TEST_F(RestClientTest, ReplyWithoutServerUrlIsReportedAndNotCached) {
  scriptOnce("/serverurl", 200, "{\"other\":1}");
  RestClient client(token, configure);
  std::string out;
  // A reply with status 200 but without the expected field gives -1003. The next lookup must ask
  // the server again, which now gives its own, complete answer.
  EXPECT_EQ(-1003, client.getServerUrl(SERVICE_UAM, out));
  EXPECT_EQ(0, client.getServerUrl(SERVICE_UAM, out));
  EXPECT_EQ(server->baseUrl(devserver::Service::Uam), out);
}

// Each character that has a meaning in a query must arrive encoded: the space as %20, "/" as %2F,
// "+" as %2B and "%" as %25. Both the narrow and the wide form of encodeUrlComponent are used.
TEST_F(RestClientTest, QueryTextsReachTheServerIntact) {
  RestClient client(token, configure);
  std::string value = "a&b c/d=e+f%";
  get(client, "/search?name=" + encodeUrlComponent(value) + "&path=" + encodeUrlComponent(std::wstring(L"x y")));
  auto seen = server->requests().back();
  EXPECT_EQ("name=a%26b%20c%2Fd%3De%2Bf%25&path=x%20y", seen.query);
  // The 5 skips "name=". The "&" inside the value was sent as %26, so the search for "&path="
  // finds the real separator.
  EXPECT_EQ(value, devserver::percentDecode(seen.query.substr(5, seen.query.find("&path=") - 5)));
}

TEST_F(RestClientTest, SpeedGettersAndLimitSetters) {
  RestClient client(token, configure);
  EXPECT_EQ(0, client.getDownloadSpeed());
  EXPECT_EQ(0, client.setUploadSpeedLimit(1000));
  EXPECT_EQ(0, client.setUploadSpeedLimit(0));
  EXPECT_EQ(0, client.setDownloadSpeedLimit(5000000));
  devserver::ScriptedReply reply;
  reply.bodySize = 100000;
  server->script({"GET", cloudappPath("/blob")}, reply, 1);
  // The reply of 100000 bytes is larger than the size given here, so the length check also covers
  // a buffer that has to take more than it began with.
  Malloc_Buffer buffer(65536);
  RequestParam param;
  param.method = HTTP_METHOD_GET;
  param.writeData = &buffer;
  param.writeFunction = appendToBuffer;
  ASSERT_EQ(0, client.request({}, "/blob", SERVICE_CLOUDAPP, RestClientTestPeer::http(client), param, false));
  EXPECT_EQ(100000, buffer.length);
  EXPECT_GT(client.getDownloadSpeed(), 0);
}

TEST(RestClientLayer, ApplicationSecretsComeFromProgramConfig) {
  resttest::TestTree tree;
  EXPECT_EQ(resttest::appCredential(), RestClient::applicationCredential());
  EXPECT_EQ(resttest::healthToken(), RestClient::healthCheckToken());
  // The rewritten file has no credential. The next call must return an empty text, which shows
  // that the value is read from the file again and not kept from the call above.
  resttest::writeFile(tree.program() + "/Config.ini", "[NETWORK]\nUseSSL=1\n");
  EXPECT_EQ("", RestClient::applicationCredential());
}

class RestClientLogTest : public ServerFixture {};

// Starts are counted: two calls of initialize write one startup line, and the layer stops at the
// second deinitialize. The steps must stay in this order, as the log is read after each stage and
// grows through the test.
TEST_F(RestClientLogTest, LayerStartsOnceAndStopsWithTheLastDeinitialize) {
  ASSERT_EQ(0, RestClient::initialize());
  ASSERT_EQ(0, RestClient::initialize());
  std::string log = resttest::readFile(tree->logFile());
  EXPECT_EQ(1u, resttest::countOf(log, "[startup log service]"));

  TOKEN token;
  token.token = "t";
  RestClient client(token, configure);
  HttpRequest http;
  devserver::ScriptedReply created;
  created.status = 201;
  server->script({"GET", cloudappPath("/made")}, created, 1);
  RequestParam param;
  param.method = HTTP_METHOD_GET;
  EXPECT_EQ(-1005, client.request({}, "/made", SERVICE_CLOUDAPP, http, param, false));
  log = resttest::readFile(tree->logFile());
  // The 201 reply gives the code -1005 but is not logged as a failure, so neither the reply text
  // nor the URL may appear yet.
  EXPECT_EQ(std::string::npos, log.find("writeData:"));
  EXPECT_EQ(std::string::npos, log.find("request url:"));

  // A failure is logged with the reply text and the URL, but never a secret.
  devserver::ScriptedReply missing = devserver::ScriptedReply::error(404, "NoSuchItem");
  // The path ends in the health token, so a pattern is used in place of the exact path.
  server->script({"GET", "/cloudapp/api/v1/checkRealServerHealth.*", devserver::MatchKind::Glob}, missing, 1);
  // The health token travels in the URL and the application credential in a header, so this one
  // failure shows whether either of them gets into the log.
  EXPECT_EQ(-1404, client.request({}, "/checkRealServerHealth." + RestClient::healthCheckToken(), SERVICE_CLOUDAPP,
                                  http, param, true));
  std::string ufmBase;
  // This puts the ufm base into the cache, and is the first of the two fetches counted at the end.
  ASSERT_EQ(0, client.getServerUrl(SERVICE_UFM, ufmBase));

  RestClient::deinitialize();
  log = resttest::readFile(tree->logFile());
  EXPECT_NE(std::string::npos, log.find("writeData:"));
  EXPECT_NE(std::string::npos, log.find("NoSuchItem"));
  EXPECT_NE(std::string::npos, log.find("request url:"));
  EXPECT_EQ(std::string::npos, log.find(resttest::healthToken()));
  EXPECT_EQ(std::string::npos, log.find(resttest::appCredential()));
  // One of the two starts is still open, so the log service must keep running.
  EXPECT_EQ(0u, resttest::countOf(log, "[shutdown log service]"));

  RestClient::deinitialize();
  log = resttest::readFile(tree->logFile());
  EXPECT_EQ(1u, resttest::countOf(log, "[shutdown log service]"));

  // The last stop cleared the base cache: the next start fetches again.
  ASSERT_EQ(0, RestClient::initialize());
  ASSERT_EQ(0, client.getServerUrl(SERVICE_UFM, ufmBase));
  size_t fetches = 0;
  for (const auto& seen : server->requests()) fetches += seen.target == cloudappPath("/serverurl?type=ufm") ? 1 : 0;
  // One fetch came before the stop and one after the restart. A cache that outlived the stop would
  // leave the count at 1.
  EXPECT_EQ(2u, fetches);
  RestClient::deinitialize();
  log = resttest::readFile(tree->logFile());
  EXPECT_EQ(2u, resttest::countOf(log, "[startup log service]"));
}

TEST(RestClientLayerStart, FailsAndKeepsCountWhenLogCannotStart) {
  resttest::TestTree tree;
  std::filesystem::remove(tree.program() + "/log4cpp.conf");
  // If the failed start were counted, the next call would take the layer as running and write no
  // startup line, and the single deinitialize below would not bring the count to zero.
  EXPECT_EQ(-1, RestClient::initialize());
  // The count is as before: restoring the file lets the next call start it.
  std::filesystem::copy_file(resttest::TestTree::shipped("log4cpp.conf"), tree.program() + "/log4cpp.conf");
  EXPECT_EQ(0, RestClient::initialize());
  EXPECT_NE(std::string::npos, resttest::readFile(tree.logFile()).find("[startup log service]"));
  RestClient::deinitialize();
  EXPECT_NE(std::string::npos, resttest::readFile(tree.logFile()).find("[shutdown log service]"));
}
