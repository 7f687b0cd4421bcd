// Tests of the fake cloud server against a real libcurl client on the loopback.
#include "tools/devserver/DevServer.h"

#include "tools/devserver/FileStore.h"
#include "tools/devserver/Seeding.h"

#include "tests/devserver/TestHelpers.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

using devserver::DevServer;
using devserver::Match;
using devserver::MatchKind;
using devserver::ScriptedReply;
using devserver::Service;
using devserver_test::Client;
using devserver_test::Fetch;
using devserver_test::Fetched;
using devserver_test::TempDir;

namespace {

// Parses a JSON text; fails the test when it is not JSON.
Json::Value parse(const std::string& text) {
  // EXPECT_TRUE is used here because gtest's fatal ASSERT macros work only in functions that
  // return void. After a parse error the caller therefore goes on with whatever value is left, and
  // its own checks run on that.
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// A started server over plain HTTP or HTTPS in its own temporary folder.
class ServerFixture : public ::testing::Test {
 protected:
  // Both folders lie inside the fixture's temporary folder, so tests don't share certificates or
  // saved data. The server is started before this returns, so a test body can ask for its origin
  // at once.
  void startServer(bool tls) {
    devserver::Options options;
    options.tls = tls;
    options.certDir = dir.file("certs");
    options.dataDir = dir.file("data");
    server = std::make_unique<DevServer>(options);
    server->start();
  }
  // Returns a fetch description that trusts the server's CA.
  Fetch trusted() const {
    // Reads the CA path from the running server, so startServer must have run. Tests over plain
    // HTTP pass no such description.
    Fetch f;
    f.caFile = server->caCertFile();
    return f;
  }

  // Members are destroyed in reverse order: the client first, then the server, then the folder.
  // Keep dir declared above server, or the folder object would go while the server still uses
  // paths inside it.
  TempDir dir;
  std::unique_ptr<DevServer> server;
  Client client;
};

// gtest builds a new fixture for each test, so each one starts with its own server, without the
// requests, scripts or ids of another test.
class HttpsServer : public ServerFixture {
 protected:
  void SetUp() override { startServer(true); }
};

class HttpServer : public ServerFixture {
 protected:
  void SetUp() override { startServer(false); }
};

}  // namespace

// The address handed out stops at the service name: for "uam" it is the origin plus "/uam", and
// the client appends "/api/v1" itself.
TEST_F(HttpsServer, ServerUrlAnswersEachServiceBaseUnderTheGeneratedCa) {
  EXPECT_EQ(server->baseUrl(Service::Cloudapp), server->origin() + "/cloudapp/api/v1");
  EXPECT_EQ(server->origin(), "https://127.0.0.1:" + std::to_string(server->port()));

  for (const char* type : {"uam", "ufm"}) {
    Fetched r = client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl?type=" + type, trusted());
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    Json::Value reply = parse(r.body);
    EXPECT_EQ(reply["serverUrl"].asString(), server->origin() + "/" + type);
    // The base the client builds from it (address + "/api/v1") is the service's base.
    EXPECT_EQ(reply["serverUrl"].asString() + "/api/v1",
              server->baseUrl(std::string(type) == "uam" ? Service::Uam : Service::Ufm));
  }

  // The certificate also names localhost, and the address handed out follows the host used.
  Fetched local = client.perform(
      "https://localhost:" + std::to_string(server->port()) + "/cloudapp/api/v1/serverurl?type=ufm", trusted());
  ASSERT_EQ(local.code, CURLE_OK) << curl_easy_strerror(local.code);
  EXPECT_EQ(parse(local.body)["serverUrl"].asString(), "https://localhost:" + std::to_string(server->port()) + "/ufm");

  // A missing or unknown type is refused in the server's error form.
  for (const char* query : {"", "?type=xyz", "?type=UAM"}) {
    Fetched bad = client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl" + query, trusted());
    // A refusal is still a completed transfer for libcurl, so the transfer code is OK and the 400
    // shows only in the status. The two are checked separately throughout.
    ASSERT_EQ(bad.code, CURLE_OK);
    EXPECT_EQ(bad.status, 400) << query;
    Json::Value error = parse(bad.body);
    EXPECT_EQ(error["code"].asString(), "InvalidParameter");
    EXPECT_TRUE(error["message"].isString());
  }
}

// A second, unrelated CA is generated and given to the client as its trust root. The server's
// certificate doesn't chain to it, so verification has to fail.
TEST_F(HttpsServer, RefusesClientsThatDoNotTrustItsCa) {
  TempDir other;
  ASSERT_TRUE(devserver::generateTestCertificates(other.path()));
  Fetch f;
  f.caFile = other.file("ca.pem");
  Fetched r = client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl?type=uam", f);
  EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(r.code);
  // Verification fails during the TLS handshake, before any HTTP request is sent, so there is
  // nothing to record.
  EXPECT_TRUE(server->requests().empty());

  // The server keeps serving trusting clients after a failed handshake.
  Fetched ok = client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl?type=uam", trusted());
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.status, 200);
}

