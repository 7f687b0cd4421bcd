// Shared set-up of the login tests: a private drive table and program folder
// with the shipped files and the device library, the fake cloud server with
// the program-wide Config.ini pointed at it, private RPC ports, and helpers
// that read what the server saw and what the program left in its folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/rpc/RpcTestSupport.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

namespace rpctest {

class LoginServerFixture : public ::testing::Test {
 protected:
  LoginServerFixture();
  ~LoginServerFixture() override;

  // Starts the program with `args` and waits until its UI service listens on
  // uiPort (its own socket, not another process's). When something else took the port between its choice and the
  // program's bind (the log says "Could not bind"), the program is stopped
  // and started again on another port. False when it never serves.
  bool startServing(ProgramProcess& program, const std::vector<std::string>& args = {"start"});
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
  int uiPort;
  int proxyPort;

 private:
  vendrel::test::ScopedEnv uiPortEnv_;
  vendrel::test::ScopedEnv proxyPortEnv_;
  vendrel::test::ScopedEnv eventPrefixEnv_;
};

}  // namespace rpctest
