// The credential manager: when the token is due, the refresh against the
// fake server, the token file and the shared login record, and the repeated
// login after a refused refresh.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "common/context/internal/CredentialMgrImpl.h"
#include "common/context/UserContext.h"
#include "foundation/Aes.h"
#include "platform/SharedMemory.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;

namespace {

// Follows a token pair through its renewal: storeTokens puts it into the credential manager, a
// hand-driven clock sets its age, and updateCredentialInfo decides whether to send a PUT to this
// path. The tests count those requests on the fake server and then look at the tokens, the token
// file and the shared memory block. When the refresh is refused, the manager turns to the
// user-info manager for a repeated login, which a fake answers. The clock must be set before
// tokens are stored, because their age counts from that moment.
const char* const kTokenPath = "/uam/api/v1/token";

class CredentialTest : public ContextFixture {
 protected:
  CredentialMgr* credentials() { return ownSpace(5)->getCredentialMgr(); }
  // The cast reaches a flag the CredentialMgr interface does not offer; it holds only while the
  // context's manager really is a CredentialMgrImpl.
  VD_INSPECTOR bool blocked() { return static_cast<CredentialMgrImpl*>(credentials())->reloginBlocked(); }

  // Stores a token pair as a login does, with the access token's lifetime.
  void storeTokens(const std::string& token, const std::string& refresh, int lifetimeMinutes) {
    TOKEN access;
    access.token = token;
    access.lifetime = lifetimeMinutes;
    TOKEN renewal = access;
    renewal.token = refresh;
    credentials()->setToken(access);
    credentials()->setRefreshToken(renewal);
  }
  // Counts refused refreshes too, and over the server's whole log, so a test with several rounds
  // has to compare with an earlier count.
  size_t refreshRequests() {
    size_t count = 0;
    for (const auto& r : server->requests())
      if (r.method == "PUT" && r.path == kTokenPath) ++count;
    return count;
  }
};

}  // namespace