TEST(Certificates, KeyIsPrivateAndCertificatesAreWritten) {
  TempDir dir;
  // Neither "nested" nor "certs" exists yet, so the generator has to create the whole path.
  const std::string target = dir.file("nested/certs");
  std::string error;
  ASSERT_TRUE(devserver::generateTestCertificates(target, &error)) << error;
  for (const char* name : {"ca.pem", "server.pem", "server.key"})
    EXPECT_TRUE(std::filesystem::exists(target + "/" + name)) << name;
  auto perms = std::filesystem::status(target + "/server.key").permissions();
  // Masks out the owner's bits and requires the rest to be zero. Mode 0600 leaves 0 and passes;
  // 0640 would leave 040 and fail.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST_F(HttpServer, UnknownRoutesAnswer404AndWrongMethods405InErrorForm) {
  Fetched r = client.perform(server->baseUrl(Service::Ufm) + "/no/such/route");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 404);
  Json::Value error = parse(r.body);
  EXPECT_TRUE(error["code"].isString());
  EXPECT_FALSE(error["code"].asString().empty());
  EXPECT_TRUE(error["message"].isString());

  Fetch post;
  post.method = "POST";
  post.body = "{}";
  // The same address answers 200 to a GET, so the 405 comes from the method alone and not from an
  // unknown path.
  Fetched wrong = client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl?type=uam", post);
  ASSERT_EQ(wrong.code, CURLE_OK);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_TRUE(parse(wrong.body)["code"].isString());
}

TEST_F(HttpServer, RecordsRawTargetHeadersInOrderAndBody) {
  // Each part of this target would change if it were decoded: %2F would become a path separator,
  // "+" could turn into a space, and %E4 followed by %C3 is not valid UTF-8. The record must hold
  // the text exactly as sent.
  const std::string target = "/ufm/api/v1/nodes/a%20b%2Fc?name=%E4%C3%A9+x&empty=";
  Fetch f;
  f.method = "PUT";
  // The length is given because the text holds a zero byte, at which a plain string literal would
  // end: 7 bytes of JSON, the zero and 4 of "tail" make 12.
  f.body = std::string("{\"a\":1}\0tail", 12);
  f.headers = {"x-device-name:My%20PC", "Date:Thu, 03 Nov 2011 02:27:39 GMT", "Authorization:tok", "X-Mixed-Case: v"};
  // Must come before the request: without it the record would hold the body's size but neither its
  // bytes nor its hash.
  server->keepBodies({"PUT", "/ufm/", MatchKind::Prefix});
  Fetched r = client.perform(server->origin() + target, f);
  ASSERT_EQ(r.code, CURLE_OK);

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& q = seen[0];
  EXPECT_EQ(q.method, "PUT");
  EXPECT_EQ(q.target, target);
  EXPECT_EQ(q.path, "/ufm/api/v1/nodes/a%20b%2Fc");
  EXPECT_EQ(q.query, "name=%E4%C3%A9+x&empty=");
  EXPECT_EQ(q.body, f.body);
  EXPECT_TRUE(q.bodyKept);
  EXPECT_EQ(q.bodySize, 12);
  EXPECT_EQ(q.bodySha1, devserver::sha1Hex(f.body));
  EXPECT_FALSE(q.tls);
  // Lookups by name ignore case, while the value stays as sent, with its percent escape.
  EXPECT_EQ(q.header("X-DEVICE-NAME"), "My%20PC");
  EXPECT_EQ(q.header("date"), "Thu, 03 Nov 2011 02:27:39 GMT");
  EXPECT_FALSE(q.hasHeader("x-absent"));

  // Names keep their case and the order in which they were sent.
  std::vector<std::string> names;
  for (const auto& h : q.headers) names.push_back(h.name);
  // For a missing name, find returns the end, so the position equals names.size().
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // Proves that the last header of the chain is present. The comparisons below then cover the
  // others too, since a missing one would have the position names.size() and could not be less
  // than its successor.
  ASSERT_LT(pos("X-Mixed-Case"), static_cast<long>(names.size()));
  EXPECT_LT(pos("x-device-name"), pos("Date"));
  EXPECT_LT(pos("Date"), pos("Authorization"));
  EXPECT_LT(pos("Authorization"), pos("X-Mixed-Case"));

  server->clearRequests();
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(HttpServer, ReceivesLargeUploadsAndReusesConnections) {
  Fetch put;
  put.method = "PUT";
  // 3145735 bytes, an odd size well beyond what a single socket read is likely to bring.
  put.body = devserver::patternBody(3 * 1024 * 1024 + 7);
  // Makes the client wait for the server's interim 100 reply before it sends the body, so that
  // exchange is covered as well.
  put.headers = {"Expect: 100-continue"};
  Fetched first = client.perform(server->origin() + "/upload/x", put);
  ASSERT_EQ(first.code, CURLE_OK);
  // No route takes this path, yet the server must still consume the whole body. Bytes left unread
  // on the connection would be taken for the start of the next request, and the reuse checked
  // below would fail.
  EXPECT_EQ(first.status, 404);
  Fetched second = client.perform(server->baseUrl(Service::Cloudapp) + "/serverurl?type=uam");
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.connects, 0) << "the kept-alive connection was not reused";

  // Unless a test asks for it, a record keeps the body's size only (no
  // hashing of every body the server receives).
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bodySize, static_cast<int64_t>(put.body.size()));
  EXPECT_EQ(seen[0].bodySha1, "");
  EXPECT_FALSE(seen[0].bodyKept);
  EXPECT_TRUE(seen[0].body.empty());
}

