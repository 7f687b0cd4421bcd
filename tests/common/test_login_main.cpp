// Password logins against the fake cloud server: the main road from a fresh
// default context to the own space and back out, the refusals, and the
// repeated login after a refused token refresh.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/context/ConfigureMgr.h"
#include "net/rest/Configure.h"
#include "common/context/internal/CredentialMgrImpl.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/Aes.h"
#include "foundation/Utility.h"
#include "net/records/JsonParser.h"
#include "platform/SharedMemory.h"
#include "tests/common/CommonTestSupport.h"
#include "tools/devserver/Accounts.h"

namespace contexttest {
namespace {

// Assembles a little-endian number byte by byte, so the result does not depend on the host's byte
// order. Four-byte fields are sign-extended: FF FF FF FF reads as -1, and 3B 00 00 00 as 59. The
// size must not exceed 8, because a shift by 64 or more is undefined.
int64_t readLe(const unsigned char* at, size_t size) {
  uint64_t value = 0;
  // The byte is widened before the shift. As a plain int it could not be shifted by 32 or more for
  // the upper half of an eight-byte field.
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(value));
  return static_cast<int64_t>(value);
}

// The bytes of a text field of the record up to its first zero.
std::string fieldText(const unsigned char* at, size_t size) {
  // The size bound comes first in the loop test, so a field filled to its last byte without a zero
  // yields exactly `size` characters and the next field is not read.
  size_t length = 0;
  while (length < size && at[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(at), length);
}

// Returns the value of the first line that starts with `key=`. Section headers are not looked at,
// so a key that occurs in two sections gives the earlier one. A missing key and an empty value
// both come back as an empty string.
std::string iniValue(const std::string& text, const std::string& key) {
  const std::string prefix = key + "=";
  size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    // A hit counts only at the start of a line. Searching for "Name" in "UserName=alice" hits at
    // offset 4 after an 'r', so the search moves on by one character.
    if (at == 0 || text[at - 1] == '\n') {
      // Stops at CR or LF, so both line endings work. For "UserName=alice\r\n" at offset 0 the
      // prefix is 9 long and the end is 14, which leaves 5 characters. A last line without a line
      // end is taken whole.
      const size_t end = text.find_first_of("\r\n", at);
      return text.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
    }
    ++at;
  }
  return std::string();
}

// Returns false on malformed text. The parser's error message is dropped, so callers assert on the
// result before they read `out`.
bool parseJson(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  return Json::parseFromStream(builder, in, &out, &errors);
}

// Gives the nine permission bits, without the file type. A file that cannot be examined gives 0,
// which fails a comparison with 0600 just as wrong permissions do.
unsigned fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Checks a login through its traces: the requests the server recorded, the user's Config.ini, the
// credential manager and the shared login record. The server runs before each test body starts,
// but the device library is left to the tests, because some of them need it missing or replaced by
// a double.
class LoginTest : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    startServer();
  }

  // Looked up through `hub` on every call and not cached, so the helpers follow along when a test
  // releases the hub and stores a new one.
  UserContext* context() { return hub->getDefaultUserContext(); }
  UserInfoMgr* user() { return context()->getUserInfoMgr(); }

  // The recorded requests whose path ends with `suffix`.
  std::vector<devserver::RecordedRequest> requestsTo(const std::string& method, const std::string& suffix) {
    // Holds copies, so the result stays usable after the server's list is cleared.
    std::vector<devserver::RecordedRequest> found;
    for (const auto& r : server->requests()) {
      // The length test must stay in front: for a path shorter than the suffix the unsigned
      // subtraction would wrap around.
      if (r.method == method && r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(r);
      }
    }
    return found;
  }

  // The id appears twice in the path. For user 7 the file is \7\7\Config.ini below the user data
  // root.
  std::string userConfigPath(int64_t cloudUserId) {
    const std::wstring id = std::to_wstring(cloudUserId);
    return native(userDataRoot() + L"\\" + id + L"\\" + id + L"\\Config.ini");
  }

  // A copy of the 560-byte login record; false when the block does not exist.
  bool readRecord(unsigned char* record) {
    // Opens an existing block and does not create one, so the check after sign-out can tell a
    // removed record from a zeroed one. On false the caller's buffer is left untouched; on success
    // it must have room for kShareMemRecordSize bytes.
    auto view = platform::SharedMemory::openExisting(Utility::kShareMemName, Utility::kShareMemViewSize);
    if (!view) return false;
    std::memcpy(record, view->data(), Utility::kShareMemRecordSize);
    return true;
  }

  // The downcast is unchecked, so the argument must really be a CredentialMgrImpl.
  VD_INSPECTOR static bool reloginBlocked(CredentialMgr* credentials) {
    return static_cast<CredentialMgrImpl*>(credentials)->reloginBlocked();
  }

  // Linux shows POSIX shared memory objects as files under /dev/shm, which lets fileMode examine
  // the record's permissions.
  std::string recordPath() { return "/dev/shm" + platform::sharedMemoryName(Utility::kShareMemName); }
};

