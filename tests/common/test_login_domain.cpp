// The domain logins: the challenge rounds of the password-less login, with a
// scripted session and against the fake server's challenge address, and the
// domain login with the application credential.
#include <gtest/gtest.h>
#include <json/json.h>

#include <deque>
#include <memory>
#include <mutex>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/internal/DomainAuthenSession.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/Aes.h"
#include "net/rest/RestClient.h"
#include "tests/common/CommonTestSupport.h"
#include "tools/devserver/Accounts.h"

namespace contexttest {
namespace {

// What a scripted session answers, round by round, and what it was asked.
struct Script {
  struct Round {
    int receive = 0;  // the result of receiveResponse
    int status = 200;
    std::string headers = "HTTP/1.1 200 OK\r\n\r\n";
    uint32_t schemes = 0;
    std::string body;
  };
  std::mutex mutex;
  std::deque<Round> rounds;
  int sessions = 0;
  int sends = 0;
  int autoLogonAt = -1;  // the send count when setAutoLogon was called
  uint32_t proxyScheme = 0;
  DomainHttpParam param;
  std::vector<std::string> headerLines;
};

class ScriptedSession : public DomainHttpSession {
 public:
  explicit ScriptedSession(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  int open(const DomainHttpParam& param) override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    ++script_->sessions;
    script_->param = param;
    return 0;
  }
  int setSecureProtocols() override { return 0; }
  int connect() override { return 0; }
  int openRequest() override { return 0; }
  int setProxyCredentials(uint32_t scheme) override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->proxyScheme = scheme;
    return 0;
  }
  int addRequestHeader(const std::string& line) override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->headerLines.push_back(line);
    return 0;
  }
  int sendRequest() override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    ++script_->sends;
    return 0;
  }
  int receiveResponse() override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    if (script_->rounds.empty()) return kDomainErrorConnection;
    current_ = script_->rounds.front();
    script_->rounds.pop_front();
    return current_.receive;
  }
  int queryStatusCode(int& status) override {
    status = current_.status;
    return 0;
  }
  int queryRawHeaders(std::string& headers) override {
    headers = current_.headers;
    return 0;
  }
  int queryAuthSchemes(uint32_t& supported) override {
    supported = current_.schemes;
    return 0;
  }
  int setAutoLogon() override {
    std::lock_guard<std::mutex> guard(script_->mutex);
    script_->autoLogonAt = script_->sends;
    return 0;
  }
  int readData(std::string& body) override {
    body = current_.body;
    return 0;
  }

 private:
  std::shared_ptr<Script> script_;
  Script::Round current_;
};

Script::Round challenge(int status, uint32_t schemes) {
  Script::Round round;
  round.status = status;
  round.headers = "HTTP/1.1 " + std::to_string(status) + " Unauthorized\r\n\r\n";
  round.schemes = schemes;
  return round;
}

class DomainLoginTest : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    startServer();
    installDeviceLibrary();
    script = std::make_shared<Script>();
  }
  void TearDown() override {
    setDomainHttpSessionFactory(nullptr);
    ContextFixture::TearDown();
  }

  void useScriptedSession() {
    std::shared_ptr<Script> shared = script;
    setDomainHttpSessionFactory([shared] { return std::unique_ptr<DomainHttpSession>(new ScriptedSession(shared)); });
  }

  UserContext* context() { return hub->getDefaultUserContext(); }
  UserInfoMgr* user() { return context()->getUserInfoMgr(); }

  // A domain-login reply for a user of the server, with fresh tokens; the
  // ids are named the other way round and the lifetime is in milliseconds.
  std::string domainReply(const devserver::Account& account, const std::string& padding = std::string()) {
    const devserver::TokenPair tokens = seed().issueTokens(account.cloudUserId);
    Json::Value v(Json::objectValue);
    v["cloudUserId"] = static_cast<Json::Int64>(account.userId);
    v["userId"] = static_cast<Json::Int64>(account.cloudUserId);
    v["username"] = account.loginName;
    v["token"] = tokens.token;
    v["refreshToken"] = tokens.refreshToken;
    v["toExpiredAt"] = static_cast<Json::Int64>(tokens.timeoutSeconds) * 1000;
    if (!padding.empty()) v["padding"] = padding;
    return Json::writeString(Json::StreamWriterBuilder(), v);
  }

  Script::Round okRound(const std::string& body, const std::string& networkType = " 2") {
    Script::Round round;
    round.headers = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nx-network-type:" + networkType +
                    "\r\nX-Time: 12:30:45\r\n\r\n";
    round.body = body;
    return round;
  }

  size_t requestCount(const std::string& method, const std::string& path) {
    size_t count = 0;
    for (const auto& r : server->requests())
      if (r.method == method && r.path == path) ++count;
    return count;
  }

  std::shared_ptr<Script> script;
};

