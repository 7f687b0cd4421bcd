// Shared set-up of the login tests: a private drive table and program folder
// with the shipped files and the device library, the fake cloud server with
// the program-wide Config.ini pointed at it, private RPC ports, and helpers
// that read what the server saw and what the program left in its folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "idl/VDThriftService.h"
#include "tests/rpc/RpcTestSupport.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

namespace rpctest {

class LoginServerFixture : public ::testing::Test {
 protected:
  LoginServerFixture();
  ~LoginServerFixture() override;

  // Starts the program with `args` (standard error to `errorsFile` when
  // given) and waits until its UI service listens on uiPort; see
  // startOnUiPort. False when it never serves.
  bool startServing(ProgramProcess& program, const std::vector<std::string>& args = {"start"},
                    const std::string& errorsFile = std::string());
  // Logs `name` in through the UI service of the started `program` and
  // waits until its proxy listens on proxyPort; returns the UI client (null
  // when the login fails or the proxy never serves). When another program
  // took proxyPort after it was chosen, the proxy logs that it cannot listen
  // there: the program is stopped, its saved login and the server's record
  // of requests are cleared, and it is started again with another proxy
  // port before the login is repeated.
  std::unique_ptr<Connected<VDThriftServiceClient>> loginWithProxy(ProgramProcess& program, const std::string& name,
                                                                   const std::string& password);
  // Adds a user with a password to the fake server.
  devserver::Account addUser(const std::string& name, const std::string& password);
  // The login-response text of a password login of `name`, taken by a
  // user-context manager of this process and released again (the server
  // keeps the tokens); `token` receives its access token.
  std::string loginResponseText(const std::string& name, const std::string& password, std::string& token);
  // The password logins the server has received.
  size_t loginRequests() const;
  // Native path of a file in the program folder.
  std::string programFile(const std::string& name) const;
  // Native path of the account file's key.
  std::string accountKeyFile() const;
  // True when the native file exists with mode 0600.
  static bool ownerOnly(const std::string& native);

  vendrel::test::TestDrives drives;
  std::unique_ptr<devserver::DevServer> server;

 private:
  // Held for the whole test, so that no other program takes them between
  // their choice and the program's bind.
  HeldPort uiHold_;
  HeldPort proxyHold_;

 protected:
  int uiPort;
  int proxyPort;

 private:
  vendrel::test::ScopedEnv uiPortEnv_;
  vendrel::test::ScopedEnv proxyPortEnv_;
  vendrel::test::ScopedEnv eventPrefixEnv_;
};

}  // namespace rpctest