// Follows one login through every place it leaves a trace, then signs out. The release has to come
// last, since it ends the hub that context() and user() go through.
TEST_F(LoginTest, PasswordLoginMakesTheOwnSpaceAndReleaseSignsOut) {
  installDeviceLibrary();
  const devserver::Account alice = addServerUser("alice", "Pa55-alice", [](devserver::Account& a) {
    a.name = "Alice Smith";
    a.uploadQos = 100;
    a.downloadQos = 200;
    a.networkType = 2;
  });
  ASSERT_EQ(0, user()->authen(L"alice", L"Pa55-alice", false));

  // The context is the user's own space.
  EXPECT_EQ(alice.cloudUserId, context()->getContextId());
  EXPECT_EQ(UserContext_OwnSpace, context()->getType());
  EXPECT_EQ(0, context()->getParentId());
  EXPECT_EQ(alice.cloudUserId, user()->getCloudUserId());
  EXPECT_EQ(alice.userId, user()->getUserId());
  EXPECT_EQ(alice.accountId, user()->getAccountId());
  EXPECT_EQ(L"alice", user()->getUserName());
  EXPECT_EQ(L"Alice Smith", user()->getName());
  EXPECT_EQ(2, user()->getNetworkType());
  EXPECT_FALSE(user()->getDeviceName().empty());
  EXPECT_NE(std::string::npos, user()->getCredentialInfo().find("\"token\""));

  // Its own Config.ini, owner-only, with the name, the enciphered password
  // and the login type.
  const std::string configPath = userConfigPath(alice.cloudUserId);
  const std::string config = vendrel::test::readFile(configPath);
  EXPECT_EQ("alice", iniValue(config, "UserName"));
  EXPECT_EQ("0", iniValue(config, "LoginType"));
  const std::string cipher = iniValue(config, "PassWord");
  EXPECT_EQ(std::string::npos, config.find("Pa55-alice"));
  // The stored text is checked by deciphering it, so the test does not depend on what the cipher
  // text looks like.
  EXPECT_EQ(L"Pa55-alice", Utility::decryptString(wide(cipher)));
  EXPECT_EQ(0600u, fileMode(configPath));
  EXPECT_EQ(L"alice", context()->getConfigureMgr()->getConfigureCopy().userName);

  // The credential manager holds the tokens the server issued.
  const TOKEN access = context()->getCredentialMgr()->getToken();
  const TOKEN refresh = context()->getCredentialMgr()->getRefreshToken();
  // The manager keeps the lifetime in minutes, while the shared record holds seconds: 3600 below
  // is the same hour as 60 here.
  EXPECT_EQ(60, access.lifetime);
  {
    devserver::Seeding s = seed();
    ASSERT_TRUE(s.hasToken(access.token));
    EXPECT_EQ(alice.cloudUserId, s.tokenRecord(access.token).cloudUserId);
    // Both tokens are known to the server, so their existence alone would not reveal a swap. The
    // refresh flag tells which is which.
    EXPECT_FALSE(s.tokenRecord(access.token).refresh);
    ASSERT_TRUE(s.hasToken(refresh.token));
    EXPECT_TRUE(s.tokenRecord(refresh.token).refresh);
  }

  // The shared login record, owner-only.
  unsigned char record[Utility::kShareMemRecordSize];
  ASSERT_TRUE(readRecord(record));
  EXPECT_EQ(0600u, fileMode(recordPath()));
  // The fields lie back to back: two of 4 bytes, four of 8, then text fields at 40, 168 (40 + 128)
  // and 296 (168 + 128). The byte at 552 follows the 256-byte name. Other processes can map this
  // block, so a moved offset is a change of format.
  EXPECT_EQ(3600, readLe(record + 0, 4));
  EXPECT_EQ(0, readLe(record + 4, 4));
  EXPECT_EQ(alice.userId, readLe(record + 8, 8));
  EXPECT_EQ(alice.cloudUserId, readLe(record + 16, 8));
  // The record carries the server's limits unscaled, as 100 and 200. The configuration holds them
  // multiplied by 1024, as SpeedLimitMerge shows.
  EXPECT_EQ(100, readLe(record + 24, 8));
  EXPECT_EQ(200, readLe(record + 32, 8));
  EXPECT_EQ(access.token, fieldText(record + 40, 128));
  EXPECT_EQ(refresh.token, fieldText(record + 168, 128));
  EXPECT_EQ("alice", fieldText(record + 296, 256));
  EXPECT_EQ(0, record[552]);

  // The server saw the device and the request date.
  const auto logins = requestsTo("POST", "/cloudapp/api/v1/login");
  // An assertion and not an expectation, because the reference below needs an element to bind to.
  ASSERT_EQ(1u, logins.size());
  const devserver::RecordedRequest& login = logins[0];
  EXPECT_FALSE(login.header("x-device-sn").empty());
  EXPECT_FALSE(login.header("x-device-os").empty());
  EXPECT_FALSE(login.header("x-device-name").empty());
  EXPECT_EQ("pc", login.header("x-device-type"));
  EXPECT_EQ("1.0.0.0", devserver::percentDecode(login.header("x-client-version")));
  EXPECT_TRUE(login.hasHeader("Date"));
  // The device name travels percent-encoded in the header, so it is decoded before it is compared
  // with the local one.
  EXPECT_EQ(devserver::percentDecode(login.header("x-device-name")), narrow(user()->getDeviceName()));

  // No password or token in any log.
  const std::string logs = allLogText();
  // This line has to be found first. It proves that log text was really collected; with an empty
  // log the three absence checks below would pass without meaning anything.
  EXPECT_NE(std::string::npos, logs.find("login success."));
  EXPECT_EQ(std::string::npos, logs.find("Pa55-alice"));
  EXPECT_EQ(std::string::npos, logs.find(access.token));
  EXPECT_EQ(std::string::npos, logs.find(refresh.token));

  // Releasing the hub signs out on the server and removes the record.
  server->clearRequests();
  // The old hub is gone after this call, so `hub` is replaced at once, before a helper goes
  // through it again.
  UserContextMgr::releaseInstance();
  hub = UserContextMgr::getInstance();
  EXPECT_EQ(1u, requestsTo("DELETE", "/uam/api/v1/token").size());
  EXPECT_FALSE(seed().hasToken(access.token));
  // The block itself is gone, not just cleared, and fetching a new hub has not brought it back.
  EXPECT_FALSE(readRecord(record));
}