TEST_F(DomainLoginTest, OneChallengeThenTheLogin) {
  useScriptedSession();
  const devserver::Account xena = addServerUser("xena", "pw");
  script->rounds.push_back(challenge(401, DOMAIN_AUTH_NTLM));
  script->rounds.push_back(okRound(domainReply(xena)));

  ASSERT_EQ(0, user()->domainAuthen());
  EXPECT_EQ(2, script->sends);
  EXPECT_EQ(1, script->autoLogonAt);  // the second round carries the credentials
  // The request went to the server address without "/api/v1".
  EXPECT_EQ(L"127.0.0.1", script->param.host);
  EXPECT_EQ(server->port(), script->param.port);
  EXPECT_EQ(L"/cloudapp", script->param.path);
  EXPECT_TRUE(script->param.secure);
  // The device headers, the type "1" here.
  EXPECT_NE(script->headerLines.end(),
            std::find(script->headerLines.begin(), script->headerLines.end(), "deviceType:1"));
  EXPECT_NE(script->headerLines.end(),
            std::find(script->headerLines.begin(), script->headerLines.end(), "deviceAgent:1.0.0.0"));

  // The reply's ids the right way round, its lifetime in seconds, the
  // network type of the header with its blank, the login type 1.
  EXPECT_EQ(xena.cloudUserId, context()->getContextId());
  EXPECT_EQ(UserContext_OwnSpace, context()->getType());
  EXPECT_EQ(xena.cloudUserId, user()->getCloudUserId());
  EXPECT_EQ(xena.userId, user()->getUserId());
  EXPECT_EQ(60, context()->getCredentialMgr()->getToken().lifetime);
  EXPECT_EQ(2, user()->getNetworkType());
  EXPECT_EQ(L"xena", user()->getUserName());
  EXPECT_EQ(1, context()->getConfigureMgr()->getConfigureCopy().loginType);
}

TEST_F(DomainLoginTest, RefusalsReturnTheRefusingStatus) {
  useScriptedSession();
  struct Case {
    std::vector<Script::Round> rounds;
    int expected;
  } cases[] = {
      {{challenge(401, DOMAIN_AUTH_NEGOTIATE), challenge(401, DOMAIN_AUTH_NEGOTIATE)}, 401},  // refused twice
      {{challenge(401, 0)}, 401},                                                             // no known scheme
      {{challenge(407, DOMAIN_AUTH_NTLM), challenge(407, DOMAIN_AUTH_NTLM)}, 407},            // proxy refused twice
      {{challenge(500, 0)}, 500},
  };
  for (Case& c : cases) {
    script->rounds.assign(c.rounds.begin(), c.rounds.end());
    EXPECT_EQ(c.expected, user()->domainAuthen());
    EXPECT_EQ(UserContext_Default, context()->getType());
    EXPECT_TRUE(script->rounds.empty());
  }
  EXPECT_TRUE(context()->getCredentialMgr()->getToken().token.empty());
}

TEST_F(DomainLoginTest, ProxyChallengeGetsTheFirstSchemeInOrder) {
  useScriptedSession();
  const devserver::Account yves = addServerUser("yves", "pw");
  script->rounds.push_back(challenge(407, DOMAIN_AUTH_NTLM | DOMAIN_AUTH_BASIC));
  script->rounds.push_back(okRound(domainReply(yves)));
  ASSERT_EQ(0, user()->domainAuthen());
  EXPECT_EQ(static_cast<uint32_t>(DOMAIN_AUTH_BASIC), script->proxyScheme);
}

TEST_F(DomainLoginTest, DroppedConnectionsAreResentAFewTimes) {
  useScriptedSession();
  const devserver::Account zoe = addServerUser("zoe", "pw");
  Script::Round dropped;
  dropped.receive = kDomainErrorResendRequest;
  script->rounds.push_back(dropped);
  script->rounds.push_back(okRound(domainReply(zoe)));
  EXPECT_EQ(0, user()->domainAuthen());
  EXPECT_EQ(2, script->sends);

  // A connection that always drops is given up.
  script->rounds.assign(20, dropped);
  script->sends = 0;
  EXPECT_EQ(kDomainErrorResendRequest, user()->domainAuthen());
  EXPECT_LT(script->sends, 20);
}

