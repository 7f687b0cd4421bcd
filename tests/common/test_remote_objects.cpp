// The remote file and folder objects against the fake server: pre-uploads,
// parts with the renewal of an expired address, downloads and reads,
// versions, whole listings in pages, look-ups by name and free names.
#include <gtest/gtest.h>

#include "common/transfer/RestFile.h"
#include "common/transfer/RestFolder.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonParser.h"
#include "tests/common/test_remote_support.h"

using namespace remotetest;

namespace {

class RemoteObjectTest : public RemoteFixture {
 protected:
  // A file object ready for a pre-upload of `content` as `name` under `parent`.
  std::unique_ptr<RestFile> announced(int64_t parent, const std::wstring& name, const std::string& content) {
    // The id is -1 because the server has yet to assign one; parent and name say where the file is
    // to go.
    std::unique_ptr<RestFile> file(new RestFile(remote(-1, parent, name, 1), context));
    FILE_DIR_INFO info;
    info.size = static_cast<int64_t>(content.size());
    info.fingerprint.algorithm = 1;
    info.fingerprint.hash = devserver::md5Hex(content);
    file->setInfo(info, FileInfoMaskSize | FileInfoMaskFingerprint);
    return file;
  }
  // Uploads `content` in two parts without committing them; returns the file.
  std::unique_ptr<RestFile> uploadedInTwoParts(const std::string& first, const std::string& second) {
    // The announcement covers both parts together, so its size and hash are those of first +
    // second, not of either part.
    std::unique_ptr<RestFile> file = announced(0, L"parts.bin", first + second);
    // EXPECT and not ASSERT, since an ASSERT returns without a value and does not compile in a
    // function with a result. A failed step is reported and the helper goes on.
    EXPECT_EQ(0, file->preUpload());
    MemoryStream a(first), b(second);
    // The index passed here counts from 0 and goes out as partId=1 for the first part. The streams
    // end with this helper, while the file it returns lives on.
    EXPECT_EQ(0, file->uploadPart(&a, 0, static_cast<int64_t>(first.size()), &task));
    EXPECT_EQ(0, file->uploadPart(&b, 1, static_cast<int64_t>(second.size()), &task));
    return file;
  }