// Reads the domain and login name from the JSON body the server received, because the result code
// alone would not show how the name was split.
TEST_F(LoginTest, AccountNameSplitting) {
  installDeviceLibrary();
  addServerUser("bob", "pw-bob", [](devserver::Account& a) { a.domain = "corp"; });

  // domain/user sends the domain and the user, and keeps the name as given.
  ASSERT_EQ(0, user()->authen(L"corp/bob", L"pw-bob", false));
  // The split affects the request only: the manager still reports the name in the form the user
  // typed it.
  EXPECT_EQ(L"corp/bob", user()->getUserName());
  auto logins = requestsTo("POST", "/cloudapp/api/v1/login");
  ASSERT_EQ(1u, logins.size());
  Json::Value body;
  ASSERT_TRUE(parseJson(logins[0].body, body));
  EXPECT_EQ("corp", body.get("domain", "").asString());
  EXPECT_EQ("bob", body.get("loginName", "").asString());

  // Two backslashes: no domain, the whole name.
  server->clearRequests();
  // This login fails, as no account has that name, but it still sends a request, and that
  // request's body is what the test is after.
  EXPECT_NE(0, user()->authen(L"corp\\x\\bob", L"pw-bob", false));
  logins = requestsTo("POST", "/cloudapp/api/v1/login");
  ASSERT_EQ(1u, logins.size());
  ASSERT_TRUE(parseJson(logins[0].body, body));
  EXPECT_EQ("", body.get("domain", "").asString());
  EXPECT_EQ("corp\\x\\bob", body.get("loginName", "").asString());
}

