// A user's session end to end against the fake cloud server: log in by
// password, read settings of the user service, meet a refused call, refresh
// the token and log out.
#include <gtest/gtest.h>

#include "tests/net/test_login_support.h"

namespace {

class LoginFlowTest : public logintest::AccountFixture {};

TEST_F(LoginFlowTest, LoginSettingsRefusalRefreshLogout) {
  devserver::Account user = addUser("pat", "pw");
  seed().setSystemConfig("backupForbiddenRule", "*.iso");

  // Log in by password.
  LoginRespInfo login;
  ASSERT_EQ(0, client()->login("", "pat", "pw", login, false, "SN-7", "Debian 12", "desk", "2.0.0.1", "pc"));
  ASSERT_FALSE(login.token.empty());
  ASSERT_EQ(user.cloudUserId, login.cloudUserId);

  // Read a setting of "uam" several times, with two clients: its base address
  // is fetched once for the whole process.
  for (int i = 0; i < 3; ++i) {
    auto rc = client(login.token);
    ServerSysConfig config;
    ASSERT_EQ(0, rc->getServerSysConfig(config, OPTION_BACKUP_FORBIDDEN_RULE));
    EXPECT_EQ("*.iso", config.backupForbiddenRule);
  }
  size_t uamLookups = 0;
  for (const auto& r : requestsTo("/cloudapp/api/v1/serverurl")) uamLookups += r.query == "type=uam" ? 1 : 0;
  EXPECT_EQ(1u, uamLookups);

  // The server publishes a new usage declaration: calls are refused with a
  // refined 401 until it is signed.
  seed().changeUser(user.cloudUserId, [](devserver::Account& a) { a.declarationSigned = false; });
  auto rc = client(login.token);
  ServerSysConfig config;
  EXPECT_EQ(-1020, rc->getServerSysConfig(config, OPTION_ALL));
  EXPECT_EQ(-1020, rc->getErrorCode());

  // Refresh with the refresh token.
  TOKEN refresh;
  refresh.token = login.refreshToken;
  RestClient refresher(refresh, configure);
  LoginRespInfo renewed;
  ASSERT_EQ(0, refresher.refreshToken(renewed));
  ASSERT_FALSE(renewed.token.empty());
  EXPECT_NE(login.token, renewed.token);
  EXPECT_TRUE(renewed.declarationInfo.needDeclaration);
  EXPECT_EQ(-1401, rc->getServerSysConfig(config, OPTION_ALL));  // the old token has ended

  // Log out with the new token; nothing is reachable with it afterwards.
  TOKEN access;
  access.token = renewed.token;
  rc->setToken(access);
  EXPECT_EQ(0, rc->logout());
  EXPECT_EQ(-1401, rc->getServerSysConfig(config, OPTION_ALL));
  refresh.token = renewed.refreshToken;
  refresher.setToken(refresh);
  LoginRespInfo after;
  EXPECT_EQ(-1401, refresher.refreshToken(after));
}

}  // namespace
