// File-lock and edit-lock operations of RestClient against the fake server:
// lock results between two members of a shared space, the reply-code
// mapping, failed exchanges, and edit locks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_files_support.h"

using filestest::FileFixture;

namespace {

// Checks how lock calls come out for two members of one space: `rest` acts for alice, `bobClient`
// for bob, and both reach the same server. Each test builds on its own earlier calls, since a lock
// taken through one client decides the codes the other gets, so the order of the lines matters.
// Where the mapping of replies to codes is the subject, scriptStatus puts a prepared answer in
// place of the server's own.
class LockTest : public FileFixture {
 protected:
  void SetUp() override {
    FileFixture::SetUp();
    // The space belongs to a third user, so alice and bob are both plain added members and neither
    // has an owner's rights over the other's lock.
    space = addUser("team", "pw").cloudUserId;
    bob = addUser("bob", "pw").cloudUserId;
    seed().addSpaceMember(space, alice);
    seed().addSpaceMember(space, bob);
    folder = addFolder(0, "shared", space);
    file = addFile(folder, "plan.docx", "plan", space);
    bobClient = client(tokensOf(bob).token);
  }

  // Answers the next request under fileLocked with the given status and body, or breaks it off. A
  // drop has to be scripted twice, or the resent request would get past the script and be answered
  // normally.
  void scriptStatus(int status, const std::string& body, bool drop = false) {
    devserver::ScriptedReply reply;
    reply.status = status;
    reply.body = body;
    reply.drop = drop;
    // A dropped reply on a reused connection is sent again once by libcurl.
    server->script({"*", "/ufm/api/v1/fileLocked/*", devserver::MatchKind::Glob}, reply, drop ? 2 : 1);
  }