// Covers two kinds of refusal: empty arguments, which end with -1000 before anything is sent, and
// a wrong password, which reaches the server and must leave neither identity, token nor record
// content behind.
TEST_F(LoginTest, RefusalsLeaveTheContextAsItWas) {
  installDeviceLibrary();
  addServerUser("carol", "right");

  // Empty arguments: nothing is sent.
  EXPECT_EQ(-1000, user()->authen(L"", L"x", false));
  EXPECT_EQ(-1000, user()->authen(L"carol", L"", false));
  EXPECT_EQ(-1000, user()->loginEx(L""));
  EXPECT_TRUE(server->requests().empty());

  // A wrong password.
  EXPECT_NE(0, user()->authen(L"carol", L"wrong", false));
  EXPECT_EQ(0, context()->getContextId());
  EXPECT_EQ(UserContext_Default, context()->getType());
  EXPECT_TRUE(context()->getCredentialMgr()->getToken().token.empty());
  unsigned char record[Utility::kShareMemRecordSize];
  // The block exists after a refused login, but all its bytes are zero. A reader therefore has to
  // look at the content and not just at whether the block is there.
  ASSERT_TRUE(readRecord(record));
  EXPECT_EQ(std::string(Utility::kShareMemRecordSize, '\0'),
            std::string(reinterpret_cast<char*>(record), Utility::kShareMemRecordSize));
}