// The cap counts the bytes held over all records, not per body. With 100 allowed, the first 60 are
// kept, the next 60 would make 120 and are dropped, and the 30 after them still fit, for 90 in
// total.
TEST(DevServerRecording, KeepsAskedBodiesWithinTheCapAndNothingWhenOff) {
  TempDir dir;
  devserver::Options options;
  options.tls = false;
  options.dataDir = dir.file("data");
  options.keptBodyBytes = 100;
  DevServer server(options);
  server.start();
  server.keepBodies({"POST", "/keep/", MatchKind::Prefix});
  Client client;
  Fetch post;
  post.method = "POST";
  for (const auto& body : {std::string(60, 'a'), std::string(60, 'b'), std::string(30, 'c')}) {
    post.body = body;
    ASSERT_EQ(client.perform(server.origin() + "/keep/x", post).code, CURLE_OK);
  }
  post.body = "other";
  ASSERT_EQ(client.perform(server.origin() + "/other", post).code, CURLE_OK);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].bodyKept);
  EXPECT_FALSE(seen[1].bodyKept);  // 120 bytes would pass the cap of 100
  EXPECT_EQ(seen[1].bodySize, 60);
  // A body that was asked for but did not fit still gets its hash, unlike one that no rule asked
  // for.
  EXPECT_EQ(seen[1].bodySha1, devserver::sha1Hex(std::string(60, 'b')));
  EXPECT_EQ(seen[2].body, std::string(30, 'c'));
  EXPECT_FALSE(seen[3].bodyKept);  // not asked for
  server.clearRequests();          // frees the budget
  // Exactly 100 bytes: the cap is inclusive, and this fits only because clearing the records gave
  // back the 90 bytes in use.
  post.body = std::string(100, 'd');
  ASSERT_EQ(client.perform(server.origin() + "/keep/y", post).code, CURLE_OK);
  EXPECT_TRUE(server.requests().at(0).bodyKept);
  // The same options, and so the same data folder, serve the second server below; the first is
  // stopped before that one starts.
  server.stop();

  options.record = false;
  DevServer quiet(options);
  quiet.start();
  // The server still answers as usual with recording off; just the list of requests stays empty.
  ASSERT_EQ(client.perform(quiet.baseUrl(Service::Cloudapp) + "/serverurl?type=uam").status, 200);
  EXPECT_TRUE(quiet.requests().empty());
}