  IdleTask task;
};

TEST_F(RemoteObjectTest, PreUploadWithoutAUsableFingerprintSendsNothing) {
  std::unique_ptr<RestFile> file = announced(0, L"a.txt", "hello");
  FILE_DIR_INFO none;
  none.fingerprint.algorithm = 2;
  // Overwrites the usable fingerprint that announced() set; the mask leaves the size alone, so the
  // fingerprint is the sole reason for the refusal.
  file->setInfo(none, FileInfoMaskFingerprint);
  server->clearRequests();
  EXPECT_EQ(RC_INVALID_PARAM, file->preUpload());
  EXPECT_EQ(RC_INVALID_PARAM, file->lastError);
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(RemoteObjectTest, PreUploadOfContentTheServerHoldsIsASuccessWithoutAnAddress) {
  addFile(0, "a.txt", "hello");
  std::unique_ptr<RestFile> file = announced(0, L"b.txt", "hello");
  // The stored a.txt has the same content, so the fingerprint is enough: the return value is 0,
  // lastError keeps the "created" code, and b.txt has its content though no part was sent.
  EXPECT_EQ(0, file->preUpload());
  EXPECT_EQ(RC_HTTP_CREATED, file->lastError);
  EXPECT_TRUE(file->getUploadUrl().empty());
  EXPECT_EQ(childId(0, "b.txt"), file->info.id);  // the cache holds the stored file
  EXPECT_EQ(userId, file->info.ownedBy);
  EXPECT_EQ("hello", contentOf(file->info.id));
}

TEST_F(RemoteObjectTest, PreUploadOverAFolderOfThatNameIsAConflict) {
  addFolder(0, "docs");
  std::unique_ptr<RestFile> file = announced(0, L"docs", "x");
  EXPECT_EQ(RC_NAME_CONFLICT, file->preUpload());
  EXPECT_EQ(RC_NAME_CONFLICT, file->lastError);
}

TEST_F(RemoteObjectTest, PartsAreNumberedFromOneOnTheWireAndCommitted) {
  std::unique_ptr<RestFile> file = uploadedInTwoParts("first-", "second");
  EXPECT_EQ(1u, requestsTo("PUT", "?partId=1").size());
  EXPECT_EQ(1u, requestsTo("PUT", "?partId=2").size());
  EXPECT_TRUE(requestsTo("PUT", "?partId=0").empty());

  std::vector<PartInfo> parts;
  ASSERT_EQ(0, file->getUploadParts(parts));
  ASSERT_EQ(2u, parts.size());
  EXPECT_EQ(1, parts[0].partId);
  EXPECT_EQ(2, parts[1].partId);

  // The commit takes the numbers used on the wire, 1 and 2, as getUploadParts lists them, not the
  // 0 and 1 given to uploadPart.
  ASSERT_EQ(0, file->completeUploadPart({1, 2}));
  EXPECT_EQ("first-second", contentOf(file->info.id));
}

TEST_F(RemoteObjectTest, CommitRenewsAnExpiredAddressOnce) {
  std::unique_ptr<RestFile> file = uploadedInTwoParts("ab", "cd");
  const std::wstring expired = file->getUploadUrl();
  ASSERT_TRUE(seed().expireUpload(narrow(expired)));
  server->clearRequests();

  ASSERT_EQ(0, file->completeUploadPart({1, 2}));
  // One refused commit, one renewal, then the commit again at the new address: two commit requests
  // and one refresh in all.
  EXPECT_EQ(1u, requestsTo("PUT", "/refreshurl").size());
  EXPECT_EQ(2u, requestsTo("PUT", "?commit").size());
  EXPECT_NE(expired, file->getUploadUrl());
  EXPECT_EQ("abcd", contentOf(file->info.id));
}

TEST_F(RemoteObjectTest, ASecondExpiredAddressFailsTheCommit) {
  std::unique_ptr<RestFile> file = uploadedInTwoParts("ab", "cd");
  // The argument 1 makes the renewed address fail too. The count stays at one refresh and two
  // commits, so the retry is bounded and the last refusal becomes the result.
  ASSERT_TRUE(seed().expireUpload(narrow(file->getUploadUrl()), 1));
  server->clearRequests();

  EXPECT_EQ(RC_HTTP_FORBIDDEN, file->completeUploadPart({1, 2}));
  EXPECT_EQ(RC_HTTP_FORBIDDEN, file->lastError);
  EXPECT_EQ(1u, requestsTo("PUT", "/refreshurl").size());
  EXPECT_EQ(2u, requestsTo("PUT", "?commit").size());
}

TEST_F(RemoteObjectTest, ThePartListRenewsAnExpiredAddressOnce) {
  std::unique_ptr<RestFile> file = uploadedInTwoParts("ab", "cd");
  ASSERT_TRUE(seed().expireUpload(narrow(file->getUploadUrl())));
  std::vector<PartInfo> parts;
  ASSERT_EQ(0, file->getUploadParts(parts));
  EXPECT_EQ(2u, parts.size());
  EXPECT_EQ(1u, requestsTo("PUT", "/refreshurl").size());
}

TEST_F(RemoteObjectTest, WholeUploadStopsForACancelledTask) {
  const std::string content(100000, 'z');
  std::unique_ptr<RestFile> file = announced(0, L"whole.bin", content);
  ASSERT_EQ(0, file->preUpload());

  IdleTask cancelled;
  cancelled.CancelTask();
  MemoryStream stopped(content);
  EXPECT_EQ(RC_TRANSFER_STOPPED, file->totalUpload(&stopped, static_cast<int64_t>(content.size()), &cancelled));
  EXPECT_EQ(RC_TRANSFER_STOPPED, file->lastError);

  // A new stream starts at byte 0 again. No second preUpload is made, so a stopped upload leaves
  // the announced address usable.
  MemoryStream source(content);
  ASSERT_EQ(0, file->totalUpload(&source, static_cast<int64_t>(content.size()), &task));
  EXPECT_EQ(content, contentOf(file->info.id));
}

TEST_F(RemoteObjectTest, ReadReturnsTheBytesDeliveredOrTheFailure) {
  const int64_t id = addFile(0, "ten.txt", "0123456789");
  RestFile file(remote(id, 0, L"ten.txt", 1), context);
  char buffer[64] = {};
  // 64 bytes are asked for from offset 4 of 10, so 6 come back. A short count at the end of the
  // file is a success.
  EXPECT_EQ(6, file.read(4, sizeof(buffer), buffer));
  EXPECT_EQ("456789", std::string(buffer, 6));
  EXPECT_EQ(3, file.read(2, 3, buffer));
  EXPECT_EQ("234", std::string(buffer, 3));

  RestFile missing(remote(id + 1000, 0, L"gone.txt", 1), context);
  const int rc = missing.read(0, 10, buffer);
  // Count and error share one return value: a byte count is at least 0, a failure is negative and
  // equals lastError.
  EXPECT_LT(rc, 0);
  EXPECT_EQ(rc, missing.lastError);
}

TEST_F(RemoteObjectTest, DownloadAsksForTheAddressKindItsNameMarks) {
  const int64_t id = addFile(0, "doc.txt", "abcdefghij");
  // The id is the same in each case, and the name alone decides on the query. Offset 2 and length
  // 5 of "abcdefghij" give "cdefg" whichever address is used.
  struct Case {
    std::wstring name;
    const char* query;  // the address request's query ("" for the ordinary one)
  } cases[] = {{L"doc.txt", ""}, {L"EDIT_TEST", "convertPdf=false"}, {L"PDF_TEST", "convertPdf=true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    server->clearRequests();
    RestFile file(remote(id, 0, c.name, 1), context);
    MemoryStream sink;
    ASSERT_EQ(0, file.download(&sink, 2, 5, &task));
    EXPECT_EQ("cdefg", sink.bytes());
    std::vector<devserver::RecordedRequest> asked = requestsTo("GET", "/url");
    ASSERT_EQ(1u, asked.size());
    if (*c.query != '\0') {
      EXPECT_NE(std::string::npos, asked[0].query.find(c.query));
    } else {
      EXPECT_EQ(std::string::npos, asked[0].query.find("convertPdf"));
    }
  }
}

TEST_F(RemoteObjectTest, ExistenceRenameAndPropertiesMapTheServerCodes) {
  const int64_t id = addFile(0, "a.txt", "aaa");
  addFile(0, "b.txt", "bbb");
  RestFile file(remote(id, 0, L"a.txt", 1), context);
  EXPECT_TRUE(file.isExist());
  EXPECT_EQ(0, file.lastError);

  EXPECT_EQ(RC_NAME_CONFLICT, file.rename(L"b.txt"));
  ASSERT_EQ(0, file.rename(L"c.txt"));
  EXPECT_EQ(L"c.txt", file.info.name);

  FILE_DIR_INFO out;
  ASSERT_EQ(0, file.getProperty(out, FileInfoMaskAll));
  EXPECT_EQ(3, out.size);
  EXPECT_EQ(userId, out.ownedBy);
  EXPECT_EQ(1, out.type);

  ASSERT_EQ(0, file.remove());
  EXPECT_FALSE(file.isExist());
  EXPECT_EQ(RC_CONFIG_MISSING, file.lastError);  // -9009: missing
  EXPECT_EQ(RC_CONFIG_MISSING, file.getProperty(out, FileInfoMaskAll));
}

TEST_F(RemoteObjectTest, VersionsAreListedOverEveryPage) {
  const int64_t id = addFile(0, "v.txt", "v");
  ASSERT_TRUE(seed().changeNode(id, [](devserver::StoredNode& n) { n.versions = 250; }));
  server->clearRequests();
  RestFile file(remote(id, 0, L"v.txt", 1), context);
  std::vector<FileVersionRecord> versions;
  ASSERT_EQ(0, file.listFileVersion(versions));
  EXPECT_EQ(250u, versions.size());
  // 250 versions in three requests, as pages of 100 give: 100, 100 and 50. Stopping after the
  // first page would return a short list.
  EXPECT_EQ(3u, requestsTo("GET", "/versions").size());
  EXPECT_EQ(L"v.txt", versions[0].name);
  EXPECT_EQ(L"alice", versions[0].creatorName);
}

TEST_F(RemoteObjectTest, ContentPropertyCarriesTheContentTimes) {
  const int64_t id = addFile(0, "t.txt", "t");
  ASSERT_TRUE(seed().changeNode(id, [](devserver::StoredNode& n) {
    n.contentCreatedAt = 1500000000000LL;
    n.contentModifiedAt = 1600000000000LL;
  }));
  RestFile file(remote(id, 0, L"t.txt", 1), context);
  FILE_DIR_INFO plain, content;
  ASSERT_EQ(0, file.getProperty(plain, FileInfoMaskAll));
  ASSERT_EQ(0, file.getContentProperty(content, FileInfoMaskAll));
  EXPECT_NE(plain.modifiedAt, content.modifiedAt);
  // Only the order of the two times is checked, not the stored numbers, so the test does not tie
  // itself to how the record represents time.
  EXPECT_LT(content.createdAt, content.modifiedAt);
  EXPECT_GT(content.createdAt, 0);
}

// ---------------------------------------------------------------------------
// RestFolder

TEST_F(RemoteObjectTest, AWholeListingAsksForPagesOfAThousand) {
  const int64_t big = addFolder(0, "big");
  devserver::Seeding s = seed();
  for (int i = 0; i < 2500; ++i) s.addFolder(userId, big, "f" + std::to_string(i));
  const int64_t empty = addFolder(0, "empty");
  server->clearRequests();

  RestFolder folder(remote(big, 0, L"big", 0), context);
  std::list<FILE_DIR_INFO> entries;
  ASSERT_EQ(0, folder.listFolder(entries));
  EXPECT_EQ(2500u, entries.size());
  std::vector<devserver::RecordedRequest> pages = requestsTo("POST", "/items");
  // 2500 entries at 1000 a page make 1000 + 1000 + 500, and no fourth request follows the short
  // page.
  ASSERT_EQ(3u, pages.size());
  const char* offsets[] = {"\"offset\":0", "\"offset\":1000", "\"offset\":2000"};
  for (int i = 0; i < 3; ++i) {
    std::string body = pages[i].body;
    // Spaces are removed so that the search does not depend on how the JSON is laid out.
    body.erase(std::remove(body.begin(), body.end(), ' '), body.end());
    EXPECT_NE(std::string::npos, body.find(offsets[i])) << body;
  }

  server->clearRequests();
  RestFolder none(remote(empty, 0, L"empty", 0), context);
  // A stale entry is put in first: the listing must replace what the list holds, even when the
  // folder has nothing to put there.
  entries.push_back(FILE_DIR_INFO());
  ASSERT_EQ(0, none.listFolder(entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(1u, requestsTo("POST", "/items").size());
}

TEST_F(RemoteObjectTest, CreateTakesTheNewFolderOrReportsTheTakenName) {
  addFolder(0, "taken");
  RestFolder taken(remote(-1, 0, L"taken", 0), context);
  EXPECT_EQ(RC_NAME_CONFLICT, taken.create());
  EXPECT_EQ(RC_NAME_CONFLICT, taken.lastError);

  RestFolder fresh(remote(-1, 0, L"fresh", 0), context);
  ASSERT_EQ(0, fresh.create(1, false));
  EXPECT_EQ(childId(0, "fresh"), fresh.info.id);
  EXPECT_EQ(0, fresh.info.type);
  EXPECT_EQ(userId, fresh.info.ownedBy);
  EXPECT_FALSE(fresh.info.extraType.empty());
}

TEST_F(RemoteObjectTest, PropertiesOfADeletedFolderKeepTheServerCode) {
  const int64_t id = addFolder(0, "gone");
  RestFolder folder(remote(id, 0, L"gone", 0), context);
  ASSERT_EQ(0, folder.remove());
  FILE_DIR_INFO out;
  // getProperty passes the server's "not found" on, while isExist on the same object maps it to
  // RC_CONFIG_MISSING, so a caller cannot compare both against one code.
  EXPECT_EQ(RC_HTTP_NOT_FOUND, folder.getProperty(out, FileInfoMaskAll));
  EXPECT_FALSE(folder.isExist());
  EXPECT_EQ(RC_CONFIG_MISSING, folder.lastError);
}

TEST_F(RemoteObjectTest, LookUpByNameHonoursTheType) {
  addFile(0, "same", "file");
  const int64_t folderId = addFolder(0, "dir");
  RestFolder root(remote(0, -1, L"", 0), context);

  FILE_DIR_INFO out;
  EXPECT_EQ(RC_NAME_CONFLICT, root.getRemoteInfoByName(remote(-1, 0, L"same", 0), out));
  ASSERT_EQ(0, root.getRemoteInfoByName(remote(-1, 0, L"dir", 0), out));
  EXPECT_EQ(folderId, out.id);
  FILE_DIR_INFO untouched;
  // A name that is not there is no error: the call returns 0 and leaves the record alone, so a
  // caller has to look at the id, still -1 here, to tell.
  ASSERT_EQ(0, root.getRemoteInfoByName(remote(-1, 0, L"nothing", 1), untouched));
  EXPECT_EQ(-1, untouched.id);
  // The parent comes from the record passed in: with -1 there the look-up is refused although the
  // object itself is the root folder.
  EXPECT_EQ(RC_INVALID_PARAM, root.getRemoteInfoByName(remote(-1, -1, L"dir", 0), out));
}

TEST(FreeNameCandidate, OnlyATrailingCounterIsReplaced) {
  // A counter is digits in brackets at the very end: "(2)" is replaced, while "(1a)", "()" and the
  // "(final)" before an extension are kept and a new counter is added. In "(7)" nothing is left
  // before the counter, and the result is just "(8)".
  struct Case {
    const wchar_t* name;
    int counter;
    const wchar_t* next;
  } cases[] = {
      {L"a.txt", 2, L"a.txt(2)"}, {L"a.txt(2)", 3, L"a.txt(3)"},
      {L"b(2)", 3, L"b(3)"},      {L"report (final).docx", 2, L"report (final).docx(2)"},
      {L"x(1a)", 2, L"x(1a)(2)"}, {L"y()", 2, L"y()(2)"},
      {L"(7)", 8, L"(8)"},        {L"plain", 10, L"plain(10)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.next, nextFreeNameCandidate(c.name, c.counter)) << narrow(c.name);
}

TEST_F(RemoteObjectTest, FreeNamesSearchTheFolder) {
  // With "a.txt" and "a.txt(2)" taken, the search goes on to 3; a free name comes back unchanged.
  struct Case {
    std::vector<std::string> existing;
    std::wstring asked;
    std::wstring found;
  } cases[] = {
      {{}, L"free.txt", L"free.txt"},
      {{"a.txt", "a.txt(2)"}, L"a.txt", L"a.txt(3)"},
      {{"b", "b(2)"}, L"b", L"b(3)"},
      {{"report (final).docx"}, L"report (final).docx", L"report (final).docx(2)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.asked));
    // Each case gets a folder of its own, so names from one case cannot take up those of the next.
    const int64_t folder = addFolder(0, "case" + std::to_string(n++));
    for (const std::string& name : c.existing) addFile(folder, name, name);
    RestFolder object(remote(folder, 0, L"", 0), context);
    std::wstring name = c.asked;
    ASSERT_EQ(0, object.getNewName(remote(-1, folder, c.asked, 1), name));
    EXPECT_EQ(c.found, name);
  }
  RestFolder object(remote(0, -1, L"", 0), context);
  std::wstring name = L"x";
  EXPECT_EQ(RC_INVALID_PARAM, object.getNewName(remote(-1, -1, L"x", 1), name));
}

}  // namespace
