// The fake cloud server of a benchmark program, with its user "bench", and
// the own-space context of that user pointed at it with the shipped transfer
// settings.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bench/BenchWorld.h"
#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/UserContext.h"
#include "net/records/RequestRecords.h"
#include "platform/Text.h"
#include "tests/support/TransferDefaults.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

namespace benchworld {

inline devserver::Options serverOptions(const World& world) {
  devserver::Options options;
  options.certDir = world.root + "/certs";
  options.dataDir = world.root + "/data";
  options.record = false;
  return options;
}

struct Cloud {
  // Starts the server in the world's folders and adds the user with a token
  // of `tokenLifetime` seconds.
  Cloud(const World& world, int tokenLifetime) : server(serverOptions(world)) {
    server.start();
    devserver::Seeding seed(server);
    owner = seed.addUser("bench", "bench-password").cloudUserId;
    token.token = seed.issueTokens(owner).token;
    token.lifetime = tokenLifetime;
  }
  std::string caFile() const { return server.caCertFile(); }

  devserver::DevServer server;
  int64_t owner = 0;
  TOKEN token;
};

// Creates the user's own-space context (the hub's default) with the server's
// address and CA, the shipped transfer settings and the token; `more` adjusts
// further keys in the same update.
inline UserContext* ownContext(Cloud& cloud, const std::function<void(Configure&)>& more = {}) {
  UserContext* context = UserContextMgr::getInstance()->createUserContext(-1000);
  context->setContextId(cloud.owner);
  context->setParentId(0);
  context->setType(UserContext_OwnSpace);
  context->setName(L"bench");
  const std::string url = cloud.server.baseUrl(devserver::Service::Cloudapp);
  const std::string ca = cloud.caFile();
  const std::wstring serverUrl = platform::utf8ToWide(url.data(), url.size());
  const std::wstring caPath = platform::utf8ToWide(ca.data(), ca.size());
  context->getConfigureMgr()->updateConfigure([&](Configure& c) {
    c.serverUrl = serverUrl;
    c.caPath = caPath;
    c.useSSL = true;
    testsupport::useShippedTransferSettings(c);
    if (more) more(c);
  });
  context->getCredentialMgr()->setToken(cloud.token);
  return context;
}

}  // namespace benchworld