TEST_F(HttpServer, ScriptedStatusHeadersAndBodyForTheNextCallsThenTheRouteAgain) {
  const std::string url = server->baseUrl(Service::Cloudapp) + "/serverurl?type=uam";
  ScriptedReply reply = ScriptedReply::error(412, "TooManyRequests", "slow down");
  reply.headers.push_back({"x-network-type", "2"});
  // The last argument limits the script to two calls. The returned id is what scriptHits takes to
  // count them.
  int id = server->script({"GET", "/cloudapp/api/v1/serverurl"}, reply, 2);

  for (int i = 0; i < 2; ++i) {
    Fetched r = client.perform(url);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 412);
    EXPECT_EQ(parse(r.body)["code"].asString(), "TooManyRequests");
    // The line end is part of the searched text, so a value that merely begins with 2, such as 20,
    // would not match.
    EXPECT_NE(r.headers.find("x-network-type: 2\r\n"), std::string::npos) << r.headers;
  }
  EXPECT_EQ(server->scriptHits(id), 2);
  Fetched after = client.perform(url);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(server->requests().size(), 3u);  // scripted requests are recorded too
}

// The newest matching script wins, and a request that it doesn't match falls through to older
// ones, then to the route table. DELETE on versions/22 misses the glob and so gets 418 from the
// older prefix script.
TEST_F(HttpServer, ScriptsMatchByMethodPrefixGlobAndQueryNewestFirst) {
  ScriptedReply teapot;
  teapot.status = 418;
  ScriptedReply gone;
  gone.status = 410;
  ScriptedReply conflict;
  conflict.status = 409;
  // An empty method matches more than one verb: both a GET and a DELETE below get this reply. The
  // trailing slash of the prefix is what keeps "filesx" out.
  server->script({"", "/ufm/api/v1/files/", MatchKind::Prefix}, teapot);
  server->script({"DELETE", "/ufm/api/v1/files/*/versions/?", MatchKind::Glob}, gone);
  // In this exact pattern "?" begins the query, whereas in the glob above it stands for one
  // character.
  server->script({"*", "/cloudapp/api/v1/serverurl?type=ufm"}, conflict);

  struct Case {
    std::string method;
    std::string target;
    long status;
  } cases[] = {
      {"GET", "/ufm/api/v1/files/1/versions/2", 418},       // prefix only (method differs)
      {"DELETE", "/ufm/api/v1/files/1/versions/2", 410},    // glob, newer than the prefix script
      {"DELETE", "/ufm/api/v1/files/1/versions/22", 418},   // "?" is one character
      {"GET", "/ufm/api/v1/filesx", 404},                   // not under the prefix
      {"GET", "/cloudapp/api/v1/serverurl?type=ufm", 409},  // query compared when the pattern has one
      {"GET", "/cloudapp/api/v1/serverurl?type=uam", 200},
  };
  for (const Case& c : cases) {
    Fetch f;
    f.method = c.method;
    Fetched r = client.perform(server->origin() + c.target, f);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
  }

  server->clearScripts();
  // The same target gave 409 while its script was in place, so the 200 shows that the route
  // underneath was hidden and not replaced.
  EXPECT_EQ(client.perform(server->origin() + "/cloudapp/api/v1/serverurl?type=ufm").status, 200);
}

TEST_F(HttpServer, ScriptedDelayHoldsTheReplyBack) {
  ScriptedReply slow;
  slow.delay = std::chrono::milliseconds(400);
  slow.body = "late";
  // No call count is given, so the script holds for both requests below: the one that gives up
  // after 100 ms and the one that waits.
  server->script({"GET", "/slow"}, slow);

  Fetch impatient;
  impatient.timeoutMs = 100;
  EXPECT_EQ(client.perform(server->origin() + "/slow", impatient).code, CURLE_OPERATION_TIMEDOUT);

  auto start = std::chrono::steady_clock::now();
  Fetched r = client.perform(server->origin() + "/slow");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, "late");
  // Only a lower bound is checked, because a busy machine may take longer than 400 ms. The steady
  // clock keeps changes of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(HttpServer, ScriptedDropClosesWithoutReply) {
  ScriptedReply drop;
  drop.drop = true;
  server->script({"POST", "/cloudapp/api/v1/login"}, drop, 1);
  Fetch post;
  post.method = "POST";
  post.body = "{}";
  // This is the client's first request, so its connection is new. On a reused connection that
  // closes before any reply byte, libcurl may resend by itself, which would use up the script's
  // single call and hide the drop.
  Fetched r = client.perform(server->baseUrl(Service::Cloudapp) + "/login", post);
  EXPECT_EQ(r.code, CURLE_GOT_NOTHING) << curl_easy_strerror(r.code);
  // The dropped request is recorded too, and the count of one shows that the client did not repeat
  // it.
  EXPECT_EQ(server->requests().size(), 1u);
  // Only once: the next call reaches the route table again (the login
  // route refuses a body without login name and password).
  EXPECT_EQ(client.perform(server->baseUrl(Service::Cloudapp) + "/login", post).status, 400);
}

