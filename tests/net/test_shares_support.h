// Fixture of the share, link, mail, group, task and teamspace tests: the
// fake cloud server with two users, alice (the owner) and bob, a folder and
// a file of alice's, a share of the file with bob, a link, a group, a
// teamspace with both as members, a server task and a small member
// directory; a client that holds alice's token.
#pragma once

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>

#include "net/records/JsonParser.h"
#include "net/records/Records.h"
#include "net/records/RecordsTeam.h"
#include "tests/net/test_login_support.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Sharing.h"

namespace sharestest {

// The ids of the prepared server objects.
struct World {
  int64_t alice = 0;
  int64_t bob = 0;
  int64_t carol = 0;
  int64_t folder = 0;  // a folder of alice's
  int64_t file = 0;    // a file of alice's in the folder, shared with bob
  int64_t group = 0;   // a group of alice's with bob
  int64_t teamspace = 0;
  int64_t aliceMembership = 0;
  int64_t bobMembership = 0;
  std::string linkCode;  // the file's link, with a code that needs encoding
  std::string taskId;    // a running task, with an id that needs encoding
};

class SharesFixture : public logintest::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    devserver::Seeding s = seed();
    world.alice = s.addUser("alice", "pw").cloudUserId;
    world.bob = s.addUser("bob", "pw").cloudUserId;
    world.carol = s.addUser("carol", "pw").cloudUserId;
    world.folder = s.addFolder(world.alice, 0, "Reports");
    world.file = s.addFile(world.alice, world.folder, "plan.txt", "the plan");
    s.addShare(world.alice, world.file, world.bob);
    world.group = s.addGroup("Designers", world.alice, {world.bob});
    world.teamspace = s.addTeamspace("Apollo", world.alice);
    world.aliceMembership = s.memberships(world.teamspace).front();
    world.bobMembership = s.addMembership(world.teamspace, world.bob, "member");
    devserver::StoredLink link;
    link.code = "a b&c";
    link.ownerId = world.alice;
    link.nodeId = world.file;
    link.plainAccessCode = "k3y";
    link.createdBy = world.alice;
    s.addLink(link);
    world.linkCode = link.code;
    devserver::StoredTask task;
    task.id = "t 1/2";
    task.type = "copy";
    task.creator = world.alice;
    s.addTask(task);
    world.taskId = task.id;
    s.addDepartment(devserver::DirectoryDepartment{1, 0, "Engineering"});
    s.addDepartment(devserver::DirectoryDepartment{2, 1, "Tools"});
    s.addDirectoryUser(devserver::DirectoryUser{10, 1, world.alice, "Alice Archer", "100", "a@x"});
    s.addDirectoryUser(devserver::DirectoryUser{11, 2, world.bob, "Bob Baker", "200", "b@x"});
    aliceToken = tokensOf(world.alice).token;
    bobToken = tokensOf(world.bob).token;
    rest = client(aliceToken);
    bobRest = client(bobToken);
  }

  // The last request the server recorded (fails the test when none).
  devserver::RecordedRequest lastRequest() const {
    auto all = server->requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? devserver::RecordedRequest() : all.back();
  }

  // Parses a recorded body (without its terminating zero); null for an empty one.
  static Json::Value bodyJson(const devserver::RecordedRequest& r) {
    std::string text = bodyText(r);
    Json::Value value;
    if (text.empty()) return value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
  }

  World world;
  std::string aliceToken;
  std::string bobToken;
  std::unique_ptr<RestClient> rest;     // alice's client
  std::unique_ptr<RestClient> bobRest;  // bob's client
};

}  // namespace sharestest
