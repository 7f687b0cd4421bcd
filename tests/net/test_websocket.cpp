// The websocket message client against the fake server's message channel:
// plain and TLS connections, pushed messages reaching the callback (bad ones
// skipped), pings, a clean close, refused certificates and host names, and
// the failures before a connection is made.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/records/RecordsTeam.h"
#include "net/rest/WebsocketClient.h"
#include "test_files_support.h"
#include "tools/devserver/MiscState.h"
#include "tools/devserver/WebsocketEndpoint.h"

using filestest::FileFixture;

// Reaches the ping interval of the websocket client.
class WebsocketClientTestPeer {
 public:
  // The interval belongs to the client class and not to one client, so a value set here stays in
  // force for later tests until the saved one is put back.
  static void setPingInterval(unsigned ms) { WebsocketClient::setPingInterval(ms); }
  static unsigned pingInterval() { return WebsocketClient::pingInterval(); }
};

namespace {

// Collects the messages a callback receives.
class Inbox {
 public:
  int take(const MsgNode& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
    return 0;
  }
  // Messages that came before the call count too, since the condition is tested before the first
  // wait. False means that 30 seconds passed with fewer than count. True promises at least count,
  // so a test that wants an exact number checks the size once the connection has ended.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return messages_.size() >= count; });
  }
  // Hands out a copy made under the lock, so a test can look through it while a callback still
  // adds messages.
  std::vector<MsgNode> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MsgNode> messages_;
};

class WebsocketTest : public FileFixture {
 protected:
  // The endpoint is built on *server, so it is stopped and destroyed before the base fixture is
  // torn down. The channel is null here when a test started none or already reset it.
  void TearDown() override {
    if (channel) channel->stop();
    channel.reset();
    FileFixture::TearDown();
  }

  // With an empty certDir the endpoint keeps the certificate settings its options start with. A
  // new endpoint is constructed before reset destroys the old one, so a test that wants a second
  // channel stops the first beforehand.
  void startChannel(bool tls, const std::string& host = "127.0.0.1", const std::string& certDir = std::string()) {
    devserver::WebsocketOptions options;
    options.tls = tls;
    options.host = host;
    if (!certDir.empty()) {
      options.certFile = certDir + "/server.pem";
      options.keyFile = certDir + "/server.key";
    }
    channel.reset(new devserver::WebsocketEndpoint(*server, options));
    channel->start();
  }

  // An empty token stands for Alice's valid one, so a test that wants a refused client passes some
  // other text.
  WebsocketClient makeClient(const std::string& token = std::string()) {
    TOKEN credential;
    credential.token = token.empty() ? aliceToken : token;
    return WebsocketClient(credential, configure);
  }

  // Runs getMsg on its own thread.
  std::future<int> listen(WebsocketClient client, std::function<int(const MsgNode&)> callback) {
    // The lambda owns copies of the client and the callback, but what the callback captures by
    // reference must outlive the run. A future from std::async waits in its destructor until
    // getMsg returns, so a test ends the session before its future goes out of scope.
    return std::async(std::launch::async, [client, callback]() mutable { return client.getMsg(callback); });
  }