TEST_F(HttpsServer, ScriptedBodyOfAnExactSizeAndTruncatedBody) {
  ScriptedReply exact;
  // With a size but no text, the server fills the body with the bytes of patternBody, which the
  // test can rebuild for comparison.
  exact.bodySize = 65536;
  server->script({"GET", "/ufm/api/v1/blob"}, exact);
  Fetched r = client.perform(server->baseUrl(Service::Ufm) + "/blob", trusted());
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body.size(), 65536u);
  EXPECT_TRUE(r.body == devserver::patternBody(65536));

  ScriptedReply empty;
  // Zero counts as a size that was set and takes precedence over the text, so the reply is empty.
  empty.bodySize = 0;
  empty.body = "ignored";
  server->script({"GET", "/ufm/api/v1/empty"}, empty);
  Fetched e = client.perform(server->baseUrl(Service::Ufm) + "/empty", trusted());
  ASSERT_EQ(e.code, CURLE_OK);
  EXPECT_TRUE(e.body.empty());

  ScriptedReply cut;
  cut.bodySize = 1000;
  // The reply announces 1000 bytes but the connection closes after 100, which libcurl reports as a
  // partial file. The bytes that did arrive equal patternBody(100), so the pattern's start doesn't
  // depend on the total length.
  cut.closeAfterBytes = 100;
  server->script({"GET", "/ufm/api/v1/cut"}, cut);
  Fetched c = client.perform(server->baseUrl(Service::Ufm) + "/cut", trusted());
  EXPECT_EQ(c.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(c.code);
  EXPECT_EQ(c.body, devserver::patternBody(100));
}

TEST_F(HttpsServer, ScriptedRedirectChainsAreFollowedAndLimited) {
  const std::string final = server->baseUrl(Service::Cloudapp) + "/serverurl?type=ufm";
  server->script({"GET", "/start3"}, ScriptedReply::redirectChain(3, final));
  // Three hops must pass and eleven must fail, so the client's redirect limit has to lie between 3
  // and 10. The targets here are paths without a host, while the first chain ends in a full
  // address.
  server->script({"GET", "/start11"}, ScriptedReply::redirectChain(11, "/cloudapp/api/v1/serverurl?type=uam"));
  server->script({"GET", "/once"}, ScriptedReply::redirect("/cloudapp/api/v1/serverurl?type=uam", 301));

  Fetch follow = trusted();
  follow.follow = true;
  Fetched three = client.perform(server->origin() + "/start3", follow);
  ASSERT_EQ(three.code, CURLE_OK) << curl_easy_strerror(three.code);
  EXPECT_EQ(three.status, 200);
  EXPECT_EQ(three.redirects, 3);
  EXPECT_EQ(parse(three.body)["serverUrl"].asString(), server->origin() + "/ufm");

  Fetched once = client.perform(server->origin() + "/once", follow);
  ASSERT_EQ(once.code, CURLE_OK);
  EXPECT_EQ(once.redirects, 1);

  Fetched eleven = client.perform(server->origin() + "/start11", follow);
  EXPECT_EQ(eleven.code, CURLE_TOO_MANY_REDIRECTS) << curl_easy_strerror(eleven.code);

  Fetch noFollow = trusted();
  Fetched first = client.perform(server->origin() + "/start3", noFollow);
  EXPECT_EQ(first.status, 302);
  // Without following, the client sees the first hop, which points to a path of the server's own
  // and not yet to the final address.
  EXPECT_NE(first.headers.find("Location: /__devserver/redirect/"), std::string::npos) << first.headers;
}