TEST_F(DomainLoginTest, UnusableRepliesAndAddresses) {
  useScriptedSession();
  // A reply without tokens.
  script->rounds.push_back(okRound("{\"userId\":5,\"username\":\"x\"}"));
  EXPECT_EQ(-1, user()->domainAuthen());
  // A server address that cannot be parsed: no session at all.
  context()->getConfigureMgr()->updateConfigure([](Configure& c) { c.serverUrl = L"not an address/api/v1"; });
  script->sessions = 0;
  EXPECT_EQ(-1, user()->domainAuthen());
  EXPECT_EQ(0, script->sessions);
}

// Against the fake server's challenge address with the library's session:
// the stored account answers the challenge.
TEST_F(DomainLoginTest, ChallengeAnsweredWithTheStoredAccount) {
  const devserver::Account will = addServerUser("will", "pw-will", [](devserver::Account& a) { a.domain = "corp"; });
  const std::wstring cipher = Utility::encryptString(L"pw-will");
  context()->getConfigureMgr()->updateConfigure([&](Configure& c) {
    c.userName = L"corp\\will";
    c.passWord = cipher;
  });
  ASSERT_EQ(0, user()->domainAuthen());
  EXPECT_EQ(will.cloudUserId, context()->getContextId());
  EXPECT_EQ(will.userId, user()->getUserId());
  EXPECT_EQ(1, user()->getNetworkType());
  const auto requests = server->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ("/cloudapp", requests[0].path);
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));
  EXPECT_EQ("1", requests[0].header("deviceType"));
  EXPECT_FALSE(requests[0].header("deviceSN").empty());

  // A wrong stored password: refused twice, the refusing status.
  context()->getConfigureMgr()->updateConfigure([&](Configure& c) { c.passWord = Utility::encryptString(L"wrong"); });
  EXPECT_EQ(401, user()->domainAuthen());
}

// A reply larger than one read, sent in small pieces, is read whole.
TEST_F(DomainLoginTest, LargeReplyIsReadWhole) {
  const devserver::Account xavier = addServerUser("xavier", "pw");
  devserver::ScriptedReply reply;
  reply.body = domainReply(xavier, std::string(200000, 'p'));
  reply.headers.push_back({"Content-Type", "application/json"});
  reply.headers.push_back({"x-network-type", "3"});
  reply.trickleBytes = 8192;
  server->script({"GET", "/cloudapp"}, reply, 1);
  ASSERT_EQ(0, user()->domainAuthen());
  EXPECT_EQ(xavier.cloudUserId, context()->getContextId());
  EXPECT_EQ(3, user()->getNetworkType());
}

// The domain login with the application credential: the computer's DNS
// domain and the given name.
TEST_F(DomainLoginTest, DomainLoginWithTheApplicationCredential) {
  vendrel::test::ScopedEnv domain("VENDREL_DNS_DOMAIN", "corp");
  const devserver::Account yara = addServerUser("yara", "pw", [](devserver::Account& a) { a.domain = "corp"; });
  seed().setAppCredential(RestClient::applicationCredential());
  ASSERT_FALSE(RestClient::applicationCredential().empty());

  ASSERT_EQ(0, user()->domainAuthenEx(L"yara"));
  EXPECT_EQ(yara.cloudUserId, context()->getContextId());
  EXPECT_EQ(L"", user()->getUserName());
  EXPECT_EQ(1u, requestCount("POST", "/cloudapp/api/v1/login/pcAutoLogin"));
  std::string sn, type, os, host, version, a, b, c, d, loginName, domainName, status;
  user()->getTerminalInfo(sn, type, os, host, version, a, b, c, d, loginName, domainName, status);
  EXPECT_EQ("yara", loginName);
  EXPECT_EQ("corp", domainName);

  // Another domain: the server knows no such user.
  vendrel::test::ScopedEnv other("VENDREL_DNS_DOMAIN", "elsewhere");
  EXPECT_NE(0, user()->domainAuthenEx(L"yara"));
}

}  // namespace
}  // namespace contexttest
