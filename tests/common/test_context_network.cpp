// The network manager: lending and giving back clients, limit spreading,
// weighted speeds, the network status and notification 263.
#include <gtest/gtest.h>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/internal/NetworkMgrImpl.h"
#include "common/context/UserContext.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"
#include "platform/ManualClock.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;

namespace {

// Checks how the network manager of own space 5 keeps track of the clients it lends. A configured
// limit is divided among the live clients of one direction, and the tests look at the shares only
// after a lend or a return. A returned transfer client can stay in the table until a speed reading
// or its age removes it, while a client of kind Other leaves at once. On return the manager also
// takes over the client's last error, which the next status reading reports and clears.
class NetworkTest : public ContextFixture {
 protected:
  NetworkMgr* network() { return ownSpace(5)->getNetworkMgr(); }
  // getRestClient takes the kind by non-const reference, so a constant cannot be passed directly;
  // the by-value parameter supplies the variable.
  RestClient* lend(int kind) { return network()->getRestClient(kind); }
  VD_INSPECTOR size_t clientCount() { return static_cast<NetworkMgrImpl*>(network())->clientCount(); }
  VD_INSPECTOR int64_t spreadLimitOf(RestClient* client) {
    return static_cast<NetworkMgrImpl*>(network())->spreadLimitOf(client);
  }
  void setEffectiveLimits(bool enabled, int64_t upload, int64_t download) {
    ownSpace(5)->getConfigureMgr()->updateConfigure([&](Configure& c) {
      c.limitBlock3.enabled = enabled;
      c.limitBlock3.maxUploadSpeed = upload;
      c.limitBlock3.maxDownloadSpeed = download;
    });
  }
  void useToken(const std::string& token) {
    TOKEN t;
    t.token = token;
    t.lifetime = 60;
    ownSpace(5)->getCredentialMgr()->setToken(t);
  }
};

}  // namespace

TEST_F(NetworkTest, LimitsAreSpreadOverTheLiveClientsOfTheirDirection) {
  setEffectiveLimits(true, 3000, 0);
  RestClient* a = lend(RestClient_Upload);
  RestClient* b = lend(RestClient_Upload);
  RestClient* c = lend(RestClient_Upload);
  for (RestClient* client : {a, b, c}) EXPECT_EQ(1000, spreadLimitOf(client));

  // The returned client may wait in the table for a last reading, but it no longer takes a share:
  // 3000 / 2 = 1500.
  network()->releaseRestClient(a);
  EXPECT_EQ(1500, spreadLimitOf(b));
  EXPECT_EQ(1500, spreadLimitOf(c));
  RestClient* down = lend(RestClient_Download);
  EXPECT_EQ(1500, spreadLimitOf(b));
  EXPECT_EQ(0, spreadLimitOf(down));  // no download limit configured

  // With the flag cleared nothing changes any more.
  setEffectiveLimits(false, 9000, 9000);
  // The new client starts at 0, while b keeps its share from the last spread made with the flag
  // set.
  RestClient* d = lend(RestClient_Upload);
  EXPECT_EQ(1500, spreadLimitOf(b));
  EXPECT_EQ(0, spreadLimitOf(d));

  // A limit smaller than the number of clients never becomes 0 ("no limit").
  setEffectiveLimits(true, 2, 0);
  // Four upload clients are live now, and 2 / 4 is 0 in whole numbers, so each share is raised to
  // 1.
  RestClient* e = lend(RestClient_Upload);
  for (RestClient* client : {b, c, d, e}) EXPECT_EQ(1, spreadLimitOf(client));
}