TEST_F(HttpServer, ScriptedSlowBodyTricklesAndTripsLowSpeedLimits) {
  ScriptedReply slow;
  slow.body = "0123456789";
  slow.trickleBytes = 1;
  // One byte every 50 ms makes ten bytes take about half a second, and the body must still arrive
  // complete.
  slow.trickleInterval = std::chrono::milliseconds(50);
  server->script({"GET", "/trickle"}, slow);
  Fetched whole = client.perform(server->origin() + "/trickle");
  ASSERT_EQ(whole.code, CURLE_OK);
  EXPECT_EQ(whole.body, "0123456789");

  ScriptedReply crawl;
  crawl.bodySize = 100000;
  // Ten bytes every 200 ms is about 50 bytes per second, far below the limit of 1000, so libcurl
  // gives up after roughly a second. The full body would take 10000 pieces, or some 2000 seconds.
  crawl.trickleBytes = 10;
  crawl.trickleInterval = std::chrono::milliseconds(200);
  server->script({"GET", "/crawl"}, crawl);
  Fetch limited;
  limited.lowSpeedLimit = 1000;
  limited.lowSpeedTime = 1;
  Fetched aborted = client.perform(server->origin() + "/crawl", limited);
  EXPECT_EQ(aborted.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(aborted.code);
  EXPECT_LT(aborted.body.size(), 100000u);
}

TEST_F(HttpServer, StopEndsWaitingConnectionsAndTestRoutesCanBeAdded) {
  // Routes can be added while the server runs. {ownerId} takes one path segment and arrives
  // decoded, "a%20b" as "a b"; {rest*} takes what remains, slashes included, here "x/y".
  server->router().add("GET", "/ufm/api/v1/things/{ownerId}/{rest*}",
                       [](const devserver::Request& q, devserver::Reply& reply, devserver::ServerState& state) {
                         Json::Value v;
                         v["owner"] = q.param("ownerId");
                         v["rest"] = q.param("rest");
                         // The cast selects the 64-bit constructor of Json::Value explicitly,
                         // whatever type int64_t is on the platform.
                         v["id"] = static_cast<Json::Int64>(state.nextId());
                         reply.json(200, v);
                       });
  Fetched r = client.perform(server->baseUrl(Service::Ufm) + "/things/a%20b/x/y");
  ASSERT_EQ(r.code, CURLE_OK);
  Json::Value v = parse(r.body);
  EXPECT_EQ(v["owner"].asString(), "a b");
  EXPECT_EQ(v["rest"].asString(), "x/y");
  EXPECT_EQ(v["id"].asInt64(), 1);  // the handler reached the server's state

  ScriptedReply forever;
  forever.delay = std::chrono::hours(1);
  server->script({"GET", "/hang"}, forever);
  // Drops the record of the request above; otherwise waitForRequests(1) would be met at once,
  // before the hanging request arrived.
  server->clearRequests();
  Fetched hung;
  std::thread waiting([&] {
    // The thread has its own client, since a libcurl handle must not be used from two threads at
    // the same time.
    Client other;
    hung = other.perform(server->origin() + "/hang");
  });
  // Waits until the server has recorded the request, so that stop meets a connection that is held
  // back and not one still being opened.
  ASSERT_TRUE(server->waitForRequests(1));
  // Must come before the join: the thread is blocked on a reply due in an hour, and stopping the
  // server is what ends its wait. The join in turn makes it valid to read hung here.
  server->stop();
  waiting.join();
  EXPECT_NE(hung.code, CURLE_OK);
  EXPECT_FALSE(server->running());
}

TEST(DevServerState, ADamagedStateFileStopsTheStartInsteadOfStartingEmpty) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("data"));
  // The JSON breaks off after "users", as a file would that was written only in part.
  vendrel::test::writeFile(dir.file("data/devserver-state.json"), "{\"format\":1,\"users\":");
  devserver::Options options;
  options.tls = false;
  options.dataDir = dir.file("data");
  options.persist = true;
  DevServer server(options);
  // The error must come from start(): the constructor runs outside the check, so an exception
  // there would fail the test.
  EXPECT_THROW(server.start(), std::runtime_error);
}

TEST(DevServerState, ASavedStateKeepsFilesAndLocksAcrossARestart) {
  TempDir dir;
  devserver::Options options;
  options.tls = false;
  options.dataDir = dir.file("data");
  options.persist = true;
  // Declared outside the block because the ids must outlive the first server: the second one has
  // to find the same file and user under them.
  int64_t file = 0;
  int64_t user = 0;
  {
    DevServer server(options);
    server.start();
    devserver::Seeding seed(server);
    user = seed.addUser("ann", "pw").cloudUserId;
    file = seed.addFile(user, 0, "a.docx", "content");
    seed.setEditLock(file, user, "ann");
    std::string error;
    // A failed save ends the test here with its own message, instead of showing up later as
    // missing content.
    ASSERT_TRUE(server.saveState(&error)) << error;
  }
  // The first server is destroyed at the end of its block, before this one opens the same folder.
  // What it knows can therefore come only from the saved state.
  DevServer again(options);
  again.start();
  devserver::Seeding seed(again);
  EXPECT_EQ(seed.contentOf(file), "content");
  EXPECT_EQ(seed.editLock(file).userId, user);
  EXPECT_EQ(seed.editLock(file).userName, "ann");
}