// Each refused login logs its reason in words beside its code: libcurl's own
// text for a transport failure (with the certificate check's reason), the
// HTTP status, the name of the server's refusal.
TEST_F(LoginTest, RefusedLoginsLogTheirReasonInWords) {
  installDeviceLibrary();
  addServerUser("carol", "right");
  const std::string origin = server->origin();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  // Reserves a port on which connections fail. The zero port in `any` lets the kernel choose a
  // free one, and getsockname reads the choice back. The socket stays open until the loop is done,
  // so no other program can be given the port meanwhile.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&any), &length), 0);
  const std::string closedPort = std::to_string(ntohs(any.sin_port));  // bound, never listening
  const std::string ca = server->caCertFile();
  struct Case {
    std::string url;
    std::string ca;
    const char* password;
    std::string reason;  // part of the logged reason
  };
  // Every row changes one thing from a working login: path, host name, port, CA file, scheme or
  // password. The plain-HTTP row fixes no wording beyond the prefix, so for that row the length
  // check in the loop does the work.
  const Case cases[] = {
      {origin + "/nowhere/api/v1", ca, "right", "login failed: HTTP status 404"},
      {"https://no-such-host.invalid/cloudapp/api/v1", ca, "right", "login failed: Could not resolve host"},
      {"https://127.0.0.1:" + closedPort + "/cloudapp/api/v1", ca, "right", "login failed: Failed to connect"},
      {origin + "/cloudapp/api/v1", "", "right", "login failed: SSL certificate problem"},
      {"http://127.0.0.1:" + port + "/cloudapp/api/v1", ca, "right", "login failed: "},
      {origin + "/cloudapp/api/v1", ca, "wrong", "login failed: RC_PASSWORD_WRONG, HTTP status"},
  };
  const std::string logPath = drives->root('C') + "/.config/Vendrel/Log/VendrelCommon.log";
  // Reads the file afresh and counts the failure lines written so far.
  auto failures = [&] {
    const std::string log = vendrel::test::readFile(logPath);
    size_t count = 0;
    for (size_t at = log.find("login failed: "); at != std::string::npos; at = log.find("login failed: ", at + 1)) {
      ++count;
    }
    return count;
  };
  // Taken before the first round, so that failure lines already in the log do not count.
  const size_t earlier = failures();
  size_t round = 0;
  for (const Case& c : cases) {
    ownSpace()->getConfigureMgr()->updateConfigure([&](Configure& config) {
      config.serverUrl = wide(c.url);
      config.caPath = wide(c.ca);
    });
    const int result = user()->authen(L"carol", wide(c.password), false);
    EXPECT_NE(result, 0) << c.url;
    // Raised before the wait, so round 1 waits for earlier + 1 lines and round 6 for earlier + 6.
    // The test is for equality: a login that logs a second failure line would upset the counts of
    // the rounds after it.
    ++round;
    // The log is written behind the call: wait for this login's line.
    EXPECT_TRUE(vendrel::test::waitUntil([&] { return failures() == earlier + round; })) << c.url;
    const std::string log = vendrel::test::readFile(logPath);
    // The newest line is the last one, so the search runs from the end.
    const size_t at = log.rfind("login failed: ");
    ASSERT_NE(at, std::string::npos) << c.url;
    // If the line end has not been written yet, find gives npos. The length is then huge, and
    // substr cuts it down to the rest of the log.
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // rfind with position 0 tries the very start only, which makes this a prefix test.
    EXPECT_EQ(line.rfind(c.reason, 0), 0u) << c.url << "\n" << line;
    EXPECT_EQ(line.find("RC_UNKNOWN"), std::string::npos) << line;
    // The prefix has 14 characters, so the line must be longer than 18. A bare number of up to
    // four digits would not pass as a reason.
    EXPECT_GT(line.size(), std::string("login failed: ").size() + 4) << line;
    // The returned code in brackets ties the line to this call.
    EXPECT_NE(line.find("[" + std::to_string(result) + "]"), std::string::npos) << "the code stands beside it: " << line;
  }
  ::close(closed);
}

// A login that answers -1017 is neither a refusal nor a success. The context becomes the own
// space, the tokens are held and the password is stored, but the saved reply stays empty and the
// shared record stays zeroed. Callers must not read every nonzero result as "nothing changed".
TEST_F(LoginTest, PasswordToChangeSetsUpTheOwnSpaceButWritesNoRecord) {
  installDeviceLibrary();
  const devserver::Account dave =
      addServerUser("dave", "old-pw", [](devserver::Account& a) { a.needChangePassword = true; });
  EXPECT_EQ(-1017, user()->authen(L"dave", L"old-pw", false));
  EXPECT_EQ(dave.cloudUserId, context()->getContextId());
  EXPECT_EQ(UserContext_OwnSpace, context()->getType());
  EXPECT_FALSE(context()->getCredentialMgr()->getToken().token.empty());
  EXPECT_FALSE(context()->getCredentialMgr()->getRefreshToken().token.empty());
  EXPECT_TRUE(user()->getCredentialInfo().empty());
  unsigned char record[Utility::kShareMemRecordSize];
  ASSERT_TRUE(readRecord(record));
  EXPECT_EQ(std::string(Utility::kShareMemRecordSize, '\0'),
            std::string(reinterpret_cast<char*>(record), Utility::kShareMemRecordSize));
  // The password was still stored.
  EXPECT_FALSE(iniValue(vendrel::test::readFile(userConfigPath(dave.cloudUserId)), "PassWord").empty());
}