  // Called before get(), which has no time limit: a getMsg that hangs then fails the test after 30
  // seconds.
  static bool finished(std::future<int>& result) {
    return result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

  // Stores a message for alice and returns its JSON without sending it; the test pushes the text
  // itself. An empty title leaves the parameters as addMessage made them.
  std::string message(const std::string& type, const std::string& title = std::string()) {
    int64_t id = seed().addMessage(alice, type);
    if (!title.empty()) seed().changeMessage(id, [&](devserver::StoredMessage& m) { m.params["title"] = title; });
    return seed().messageJson(id);
  }

  std::unique_ptr<devserver::WebsocketEndpoint> channel;
};

TEST_F(WebsocketTest, DeliversPushedMessagesOverPlainAndTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    startChannel(tls);
    Inbox inbox;
    bool thrown = false;
    std::future<int> result = listen(makeClient(), [&](const MsgNode& m) -> int {
      if (!thrown) {  // a callback that throws does not end the connection
        thrown = true;
        throw std::runtime_error("callback failed");
      }
      return inbox.take(m);
    });
    // getMsg connects on another thread. Without this wait a push could run before the session is
    // open and miss the expected count of 1.
    ASSERT_TRUE(channel->waitForOpenSessions(1));
    const std::string first = message("share", "dropped by the throwing callback");
    const std::string second = message("share", "second");
    EXPECT_EQ(1u, channel->push(alice, first));
    EXPECT_EQ(1u, channel->push(alice, "not json"));
    EXPECT_EQ(1u, channel->push(alice, R"({"id":1,"type":"share"})"));  // no "params"
    EXPECT_EQ(1u, channel->push(alice, second));
    EXPECT_EQ(1u, channel->pushBinary(alice, message("system", "third")));
    // Five pushes leave two messages: the first is lost to the exception, two cannot be used, and
    // "second" and "third" remain.
    ASSERT_TRUE(inbox.waitFor(2));

    // The session is ended before the inbox is read, so that no late message can change the count
    // of exactly two.
    channel->closeAll();
    ASSERT_TRUE(finished(result));
    EXPECT_EQ(0, result.get());
    std::vector<MsgNode> got = inbox.messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("second", got[0].params.title);
    EXPECT_EQ(1, got[0].type);
    EXPECT_EQ("third", got[1].params.title);
    EXPECT_LT(got[1].id, 0);  // system messages carry their id negated
    EXPECT_EQ(0u, channel->pingsReceived());
    // The next pass starts its own channel with the other kind of connection.
    channel->stop();
    channel.reset();
  }
}

TEST_F(WebsocketTest, PingsWhileOpenAndStopsOnClose) {
  const unsigned saved = WebsocketClientTestPeer::pingInterval();
  EXPECT_EQ(45000u, saved);
  // At 20 ms three pings take about 60 ms; at the usual 45000 ms they would take 135 seconds.
  WebsocketClientTestPeer::setPingInterval(20);
  startChannel(true);
  std::future<int> result = listen(makeClient(), [](const MsgNode&) { return 0; });
  // A failed EXPECT lets the test go on, so the interval is still restored below.
  EXPECT_TRUE(channel->waitForPings(3));
  channel->closeAll();
  // The outcome is kept and asserted after the interval is restored, because a failed ASSERT
  // leaves the test at once.
  bool done = finished(result);
  WebsocketClientTestPeer::setPingInterval(saved);
  ASSERT_TRUE(done);
  EXPECT_EQ(0, result.get());
}

TEST_F(WebsocketTest, CloseDoesNotWaitForThePingInterval) {
  startChannel(false);  // the interval stays 45 seconds
  std::future<int> result = listen(makeClient(), [](const MsgNode&) { return 0; });
  ASSERT_TRUE(channel->waitForOpenSessions(1));
  channel->closeAll();
  // finished gives up after 30 seconds, less than the 45 second interval, so a close that waited
  // for the next ping would fail here.
  ASSERT_TRUE(finished(result));
  EXPECT_EQ(0, result.get());
}

TEST_F(WebsocketTest, RefusesAnUntrustedCertificateAndAWrongHostName) {
  // A server certificate from another CA than the configured one.
  vendrel::test::TempDir otherCa;
  std::string error;
  ASSERT_TRUE(devserver::generateTestCertificates(otherCa.path(), &error)) << error;
  startChannel(true, "127.0.0.1", otherCa.path());
  Inbox inbox;
  std::future<int> result = listen(makeClient(), [&](const MsgNode& m) { return inbox.take(m); });
  ASSERT_TRUE(finished(result));
  EXPECT_NE(0, result.get());
  // No accepted session shows that the connection was refused before the message channel opened.
  EXPECT_EQ(0u, channel->acceptedSessions());
  channel->stop();

  // The right CA, but an address the certificate does not name.
  startChannel(true, "127.0.0.2");
  // Without a certDir the endpoint uses its default certificate, so the address is what differs
  // from the TLS run that succeeds.
  result = listen(makeClient(), [&](const MsgNode& m) { return inbox.take(m); });
  ASSERT_TRUE(finished(result));
  EXPECT_NE(0, result.get());
  EXPECT_EQ(0u, channel->acceptedSessions());
}