  int64_t space = 0;
  int64_t bob = 0;
  int64_t folder = 0;
  int64_t file = 0;
  // Carries bob's token, which is how the server tells his calls from alice's.
  std::unique_ptr<RestClient> bobClient;
};

TEST_F(LockTest, LockResultsBetweenTwoMembers) {
  const std::wstring name = L"plan.docx";
  EXPECT_EQ(2, rest->fileLockedStatus(space, folder, file));    // not locked
  EXPECT_EQ(4, bobClient->askLockedfile(space, folder, file));  // nothing to ask
  EXPECT_EQ(0, rest->Lockedfile(space, folder, file, name, 1));
  EXPECT_EQ(1, bobClient->fileLockedStatus(space, folder, file));
  EXPECT_EQ(1, bobClient->CheckFileStatus(space, folder, name));
  EXPECT_EQ(3, bobClient->Lockedfile(space, folder, file, name, 1));  // held by alice
  EXPECT_EQ(0, bobClient->askLockedfile(space, folder, file));
  // Unlocking reports 1 for success and 2 for a refusal, unlike Lockedfile, where 0 means that the
  // lock was taken.
  EXPECT_EQ(2, bobClient->unLockedfile(space, folder, file));  // not his lock
  EXPECT_EQ(1, rest->unLockedfile(space, folder, file));
  EXPECT_EQ(2, rest->fileLockedStatus(space, folder, file));

  // Someone outside the space gets the server's refusal.
  int64_t eve = addUser("eve", "pw").cloudUserId;
  auto eveClient = client(tokensOf(eve).token);
  // A refused HTTP status comes back as -(1000 + status), so 403 gives -1403.
  EXPECT_EQ(-1403, eveClient->Lockedfile(space, folder, file, name, 1));
}

TEST_F(LockTest, RequestsCarryTheirIdsAndBodies) {
  ASSERT_EQ(2, rest->fileLockedStatus(space, folder, file));
  const std::string ids = "/" + std::to_string(space) + "/" + std::to_string(folder) + "/" + std::to_string(file);
  auto status = server->requests().back();
  EXPECT_EQ("GET", status.method);
  EXPECT_EQ("/ufm/api/v1/fileLocked/checkStatus" + ids, status.path);
  EXPECT_TRUE(status.body.empty());

  // Nothing is locked here; the result is ignored because only the recorded request counts. It
  // must be read before another call, as back() is simply the latest request.
  rest->unLockedfile(space, folder, file);
  auto unlock = server->requests().back();
  EXPECT_EQ("DELETE", unlock.method);
  EXPECT_EQ("/ufm/api/v1/fileLocked/unlock" + ids, unlock.path);
  // The unlock body spells its keys owerId and parenId, while the check by name below sends
  // ownerId; each spelling is pinned as it travels.
  EXPECT_NE(std::string::npos, bodyText(unlock).find("\"owerId\" : " + std::to_string(space)));
  EXPECT_NE(std::string::npos, bodyText(unlock).find("\"parenId\" : " + std::to_string(folder)));

  // A name in Chinese travels as UTF-8; the path stays the same.
  const std::wstring chinese = L"\u8ba1\u5212.docx";
  rest->CheckFileStatus(space, folder, chinese);
  auto byName = server->requests().back();
  EXPECT_EQ("/ufm/api/v1/fileLocked/checkStatus/name", byName.path);
  EXPECT_NE(std::string::npos, bodyText(byName).find("\"fileName\" : \"\xE8\xAE\xA1\xE5\x88\x92.docx\""));
  EXPECT_NE(std::string::npos, bodyText(byName).find("\"ownerId\""));
}

TEST_F(LockTest, ReplyCodesAndFailedExchanges) {
  // With code 1, a false `data` turns the result into 2, and a missing `data` leaves it 1. Other
  // integer codes pass unchanged, so 7 with false stays 7. A code given as text does not count as
  // an integer: it yields 0 on status 200 and -1404 on 404. The dropped exchange gives -2052,
  // which is -(2000 + 52), 52 being libcurl's code for an empty reply.
  struct Case {
    int status;
    const char* body;
    bool drop;
    int expected;
  } cases[] = {
      {200, "{\"code\":1,\"data\":true}", false, 1},
      {200, "{\"code\":1,\"data\":false}", false, 2},
      {200, "{\"code\":1}", false, 1},
      {200, "{\"code\":7,\"data\":false}", false, 7},
      {200, "{\"code\":\"1\"}", false, 0},
      // A failed exchange keeps an integer "code" of its reply ...
      {409, "{\"code\":3}", false, 3},
      // ... and otherwise reports its own code, never "lock taken".
      {500, "{\"message\":\"internal\"}", false, -1500},
      {500, "", false, -1500},
      {404, "{\"code\":\"NoSuchFile\"}", false, -1404},
      {200, "", true, -2052},
  };
  for (const Case& c : cases) {
    scriptStatus(c.status, c.body, c.drop);
    EXPECT_EQ(c.expected, rest->Lockedfile(space, folder, file, L"plan.docx", 1)) << c.status << " " << c.body;
    // Removes what is left of a script, so that no case can be answered by the one before it.
    server->clearScripts();
  }
  scriptStatus(500, "");
  EXPECT_EQ(-1500, rest->fileLockedStatus(space, folder, file));
  scriptStatus(502, "");
  EXPECT_EQ(-1502, rest->unLockedfile(space, folder, file));
}

TEST_F(LockTest, EditLocks) {
  std::wstring holder = L"before";
  EXPECT_EQ(0, rest->GetEditFileLock(file, space, holder));
  // A free file clears the holder text rather than leaving the earlier value in it.
  EXPECT_EQ(L"", holder);
  const std::string path = "/ufm/api/v1/files/" + std::to_string(space) + "/" + std::to_string(file);
  EXPECT_EQ(path + "/queryFileLockStatus", server->requests().back().path);
  EXPECT_NE(std::string::npos, bodyText(server->requests().back()).find("\"source\" : 1"));

  EXPECT_EQ(0, rest->SetEditFileLock(file, space));
  EXPECT_EQ(path + "/lockFile", server->requests().back().path);
  EXPECT_EQ(1, bobClient->GetEditFileLock(file, space, holder));
  EXPECT_EQ(L"alice", holder);
  EXPECT_EQ(1, bobClient->SetEditFileLock(file, space));
  // Bob's release is refused and alice's lock stays, so her own release on the next line still
  // finds it.
  EXPECT_EQ(1, bobClient->ReleaseEditFileLock(file, space));
  EXPECT_EQ(0, rest->ReleaseEditFileLock(file, space));
  EXPECT_EQ(path + "/release", server->requests().back().path);
  EXPECT_EQ(0, bobClient->SetEditFileLock(file, space));

  // A failed exchange returns its code and leaves the holder text alone.
  devserver::ScriptedReply failure;
  failure.status = 500;
  failure.body = "{\"status\":1}";
  // Two replies are scripted, one for the query and one for the lock call below. The body's status
  // 1 would otherwise read as "locked", so -1500 shows that the HTTP failure takes precedence.
  server->script({"POST", "/ufm/api/v1/files/*", devserver::MatchKind::Glob}, failure, 2);
  holder = L"unchanged";
  EXPECT_EQ(-1500, rest->GetEditFileLock(file, space, holder));
  EXPECT_EQ(L"unchanged", holder);
  EXPECT_EQ(-1500, rest->SetEditFileLock(file, space));
}

}  // namespace