// An unsigned declaration does not stop the login, which still returns 0. The text is there for
// the caller to ask for afterwards.
TEST_F(LoginTest, DeclarationToSignIsFetched) {
  installDeviceLibrary();
  addServerUser("erin", "pw", [](devserver::Account& a) { a.declarationSigned = false; });
  ASSERT_EQ(0, user()->authen(L"erin", L"pw", false));
  const DeclarationInfo declaration = user()->getDeclaration();
  EXPECT_TRUE(declaration.needDeclaration);
  EXPECT_EQ("Terms of use of the cloud storage service.", declaration.declaration);
}

// A reply with a 200-byte token and a lifetime under a minute.
TEST_F(LoginTest, LongTokenIsCutToItsFieldAndShortLifetimeGivesZeroMinutes) {
  installDeviceLibrary();
  // The account is real although its reply is scripted, so the ids in the reply belong to a user
  // the server knows.
  const devserver::Account frank = addServerUser("frank", "pw");
  Json::Value v(Json::objectValue);
  v["userId"] = static_cast<Json::Int64>(frank.userId);
  v["loginName"] = "frank";
  v["cloudUserId"] = static_cast<Json::Int64>(frank.cloudUserId);
  v["token"] = std::string(200, 'T');
  v["refreshToken"] = "refresh-frank";
  v["timeout"] = 59;
  devserver::ScriptedReply reply;
  reply.body = Json::writeString(Json::StreamWriterBuilder(), v);
  reply.headers.push_back({"Content-Type", "application/json"});
  // The script answers a single login in place of the server's own reply.
  server->script({"POST", "/cloudapp/api/v1/login"}, reply, 1);

  ASSERT_EQ(0, user()->authen(L"frank", L"pw", false));
  // Whole minutes are kept, so 59 / 60 gives 0. The record read below still holds the full 59
  // seconds.
  EXPECT_EQ(0, context()->getCredentialMgr()->getToken().lifetime);
  EXPECT_EQ(0, context()->getCredentialMgr()->getRefreshToken().lifetime);
  unsigned char record[Utility::kShareMemRecordSize];
  ASSERT_TRUE(readRecord(record));
  EXPECT_EQ(59, readLe(record, 4));
  // Of the 200 characters, 128 fit, and they leave no room for a closing zero. The bytes are
  // therefore compared by length, and the intact refresh token at 168 shows that the cut token did
  // not run into its neighbour.
  EXPECT_EQ(std::string(128, 'T'), std::string(reinterpret_cast<char*>(record + 40), 128));
  EXPECT_EQ("refresh-frank", fieldText(record + 168, 128));
}

// Effective limits from the user's block and the server's quality of service.
TEST_F(LoginTest, SpeedLimitMerge) {
  installDeviceLibrary();
  // A limit of 0 means no limit. Server values are multiplied by 1024 before the smaller one wins:
  // 1000 becomes 1024000, so 500000 stays and 2000000 is cut to 1024000. The flag is set as soon
  // as either server value is nonzero.
  struct Case {
    int64_t userUpload;
    int64_t uploadQos;
    int64_t downloadQos;
    int64_t effectiveUpload;
    bool serverFlag;
  } cases[] = {
      {500000, 1000, 0, 500000, true},    // the user's limit is smaller
      {0, 1000, 0, 1024000, true},        // no user limit: the server's
      {2000000, 1000, 0, 1024000, true},  // the server's is smaller
      {500000, 0, 0, 500000, false},      // no server limit: the user's, flag clear
      {500000, 0, 10, 500000, true},      // a download limit sets the server flag
  };
  int index = 0;
  for (const Case& c : cases) {
    // The trace takes the index before the next line raises it, so a failure names the right row.
    SCOPED_TRACE(index);
    const std::string name = "speed" + std::to_string(index++);
    const devserver::Account account = addServerUser(name, "pw", [&](devserver::Account& a) {
      a.uploadQos = c.uploadQos;
      a.downloadQos = c.downloadQos;
    });
    // The file has to be in place before the login, which picks the user's limit up from it. The
    // folder is made by hand because this account has not logged in yet.
    const std::string configPath = userConfigPath(account.cloudUserId);
    std::filesystem::create_directories(std::filesystem::path(configPath).parent_path());
    vendrel::test::writeFile(configPath, "[NETWORK]\nUseSpeedLimit=0\nMaxUploadSpeed=" + std::to_string(c.userUpload) +
                                             "\nMaxDownloadSpeed=0\n");
    ASSERT_EQ(0, user()->authen(wide(name), L"pw", false));
    const Configure configure = context()->getConfigureMgr()->getConfigureCopy();
    // Three blocks are compared: speedLimit is what the user's file says, limitBlock2 the server's
    // scaled values, and limitBlock3 the merge. The user's download limit is 0 in every row, so
    // the merged download is the server's, 10 * 1024 = 10240 in the last row.
    EXPECT_EQ(c.userUpload, configure.speedLimit.maxUploadSpeed);
    EXPECT_EQ(c.uploadQos * 1024, configure.limitBlock2.maxUploadSpeed);
    EXPECT_EQ(c.serverFlag, configure.limitBlock2.enabled);
    EXPECT_EQ(c.effectiveUpload, configure.limitBlock3.maxUploadSpeed);
    EXPECT_EQ(c.serverFlag, configure.limitBlock3.enabled);
    EXPECT_EQ(c.downloadQos * 1024, configure.limitBlock3.maxDownloadSpeed);
  }
}