// No case here gets as far as an open connection, so getMsg returns by itself and can be called on
// the test's own thread.
TEST_F(WebsocketTest, FailuresBeforeAConnection) {
  auto noCallback = [](const MsgNode&) { return 0; };
  // No channel: the listener reply has no "url".
  EXPECT_EQ(-1000, makeClient().getMsg(noCallback));
  // The address request fails.
  EXPECT_EQ(-1401, makeClient("not-a-token").getMsg(noCallback));
  // An address of neither scheme.
  seed().setListenerUrl("http://127.0.0.1:1/ws");
  EXPECT_EQ(-1000, makeClient().getMsg(noCallback));
  // Nobody listens there.
  startChannel(false);
  // The address comes from a channel that really ran, so it is well formed and fails just because
  // its listener is gone.
  const std::string url = channel->url();
  channel->stop();
  channel.reset();
  seed().setListenerUrl(url);
  // A failed connection gives a positive code, unlike the negative ones for failures found before
  // connecting.
  EXPECT_GT(makeClient().getMsg(noCallback), 0);
}

TEST_F(WebsocketTest, TheChannelRefusesAnAddressWithoutAValidTicket) {
  startChannel(false);
  devserver::ScriptedReply stale;
  stale.body = "{\"url\":\"" + channel->url() + "?ticket=stale\"}";
  server->script({"GET", ufmPath("/messages/listener")}, stale, 1);
  EXPECT_NE(0, makeClient().getMsg([](const MsgNode&) { return 0; }));
  // The count proves that the client reached the channel and was turned away there, and did not
  // fail earlier.
  EXPECT_EQ(1u, channel->refusedSessions());
  EXPECT_EQ(0u, channel->acceptedSessions());
}

TEST_F(WebsocketTest, LogLinesKeepTheChannelTicketOut) {
  // Trace level on, so that the address line and the library's own lines
  // (handshake, open and close records) reach the log file.
  RestClient::deinitialize();
  // The settings file is edited between deinitialize and initialize, so that logging starts again
  // with the new level.
  const std::string logDir = drives->root('C') + "/.config/Vendrel/Log";
  std::string conf = vendrel::test::readFile(logDir + "/log4cpp.conf");
  const size_t at = conf.find("rootCategory=INFO");
  ASSERT_NE(std::string::npos, at);
  // Just the matched text is exchanged; whatever follows it on the line stays.
  conf.replace(at, std::string("rootCategory=INFO").size(), "rootCategory=DEBUG");
  vendrel::test::writeFile(logDir + "/log4cpp.conf", conf);
  ASSERT_EQ(0, RestClient::initialize());

  startChannel(false);
  const std::string ticket = "c0ffee5ecret7icket";
  // The ticket is registered, so the connection succeeds and the open and close lines are logged
  // as well.
  seed().addListenerTicket(ticket, alice);
  devserver::ScriptedReply address;
  address.body = "{\"url\":\"" + channel->url() + "?ticket=" + ticket + "\"}";
  server->script({"GET", ufmPath("/messages/listener")}, address, 1);
  std::future<int> result = listen(makeClient(), [](const MsgNode&) { return 0; });
  ASSERT_TRUE(channel->waitForOpenSessions(1));
  channel->closeAll();
  ASSERT_TRUE(finished(result));
  EXPECT_EQ(0, result.get());

  const std::string log = vendrel::test::readFile(logDir + "/VendrelSDK.log");
  // These three lines must be present, or the check for the missing ticket would also pass on an
  // empty log. Each shows "?..." or a record of the connection where the full address could have
  // appeared.
  EXPECT_NE(std::string::npos, log.find("the websocket uri is " + channel->url() + "?...")) << log;
  EXPECT_NE(std::string::npos, log.find("[connect] WebSocket Connection")) << log;
  EXPECT_NE(std::string::npos, log.find(" /ws?... 101")) << log;
  EXPECT_EQ(std::string::npos, log.find(ticket)) << log;
}

TEST_F(WebsocketTest, CopiesShareAndMovesEmpty) {
  // The code -1401 comes from the address request, so a client that returns it still has its
  // state. The moved-from client returns -1000, and no channel is needed to tell them apart.
  WebsocketClient first = makeClient("not-a-token");
  WebsocketClient copy(first);
  EXPECT_EQ(-1401, copy.getMsg([](const MsgNode&) { return 0; }));
  WebsocketClient moved(std::move(first));
  EXPECT_EQ(-1401, moved.getMsg([](const MsgNode&) { return 0; }));
  EXPECT_EQ(-1000, first.getMsg([](const MsgNode&) { return 0; }));  // NOLINT: use after move is the point
}

}  // namespace