TEST_F(CredentialTest, RefreshesFiveMinutesBeforeExpiry) {
  startServer();
  struct Case {
    uint64_t startTick;
    const char* what;
  } cases[] = {
      {1000000, "plain"},
      {(uint64_t(1) << 32) - 1000, "the 32-bit tick wraps before the due time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ManualClock& clock = manualClock(c.startTick);
    devserver::TokenPair tokens = newUserTokens(std::string("user") + std::to_string(c.startTick));
    storeTokens(tokens.token, tokens.refreshToken, 60);
    const size_t before = refreshRequests();
    // 60 minutes are 3600000 ms; less the five minutes this makes 3300000. One millisecond short
    // of that nothing may be sent, and the next one makes the token due.
    clock.advance(3299999);
    EXPECT_EQ(0, credentials()->updateCredentialInfo());
    EXPECT_EQ(before, refreshRequests());
    EXPECT_EQ(tokens.token, credentials()->getToken().token);
    clock.advance(1);
    EXPECT_EQ(0, credentials()->updateCredentialInfo());
    EXPECT_EQ(before + 1, refreshRequests());
    const TOKEN renewed = credentials()->getToken();
    EXPECT_NE(tokens.token, renewed.token);
    EXPECT_EQ(60, renewed.lifetime);
    EXPECT_EQ(static_cast<uint32_t>(clock.tickMs()), renewed.issueTick);
    EXPECT_NE(tokens.refreshToken, credentials()->getRefreshToken().token);
    // Freshly renewed: not due again.
    EXPECT_EQ(0, credentials()->updateCredentialInfo());
    EXPECT_EQ(before + 1, refreshRequests());
  }
}

TEST_F(CredentialTest, NothingIsSentBeforeTheFirstLoginAndShortLifetimesAreAlwaysDue) {
  startServer();
  manualClock(100000);
  EXPECT_EQ(0, credentials()->updateCredentialInfo());
  EXPECT_EQ(0u, refreshRequests());
  // A lifetime under five minutes at a small tick: due at once, not after a wrap.
  devserver::TokenPair tokens = newUserTokens("short");
  // 100000 + 180000 - 300000 is -20000, which as an unsigned 32-bit tick would lie far in the
  // future.
  storeTokens(tokens.token, tokens.refreshToken, 3);
  EXPECT_EQ(0, credentials()->updateCredentialInfo());
  EXPECT_EQ(1u, refreshRequests());
}

TEST_F(CredentialTest, RefreshWritesTheTokenFileAndPatchesTheSharedRecord) {
  startServer();
  // Four different bytes in the tick make its byte order in the token file visible.
  platform::ManualClock& clock = manualClock(0x12345678);
  auto block = platform::SharedMemory::create(L"Global\\VendrelShareMem", 1024);
  ASSERT_NE(nullptr, block);
  unsigned char* record = static_cast<unsigned char*>(block->data());
  // Old bytes reach past the end of the new 20-character token, so the zero check further down
  // proves that the rest of the field is cleared.
  std::memset(record + 40, 'X', 100);
  std::memcpy(record + 296, "alice", 5);

  const std::string token = "ABCDEFGHIJKLMNOPQRST";  // 20 characters
  devserver::ScriptedReply reply;
  reply.status = 200;
  reply.body = R"({"userId":1,"loginName":"alice","cloudUserId":5,"token":")" + token +
               R"(","refreshToken":"r-new","timeout":7200})";
  server->script({"PUT", kTokenPath}, reply, 1);
  storeTokens("old-token", "old-refresh", 3);
  // Moves the tick on by one, so the renewed token's issue tick differs from that of the stored
  // one.
  clock.advance(1);
  ASSERT_EQ(0, credentials()->updateCredentialInfo());
  EXPECT_EQ(token, credentials()->getToken().token);
  // The reply gives 7200 seconds and tokens keep minutes, hence 120; the shared record below keeps
  // the seconds.
  EXPECT_EQ(120, credentials()->getToken().lifetime);
  EXPECT_EQ(120, credentials()->getRefreshToken().lifetime);
  EXPECT_EQ("r-new", credentials()->getRefreshToken().token);

  const std::string file = drives->programDir() + "/tkinfo.dat";
  const std::string bytes = vendrel::test::readFile(file);
  // 20 characters are padded to 32 bytes of cipher text, followed by 2 bytes of line end and 4 of
  // tick: 38.
  ASSERT_EQ(38u, bytes.size());
  CAes aes("Fpulvau@78084969");
  unsigned char* cipher = nullptr;
  int cipherLen = 0;
  ASSERT_EQ(0, aes.Encrypt(&cipher, &cipherLen, reinterpret_cast<const unsigned char*>(token.data()),
                           static_cast<int>(token.size())));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cipher), 32), bytes.substr(0, 32));
  // Encrypt allocates the buffer and leaves it to the caller to free.
  std::free(cipher);
  EXPECT_EQ("\r\n", bytes.substr(32, 2));
  const uint32_t tick = 0x12345679;
  EXPECT_EQ(std::string("\x79\x56\x34\x12", 4), bytes.substr(34, 4));
  EXPECT_EQ(tick, credentials()->getToken().issueTick);
  struct stat st;
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  int32_t timeout = 0;
  std::memcpy(&timeout, record, 4);
  EXPECT_EQ(7200, timeout);
  EXPECT_EQ(token, std::string(reinterpret_cast<char*>(record + 40), 20));
  // The token starts at 40 and takes 20 bytes; its field runs up to the refresh token at 168.
  for (int i = 60; i < 168; ++i) ASSERT_EQ(0, record[i]) << "offset " << i;
  EXPECT_EQ("r-new", std::string(reinterpret_cast<char*>(record + 168)));
  EXPECT_EQ("alice", std::string(reinterpret_cast<char*>(record + 296)));
  EXPECT_EQ(0, record[552]);
}