// The saved reply text is enough to restore the identity and the same token, with no login
// request. It must be fetched before the hub is released.
TEST_F(LoginTest, SavedReplyLogsInAgainWithoutARequest) {
  installDeviceLibrary();
  const devserver::Account gina = addServerUser("gina", "pw");
  ASSERT_EQ(0, user()->authen(L"gina", L"pw", false));
  const std::string saved = user()->getCredentialInfo();
  const std::string token = context()->getCredentialMgr()->getToken().token;

  // A new hub, as after a restart of the service (the old one signs out,
  // so the server is told not to end the saved tokens).
  server->script({"DELETE", "/uam/api/v1/token"}, devserver::ScriptedReply(), 1);
  UserContextMgr::releaseInstance();
  hub = UserContextMgr::getInstance();
  // The new hub has to be pointed at the fake server again before it is used.
  pointAtServer();
  server->clearRequests();
  ASSERT_EQ(0, user()->loginEx(wide(saved)));
  EXPECT_EQ(gina.cloudUserId, context()->getContextId());
  EXPECT_EQ(token, context()->getCredentialMgr()->getToken().token);
  EXPECT_TRUE(requestsTo("POST", "/cloudapp/api/v1/login").empty());
  // A saved text without a token is refused by the reply processing.
  EXPECT_EQ(-1000, user()->loginEx(L"{\"userId\":1}"));
}

// Without the device library all four ways to log in end with the same code, -9103, and the empty
// request list shows that the check comes before any network use.
TEST_F(LoginTest, MissingDeviceLibraryStopsEveryLoginBeforeARequest) {
  addServerUser("hank", "pw");
  EXPECT_EQ(-9103, user()->authen(L"hank", L"pw", false));
  EXPECT_EQ(-9103, user()->domainAuthenEx(L"hank"));
  EXPECT_EQ(-9103, user()->domainAuthen());
  std::string url;
  EXPECT_EQ(-9103, user()->getQrLoginUrl("u", url));
  EXPECT_TRUE(server->requests().empty());
}

// The mode variable is set before the library double is installed. The serial number is already
// stored when the empty host name stops the login, so it can be read although the login failed.
TEST_F(LoginTest, EmptyHostNameFailsTheLoginAndKeepsTheNewSerial) {
  vendrel::test::ScopedEnv mode("DEZU_DOUBLE_MODE", "empty-name");
  installDeviceLibrary(true);
  addServerUser("ivan", "pw");
  EXPECT_EQ(-1000, user()->authen(L"ivan", L"pw", false));
  EXPECT_TRUE(server->requests().empty());
  std::string sn, type, os, host, version, a, b, c, d, e, f, g;
  user()->getTerminalInfo(sn, type, os, host, version, a, b, c, d, e, f, g);
  EXPECT_EQ("DOUBLE-DEVICE-0001", sn);
  EXPECT_EQ("", host);
  EXPECT_EQ("pc", type);
}

