// Fixture of the login, account and server-setting tests: a private drive
// table and program folder (with the shipped Config.ini), the REST layer
// started, and the fake cloud server over HTTPS on an ephemeral port with
// accounts to log in to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/records/JsonParser.h"
#include "net/rest/Configure.h"
#include "net/rest/RestClient.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"
#include "test_rest_support.h"

namespace logintest {

inline std::wstring wide(const std::string& text) { return platform::utf8ToWide(text.data(), text.size()); }

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    drives.reset(new vendrel::test::TestDrives("C"));
    for (const char* name : {"Config.ini", "log4cpp.conf"}) {
      std::filesystem::copy_file(std::string(VENDREL_SOURCE_DIR) + "/foundation/dist/" + name,
                                 drives->programDir() + "/" + name);
    }
    ASSERT_EQ(0, RestClient::initialize());
    server = resttest::startServer(drives->base().file("certs"), configure);
    // The server knows the application credential and health-check token
    // that the client's settings hold.
    const std::string credential = RestClient::applicationCredential();
    const std::string healthToken = RestClient::healthCheckToken();
    seed().setAppCredential(credential);
    seed().setHealthCheckToken(healthToken);
  }

  void TearDown() override {
    server.reset();
    RestClient::deinitialize();
    drives.reset();
  }

  // Adds a user and returns a copy of it; `change` may adjust it first.
  devserver::Account addUser(const std::string& loginName, const std::string& password,
                             const std::function<void(devserver::Account&)>& change = nullptr) {
    return seed().addUser(loginName, password, change);
  }

  // Issues tokens for a user directly on the server.
  devserver::TokenPair tokensOf(int64_t cloudUserId) { return seed().issueTokens(cloudUserId); }

  // The server's seeding and inspection interface.
  devserver::Seeding seed() { return devserver::Seeding(*server); }

  // Returns a client with the given token text and the fixture's configuration.
  std::unique_ptr<RestClient> client(const std::string& token = std::string()) {
    TOKEN credential;
    credential.token = token;
    return std::unique_ptr<RestClient>(new RestClient(credential, configure));
  }

  // Returns the requests whose raw path is `path`, in arrival order.
  std::vector<devserver::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<devserver::RecordedRequest> found;
    for (const auto& r : server->requests())
      if (r.path == path) found.push_back(r);
    return found;
  }

  // Returns the last request whose raw path is `path` (fails the test when none).
  devserver::RecordedRequest lastRequestTo(const std::string& path) const {
    auto found = requestsTo(path);
    EXPECT_FALSE(found.empty()) << "no request to " << path;
    return found.empty() ? devserver::RecordedRequest() : found.back();
  }

  // The request's body text without the terminating zero that travels with it.
  static std::string bodyText(const devserver::RecordedRequest& r) {
    std::string text = r.body;
    if (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  std::unique_ptr<vendrel::test::TestDrives> drives;
  std::unique_ptr<devserver::DevServer> server;
  Configure configure;
};

}  // namespace logintest
