// Shared set-up of the REST layer's tests: a private temporary tree with its
// own home drive, program folder (Config.ini, log4cpp.conf) and the fake cloud
// server on an ephemeral loopback port.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>

#include "net/records/DataBuffer.h"
#include "net/rest/Configure.h"
#include "net/rest/RestClient.h"
#include "platform/Path.h"
#include "platform/Text.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

namespace resttest {

// Parses a recorded request body, its terminating zeros dropped; a text that
// does not parse fails the calling test.
inline Json::Value parseBody(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// The settings that the program-wide Config.ini carries for the REST layer.
inline const char* appCredential() { return "Qm7TfXa2Lw9Rk3VdPj0sHe=="; }
inline const char* healthToken() { return "6b1e9f04c7a2d358e0f4b9c61a7d2e83"; }

inline std::wstring wide(const std::string& text) { return platform::utf8ToWide(text.data(), text.size()); }

inline std::string readFile(const std::string& path) { return vendrel::test::readFile(path); }

inline void writeFile(const std::string& path, const std::string& text) { vendrel::test::writeFile(path, text); }

// Counts the occurrences of `needle` in `text`.
inline size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// A private tree for one test: its own drive table (home drive C:), program
// folder holding the shipped Config.ini and log4cpp.conf, and a folder for
// certificates; everything is restored and removed afterwards.
class TestTree {
 public:
  TestTree() {
    std::filesystem::copy_file(shipped("Config.ini"), program() + "/Config.ini");
    std::filesystem::copy_file(shipped("log4cpp.conf"), program() + "/log4cpp.conf");
  }
  TestTree(const TestTree&) = delete;
  TestTree& operator=(const TestTree&) = delete;

  static std::string shipped(const std::string& name) {
    return std::string(VENDREL_SOURCE_DIR) + "/foundation/dist/" + name;
  }

  std::string root() const { return drives_.base().path(); }
  std::string home() const { return drives_.root('C'); }
  std::string program() const { return drives_.programDir(); }
  std::string certs() const { return root() + "/certs"; }
  // The file log of VDNet once the layer is started (roaming application data
  // is "C:\.config").
  std::string logFile() const { return home() + "/.config/Vendrel/Log/VendrelSDK.log"; }

 private:
  vendrel::test::TestDrives drives_;
};

// Starts a fake cloud server over HTTPS on an ephemeral port, with its
// certificates in `certDir`, keeping the bodies of every request for the
// tests to read, and points `configure` at its cloudapp service with its CA
// and a 10-second connect timeout. Returns the running server.
inline std::unique_ptr<devserver::DevServer> startServer(const std::string& certDir, Configure& configure) {
  devserver::Options options;
  options.certDir = certDir;
  std::unique_ptr<devserver::DevServer> server(new devserver::DevServer(options));
  server->keepBodies();
  server->start();
  configure.serverUrl = wide(server->baseUrl(devserver::Service::Cloudapp));
  configure.caPath = wide(server->caCertFile());
  configure.useSSL = true;
  configure.requestConnectTimeOut = 10;
  return server;
}

// A started fake cloud server in the tree, and a configuration pointing at it.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.reset(new TestTree());
    server = startServer(tree->certs(), configure);
  }
  void TearDown() override {
    server.reset();
    tree.reset();
  }

  // Full URL of a path on the cloudapp service.
  std::string cloudapp(const std::string& path) const { return server->baseUrl(devserver::Service::Cloudapp) + path; }
  // Raw path of a path on the cloudapp service, as the server records it.
  std::string cloudappPath(const std::string& path) const { return "/cloudapp/api/v1" + path; }

  std::unique_ptr<TestTree> tree;
  std::unique_ptr<devserver::DevServer> server;
  Configure configure;
};

}  // namespace resttest

// Reaches the parts of RestClient that only its own operations use.
class RestClientTestPeer {
 public:
  static HttpRequest& http(RestClient& client) { return client.httpRequest; }
  static int dispatch(const RestClient& client, int& code, int status, const Malloc_Buffer& reply) {
    return client.errorCodeDispatch(code, status, reply);
  }
  static int precondition(const RestClient& client, const std::string& body) {
    return client.getHttpPerconditionErrorCode(body);
  }
};