// The exact code is left open. It must differ from 0 and from -9103, the code for a library that
// is missing altogether.
TEST_F(LoginTest, DeviceLibraryFailureReturnsAFailureCode) {
  vendrel::test::ScopedEnv mode("DEZU_DOUBLE_MODE", "fail-os");
  installDeviceLibrary(true);
  addServerUser("jack", "pw");
  const int result = user()->authen(L"jack", L"pw", false);
  EXPECT_NE(0, result);
  EXPECT_NE(-9103, result);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(LoginTest, ShippedDeviceLibraryDescribesThisMachine) {
  installDeviceLibrary();
  addServerUser("kate", "pw");
  ASSERT_EQ(0, user()->authen(L"kate", L"pw", false));
  std::string sn, type, os, host, version, a, b, c, d, e, f, g;
  user()->getTerminalInfo(sn, type, os, host, version, a, b, c, d, e, f, g);
  EXPECT_EQ(32u, sn.size());
  EXPECT_EQ(std::string::npos, sn.find_first_not_of("0123456789ABCDEF"));
  // gethostname need not end a cut-off name with a zero. The zeroed buffer and the size less one
  // guarantee the end.
  char hostName[256] = {0};
  gethostname(hostName, sizeof hostName - 1);
  EXPECT_EQ(hostName, host);
  EXPECT_FALSE(os.empty());
  EXPECT_EQ("kate", e);
}

// A refused refresh logs in again with the stored password; once the server
// refuses that password, no further automatic login is tried.
TEST_F(LoginTest, RefusedRefreshLogsInAgainUntilThePasswordIsRefused) {
  // The manual clock is taken before the login, so that the token's age is counted on it from the
  // start.
  platform::ManualClock& time = manualClock();
  installDeviceLibrary();
  addServerUser("lena", "pw-1");
  ASSERT_EQ(0, user()->authen(L"lena", L"pw-1", false));
  CredentialMgr* credentials = context()->getCredentialMgr();
  const std::string firstToken = credentials->getToken().token;

  server->script({"PUT", "/uam/api/v1/token"}, devserver::ScriptedReply::error(401, "Unauthorized"), 1);
  // Brings a one-hour token to 56 minutes of age, where the update asks for a refresh. The
  // scripted 401 refuses it, and the manager falls back to the stored password.
  time.advance(56 * 60 * 1000);
  EXPECT_EQ(0, credentials->updateCredentialInfo());
  // Two logins in all: the first one and the automatic one. The token must differ, or the old one
  // would still be in use.
  EXPECT_EQ(2u, requestsTo("POST", "/cloudapp/api/v1/login").size());
  EXPECT_NE(firstToken, credentials->getToken().token);

  // The password changes on the server: the next relogin is refused and the
  // one after is not tried.
  ASSERT_TRUE(seed().changeUser(seed().userIdByName("lena"), [](devserver::Account& a) { a.password = "pw-2"; }));
  // Two refusals are prepared, so that a refresh sent by the last update would be refused as well
  // and could not hide a further login.
  server->script({"PUT", "/uam/api/v1/token"}, devserver::ScriptedReply::error(401, "Unauthorized"), 2);
  time.advance(56 * 60 * 1000);
  EXPECT_NE(0, credentials->updateCredentialInfo());
  // The third login was sent and refused, which sets the block checked next. After another minute
  // the count must still be 3; the result of that last update does not matter here.
  EXPECT_EQ(3u, requestsTo("POST", "/cloudapp/api/v1/login").size());
  EXPECT_TRUE(reloginBlocked(credentials));
  time.advance(60 * 1000);
  credentials->updateCredentialInfo();
  EXPECT_EQ(3u, requestsTo("POST", "/cloudapp/api/v1/login").size());
}

}  // namespace
}  // namespace contexttest
