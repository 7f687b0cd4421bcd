// Shared set-up of the share, teamspace and trash manager tests: the fake
// cloud server with three users (alice, whose own space the context is, bob
// and carol), a folder and a file of alice's shared with bob, a link of the
// file, a group of alice's with bob, a teamspace with alice and bob, and the
// own-space context of alice with a recording notification manager.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/context/CredentialMgr.h"
#include "common/context/UserContext.h"
#include "tests/common/CommonTestSupport.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/MiscState.h"
#include "tools/devserver/Sharing.h"

namespace resourcestest {

struct World {
  int64_t alice = 0;
  int64_t bob = 0;
  int64_t carol = 0;
  int64_t folder = 0;     // alice's "Reports" below her root
  int64_t file = 0;       // "plan.txt" in the folder, shared with bob, with a link
  int64_t group = 0;      // alice's group with bob
  int64_t teamspace = 0;  // alice (admin) and bob (member)
  int64_t bobMembership = 0;
  std::string linkCode = "lnk1";
};

class ResourcesFixture : public contexttest::ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    startServer();
    devserver::Seeding s = seed();
    world.alice = s.addUser("alice", "pw", [](devserver::Account& a) {
                     a.name = "Alice";
                     a.email = "alice@example.com";
                   }).cloudUserId;
    world.bob = s.addUser("bob", "pw", [](devserver::Account& a) { a.email = "bob@example.com"; }).cloudUserId;
    world.carol = s.addUser("carol", "pw", [](devserver::Account& a) { a.email = "carol@example.com"; }).cloudUserId;
    world.folder = s.addFolder(world.alice, 0, "Reports");
    world.file = s.addFile(world.alice, world.folder, "plan.txt", "the plan");
    s.addShare(world.alice, world.file, world.bob);
    world.group = s.addGroup("Designers", world.alice, {world.bob});
    world.teamspace = s.addTeamspace("Apollo", world.alice);
    world.bobMembership = s.addMembership(world.teamspace, world.bob, "member");
    devserver::StoredLink link;
    link.code = world.linkCode;
    link.ownerId = world.alice;
    link.nodeId = world.file;
    link.createdBy = world.alice;
    s.addLink(link);
    context = ownSpace(world.alice);
    if (recordsNotifications()) {
      notify = new contexttest::RecordingNotifyMgr();
      UserContextTestAccess::setNotifyMgr(*context, notify);
    }
    userInfo = new contexttest::FakeUserInfoMgr();
    userInfo->cloudUserId = world.alice;
    userInfo->name = L"Alice \u00c4rger";
    UserContextTestAccess::setUserInfoMgr(*context, userInfo);
    useTokenOf(world.alice);
    server->clearRequests();
  }

  // False: the context keeps its real notification manager (`notify` stays
  // null).
  virtual bool recordsNotifications() const { return true; }

  // Gives the context a fresh token of that user.
  void useTokenOf(int64_t cloudUserId) {
    devserver::TokenPair pair = seed().issueTokens(cloudUserId);
    TOKEN token;
    token.token = pair.token;
    token.lifetime = 3600;
    context->getCredentialMgr()->setToken(token);
  }

  // The requests the server received, without the look-ups of the service
  // addresses, as "METHOD path".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const devserver::RecordedRequest& r : server->requests()) {
      if (r.path.find("/serverurl") != std::string::npos) continue;
      out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  // The last such request in full.
  devserver::RecordedRequest last() const {
    devserver::RecordedRequest found;
    for (const devserver::RecordedRequest& r : server->requests())
      if (r.path.find("/serverurl") == std::string::npos) found = r;
    return found;
  }

  // The text of the library's log file.
  std::string log() const {
    return vendrel::test::readFile(drives->root('C') + "/.config/Vendrel/Log/VendrelCommon.log");
  }

  // The path of a service's operation as the server receives it.
  static std::string ufm(const std::string& rest) { return "/ufm/api/v1" + rest; }
  static std::string uam(const std::string& rest) { return "/uam/api/v1" + rest; }
  static std::string id(int64_t value) { return std::to_string(value); }

  World world;
  UserContext* context = nullptr;
  contexttest::RecordingNotifyMgr* notify = nullptr;  // owned by the context
  contexttest::FakeUserInfoMgr* userInfo = nullptr;   // owned by the context
};

}  // namespace resourcestest