TEST_F(CredentialTest, RefusedRefreshLogsInAgainUntilThePasswordIsRefused) {
  startServer();
  manualClock(1000000);
  // The context takes over both fakes, so the test does not delete them; the pointers serve to set
  // results and read counts.
  auto* user = new FakeUserInfoMgr();
  auto* notes = new RecordingNotifyMgr();
  UserContextTestAccess::setUserInfoMgr(*ownSpace(5), user);
  UserContextTestAccess::setNotifyMgr(*ownSpace(5), notes);
  // Three minutes of lifetime keep the token due, so every update below tries a refresh, which the
  // server refuses.
  storeTokens("stale", "bogus-refresh", 3);

  // A network failure of the repeated login leaves automatic logins on.
  user->reloginResult = -2007;
  EXPECT_EQ(-2007, credentials()->updateCredentialInfo());
  EXPECT_EQ(1, user->relogins.load());
  EXPECT_FALSE(blocked());

  // The server refuses the stored password: no further password logins.
  user->reloginResult = -1024;
  EXPECT_EQ(-1024, credentials()->updateCredentialInfo());
  EXPECT_EQ(2, user->relogins.load());
  EXPECT_TRUE(blocked());
  EXPECT_EQ((std::vector<std::wstring>{L"-1024"}), notes->textsOf(NOTIFY_CREDENTIAL_REFUSED));
  // With logins blocked the refresh is still sent, but its refusal now ends in -1401 without a
  // login. That is why four updates make four requests and only two logins.
  EXPECT_EQ(-1401, credentials()->updateCredentialInfo());
  EXPECT_EQ(-1401, credentials()->updateCredentialInfo());
  EXPECT_EQ(2, user->relogins.load());
  EXPECT_EQ(1u, notes->textsOf(NOTIFY_CREDENTIAL_REFUSED).size());
  EXPECT_EQ(4u, refreshRequests());
  EXPECT_EQ("stale", credentials()->getToken().token);

  // A new login stores a token: the stored password may be tried again.
  storeTokens("fresh", "bogus-refresh", 3);
  EXPECT_FALSE(blocked());
  user->reloginResult = 0;
  EXPECT_EQ(0, credentials()->updateCredentialInfo());
  EXPECT_EQ(3, user->relogins.load());
}

TEST_F(CredentialTest, ARefreshReplyWithoutATokenPairIsARefusalThatTouchesNothing) {
  startServer();
  manualClock(1000000);
  auto* user = new FakeUserInfoMgr();
  UserContextTestAccess::setUserInfoMgr(*ownSpace(5), user);
  user->reloginResult = -2007;  // the repeated login does not get through either
  auto block = platform::SharedMemory::create(L"Global\\VendrelShareMem", 1024);
  ASSERT_NE(nullptr, block);
  unsigned char* record = static_cast<unsigned char*>(block->data());
  // Fills the record with a known byte, so a write to any of these 560 bytes shows in the
  // comparison with the snapshot.
  std::memset(record, 'R', 560);
  const std::string before(reinterpret_cast<char*>(record), 560);
  const std::string file = drives->programDir() + "/tkinfo.dat";
  vendrel::test::writeFile(file, "saved token file");

  struct Case {
    const char* body;
    const char* what;
  } cases[] = {
      {"{}", "no keys at all"},
      {R"({"token":"t-new","timeout":3600})", "no refresh token"},
      {R"({"refreshToken":"r-new","timeout":3600})", "no access token"},
      {R"({"token":"t-new","refreshToken":"r-new","timeout":0})", "lifetime 0"},
      {R"({"token":"t-new","refreshToken":"r-new","timeout":-60})", "negative lifetime"},
      {"<html>gateway</html>", "not JSON"},
  };
  int relogins = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    devserver::ScriptedReply reply;
    reply.body = c.body;
    // The reply is good for one request, and each case sends exactly one, so no reply is left over
    // for the next case.
    server->script({"PUT", kTokenPath}, reply, 1);
    // Stored anew for each case, which makes the pair due again and gives the checks below known
    // values.
    storeTokens("kept-token", "kept-refresh", 3);
    const TOKEN stored = credentials()->getToken();
    EXPECT_EQ(-2007, credentials()->updateCredentialInfo());
    EXPECT_EQ(++relogins, user->relogins.load());  // handled as a refused refresh
    const TOKEN access = credentials()->getToken();
    EXPECT_EQ("kept-token", access.token);
    EXPECT_EQ(3, access.lifetime);
    EXPECT_EQ(stored.issueTick, access.issueTick);
    EXPECT_EQ("kept-refresh", credentials()->getRefreshToken().token);
    EXPECT_EQ(3, credentials()->getRefreshToken().lifetime);
    EXPECT_EQ("saved token file", vendrel::test::readFile(file));
    EXPECT_TRUE(before == std::string(reinterpret_cast<char*>(record), 560)) << "the shared login record changed";
  }
  EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), refreshRequests());
}