TEST_F(NetworkTest, GivenBackTransferClientsLeaveWithoutASpeedReading) {
  platform::ManualClock& clock = manualClock();
  RestClient* up = lend(RestClient_Upload);
  network()->releaseRestClient(up);
  EXPECT_EQ(1u, clientCount());  // waits for its last reading
  clock.advance(NetworkMgrImpl::kFinishedKeepMs - 1);
  // Lending and returning another client gives the manager a chance to drop aged entries; the
  // upload client is still 1 ms too young.
  network()->releaseRestClient(lend(RestClient_Other));
  EXPECT_EQ(1u, clientCount());
  clock.advance(1);
  // A long backup lends part after part with no reader: the table stays small.
  for (int i = 0; i < 50; ++i) {
    network()->releaseRestClient(lend(RestClient_Upload));
    // After the full keep time this round's entry is due, so the next round can drop it and at
    // most the newest remains.
    clock.advance(NetworkMgrImpl::kFinishedKeepMs);
  }
  EXPECT_LE(clientCount(), 1u);
  // Giving back a client the table does not hold does nothing.
  RestClient stranger{TOKEN()};
  // This client lives on the stack, so the manager must neither keep nor delete it.
  network()->releaseRestClient(&stranger);
  EXPECT_LE(clientCount(), 1u);
}

TEST_F(NetworkTest, SpeedCountsAGivenBackClientInExactlyOneMoreReading) {
  startServer();
  platform::ManualClock& clock = manualClock();
  EXPECT_EQ(0, network()->getDownloadSpeed());
  EXPECT_EQ(0, network()->getUploadSpeed());
  RestClient* client = lend(RestClient_Download);
  LoginRespInfo reply;
  EXPECT_NE(0, client->refreshToken(reply));  // a refused request still brings a reply body
  // Without a measured speed here, the checks after the return would prove nothing.
  ASSERT_GT(client->getDownloadSpeed(), 0);
  network()->releaseRestClient(client);
  clock.advance(1000);
  // This reading counts the returned client and then drops it from the table, so the pointer must
  // not be used afterwards.
  EXPECT_GT(network()->getDownloadSpeed(), 0);
  EXPECT_EQ(0u, clientCount());
  EXPECT_EQ(0, network()->getDownloadSpeed());
}

TEST_F(NetworkTest, StatusReportsTheLastErrorOnce) {
  ownSpace(5)->getConfigureMgr()->updateConfigure([](Configure& c) {
    c.serverUrl = L"https://127.0.0.1:1/api/v1";
    c.requestConnectTimeOut = 5;
  });
  EXPECT_EQ(0, network()->getNetworkStatus());
  {
    int kind = RestClient_Other;
    RestClient* client = network()->getRestClient(kind);
    // The guard returns the client when this block ends, so the status is read after the block,
    // once the error has reached the manager.
    ConnectionGuarder guard(ownSpace(5), client);
    VipRespInfo info;
    EXPECT_EQ(-2007, client->getVipInfo(info));
  }
  EXPECT_EQ(0u, clientCount());
  EXPECT_EQ(2, network()->getNetworkStatus());
  EXPECT_EQ(0, network()->getNetworkStatus());
}

TEST_F(NetworkTest, AClientEndingWithNeedSignDeclarationPostsOne263) {
  startServer();
  auto* notes = new RecordingNotifyMgr();
  // The context owns the manager from here on; the test only borrows the pointer for its checks.
  UserContextTestAccess::setNotifyMgr(*ownSpace(5), notes);
  useToken(newUserTokens("unsigned", false).token);
  int kind = RestClient_Other;
  RestClient* client = network()->getRestClient(kind);
  VipRespInfo info;
  EXPECT_EQ(-1020, client->getVipInfo(info));
  network()->releaseRestClient(client);
  EXPECT_EQ(1u, notes->textsOf(263).size());
  EXPECT_EQ(2, network()->getNetworkStatus());
  // The pointer may dangle by now, so the manager has to look it up by address without touching
  // the object.
  network()->releaseRestClient(client);  // gone already: ignored
  EXPECT_EQ(1u, notes->textsOf(263).size());
}

TEST_F(NetworkTest, LentClientsCarryTheCurrentToken) {
  startServer();
  // The token is stored before the lend; the 0 from getVipInfo then shows that the client received
  // it.
  useToken(newUserTokens("carol").token);
  int kind = RestClient_Other;
  RestClient* client = network()->getRestClient(kind);
  VipRespInfo info;
  EXPECT_EQ(0, client->getVipInfo(info));
  network()->releaseRestClient(client);
  EXPECT_EQ(0, network()->getNetworkStatus());
}
