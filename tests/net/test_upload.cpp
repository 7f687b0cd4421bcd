// Upload operations of RestClient against the fake server's file store:
// instant, whole and multi-part uploads, expired addresses, cancel, the list
// of parts held, batch pre-upload and versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "net/records/DataBuffer.h"
#include "test_files_support.h"

using filestest::FileFixture;
using filestest::patternBytes;

namespace {

// Read function of the streamed uploads: the record's data field holds a
// std::string, its length the read position.
int readString(void* target, unsigned size, void* record) {
  // The record is the only state between calls: data points at the source string and length counts
  // the bytes handed out so far. The function works only if length starts at 0 for each new
  // transfer.
  auto* body = static_cast<DATA_BUFFER_STRU*>(record);
  const std::string* source = reinterpret_cast<const std::string*>(body->data);
  size_t position = static_cast<size_t>(body->length);
  // The inner min keeps the unsigned subtraction from wrapping once the position reaches or passes
  // the end. With a 20000 byte source, a position of 16384 and room for 16384 bytes, count is
  // 3616; at position 20000 it is 0, so nothing more is copied.
  size_t count = std::min<size_t>(size, source->size() - std::min(position, source->size()));
  std::memcpy(target, source->data() + position, count);
  // Without this step the next call would hand out the same bytes again.
  body->length += static_cast<int64_t>(count);
  return static_cast<int>(count);
}

// Write function of the streamed download: appends to the std::string in the record's data field.
int appendReadBack(const void* data, unsigned size, void* record) {
  // The string is reached through the pointer in the record, so it must outlive the download.
  // Chunks are appended in the order of the calls, with no position kept, so the result matches
  // the file only when they arrive in sequence.
  reinterpret_cast<std::string*>(static_cast<DATA_BUFFER_STRU*>(record)->data)
      ->append(static_cast<const char*>(data), size);
  return static_cast<int>(size);
}

// Returns non-zero on its very first call, whatever the progress values are, which the client
// takes as the wish to stop.
int stopUploadAtOnce(void*, int64_t, int64_t, int64_t, int64_t) { return 1; }

// Shared steps of the upload tests. announce registers a file and fills an UploadInfo with the
// address and file id; the bytes then go to that address, either whole with totalUpload or in
// numbered parts that partUploadComplete joins. The file id is what the tests use to look up the
// stored bytes.
class UploadTest : public FileFixture {
 protected:
  // Announces `size` bytes named `name` in `parent` with an MD5 fingerprint
  // of `content`; returns preUpload's result.
  int announce(const std::string& name, const std::string& content, UploadInfo& info, FileItem& existing,
               int64_t parent = 0, int64_t owner = 0) {
    FileItem file;
    // An owner of 0 stands for alice, so a test names an owner only when it wants another user's
    // space.
    file.ownedBy = owner != 0 ? owner : alice;
    file.parent = parent;
    file.name = name;
    // Size and hash are both taken from the content, so the server can later hold the bytes it
    // receives against them. A test that wants a mismatch announces one string and sends another.
    file.size = static_cast<int64_t>(content.size());
    file.fingerprint.algorithm = 1;
    file.fingerprint.hash = devserver::md5Hex(content);
    // The result is handed back unchecked because several tests expect a code other than 0, such
    // as -1005 for an instant upload or -1409 for a name already taken.
    return rest->preUpload(file, existing, info, "");
  }

  int sendPart(const std::string& url, int partId, const std::string& bytes) {
    // The context parameter is not const, hence the cast; readString only reads through it. The
    // string has to live until the call returns, which also holds for a temporary such as
    // content.substr(1000), as it lasts to the end of the full expression.
    return rest->partUpload(url, partId, static_cast<int64_t>(bytes.size()), readString,
                            const_cast<std::string*>(&bytes), nullptr, nullptr);
  }
};

TEST_F(UploadTest, KnownFingerprintIsAnInstantUpload) {
  const std::string content = patternBytes(5000);
  int64_t folder = addFolder(0, "docs");
  addFile(0, "original.bin", content);

  UploadInfo info;
  FileItem existing;
  // The same bytes are already stored as original.bin, so the fingerprint alone is enough. -1005
  // reports that nothing needs to be sent, and existing then describes the new copy, with its own
  // name and folder, not the original.
  ASSERT_EQ(-1005, announce("copy.bin", content, info, existing, folder));
  EXPECT_TRUE(info.uploadUrl.empty());
  EXPECT_EQ("copy.bin", existing.name);
  EXPECT_EQ(folder, existing.parent);
  EXPECT_EQ(5000, existing.size);
  EXPECT_EQ(content, contentOf(existing.id));

  // The announcement is a PUT on the owner's file collection, and the fingerprint travels in its
  // body under the key md5.
  auto put = lastRequestTo(ufmPath("/files/" + std::to_string(alice) + "/"));
  EXPECT_EQ("PUT", put.method);
  EXPECT_NE(std::string::npos, bodyText(put).find("\"md5\""));
}

TEST_F(UploadTest, WholeUploadFromMemoryStoresTheBytes) {
  std::string content = patternBytes(70000, 2);
  UploadInfo info;
  FileItem existing;
  ASSERT_EQ(0, announce("whole.bin", content, info, existing));
  ASSERT_GT(info.fileId, 0);
  // A find result of 0 means the address begins with this text. The port after the colon is left
  // out of the check.
  ASSERT_EQ(0u, info.uploadUrl.find("https://127.0.0.1:")) << info.uploadUrl;

  // The memory form takes a pointer to non-const bytes, which is why content is not declared const
  // here.
  ASSERT_EQ(0, rest->totalUpload(info.uploadUrl, reinterpret_cast<unsigned char*>(&content[0]),
                                 static_cast<unsigned>(content.size())));
  EXPECT_EQ(content, contentOf(info.fileId));
  EXPECT_EQ("whole.bin", nodeOf(info.fileId).name);
}

TEST_F(UploadTest, StreamedWholeUploadAndContentCheck) {
  std::string content = patternBytes(300000, 3);
  UploadInfo info;
  FileItem existing;
  ASSERT_EQ(0, announce("stream.bin", content, info, existing));

  // Bytes that differ from the announced fingerprint are refused by the server.
  std::string other = patternBytes(content.size(), 4);
  // The other bytes have the announced length, so only their hash can give them away. The refusal
  // must leave the file empty and the address usable, since the same address takes the right bytes
  // just below.
  EXPECT_EQ(-1400, rest->totalUpload(info.uploadUrl, static_cast<int64_t>(other.size()), readString, &other, nullptr,
                                     nullptr));
  // An empty content shows that the refused bytes were not kept.
  EXPECT_EQ("", contentOf(info.fileId));

  ASSERT_EQ(0, rest->totalUpload(info.uploadUrl, static_cast<int64_t>(content.size()), readString, &content, nullptr,
                                 nullptr));
  EXPECT_EQ(content, contentOf(info.fileId));
}

TEST_F(UploadTest, MultiPartUploadIsCommittedAndReadBackByteForByte) {
  // Three parts of 1048576 bytes and a last one of 524295 make 3670023 bytes. The odd last size
  // would expose code that assumes parts of equal length.
  const size_t mib = 1024 * 1024;
  std::vector<std::string> parts = {patternBytes(mib, 11), patternBytes(mib, 12), patternBytes(mib, 13),
                                    patternBytes(mib / 2 + 7, 14)};
  std::string content;
  for (const auto& part : parts) content += part;
  UploadInfo info;
  FileItem existing;
  ASSERT_EQ(0, announce("big.bin", content, info, existing));

  // Parts arrive out of order; the list of parts held reports them by number.
  ASSERT_EQ(0, sendPart(info.uploadUrl, 3, parts[2]));
  ASSERT_EQ(0, sendPart(info.uploadUrl, 1, parts[0]));
  std::vector<PartInfo> held;
  ASSERT_EQ(0, rest->getUploadPart(info.uploadUrl, held));
  ASSERT_EQ(2u, held.size());
  EXPECT_EQ(1, held[0].partId);
  EXPECT_EQ(static_cast<int64_t>(mib), held[0].size);
  EXPECT_EQ(3, held[1].partId);

  // A memory-form part, then a streamed one.
  ASSERT_EQ(0, rest->partUpload(info.uploadUrl, 2, reinterpret_cast<unsigned char*>(&parts[1][0]),
                                static_cast<unsigned>(parts[1].size())));
  ASSERT_EQ(0, sendPart(info.uploadUrl, 4, parts[3]));
  // The list gives the order in which the parts are joined, not the order in which they were sent,
  // which was 3, 1, 2, 4.
  ASSERT_EQ(0, rest->partUploadComplete(info.uploadUrl, {1, 2, 3, 4}));

  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
  // EXPECT_EQ would do.
  EXPECT_TRUE(contentOf(info.fileId) == content);
  // Read back through the client as well.
  std::string url, readBack;
  ASSERT_EQ(0, rest->getDownloadUrl(alice, info.fileId, url));
  ASSERT_EQ(0,
            rest->downloadFile(url, 0, static_cast<int64_t>(content.size()), appendReadBack, &readBack, nullptr, nullptr));
  EXPECT_TRUE(readBack == content);
  // The recorded requests are held in one local variable, so begin, end and the iterator found
  // below belong to the same container.
  auto commits = server->requests();
  auto commit = std::find_if(commits.begin(), commits.end(),
                             [](const devserver::RecordedRequest& r) { return r.query == "commit"; });
  // This has to be an ASSERT, as the iterator is dereferenced right after it.
  ASSERT_NE(commits.end(), commit);
  EXPECT_EQ("PUT", commit->method);
  std::string body = bodyText(*commit);
  // The search is for literal text, including the spaces around the colon, so it depends on how
  // the client lays out its JSON. Comparing positions checks that the parts are listed in
  // ascending order.
  EXPECT_LT(body.find("\"partId\" : 1"), body.find("\"partId\" : 2"));
  EXPECT_LT(body.find("\"partId\" : 3"), body.find("\"partId\" : 4"));
  // Seven is the length of "partId=". Four matches for four parts show that no part was sent
  // twice, and that listing and committing use other queries.
  size_t partRequests = std::count_if(commits.begin(), commits.end(), [](const devserver::RecordedRequest& r) {
    return r.query.compare(0, 7, "partId=") == 0;
  });
  EXPECT_EQ(4u, partRequests);

  // The upload is finished: its address is no longer known.
  held.clear();
  EXPECT_EQ(-1404, rest->getUploadPart(info.uploadUrl, held));
}

// Parts are joined on the server as they arrive in order: a part sent again
// with other bytes, and a commit in another order, still store exactly the
// bytes the commit lists.
TEST_F(UploadTest, ResentAndReorderedPartsCommitTheLastBytes) {
  // The stale and the right second part are both 2000 bytes long, so a mix-up shows only in the
  // bytes and not in the total of 5000.
  const std::string first = patternBytes(3000, 21), stale = patternBytes(2000, 22), second = patternBytes(2000, 23);
  UploadInfo info;
  FileItem existing;
  ASSERT_EQ(0, announce("again.bin", first + second, info, existing));
  ASSERT_EQ(0, sendPart(info.uploadUrl, 1, first));
  ASSERT_EQ(0, sendPart(info.uploadUrl, 2, stale));
  ASSERT_EQ(0, sendPart(info.uploadUrl, 2, second));
  ASSERT_EQ(0, rest->partUploadComplete(info.uploadUrl, {1, 2}));
  EXPECT_TRUE(contentOf(info.fileId) == first + second);

  UploadInfo swapped;
  // The announced content starts with what is sent as part 2. Only a commit that follows the list
  // {2, 1} gives the announced bytes; joining by part number would give first + second instead.
  ASSERT_EQ(0, announce("swapped.bin", second + first, swapped, existing));
  ASSERT_EQ(0, sendPart(swapped.uploadUrl, 1, first));
  ASSERT_EQ(0, sendPart(swapped.uploadUrl, 2, second));
  ASSERT_EQ(0, rest->partUploadComplete(swapped.uploadUrl, {2, 1}));
  EXPECT_TRUE(contentOf(swapped.fileId) == second + first);
}

// The server hashes parts in the background: a commit sent at once after
// the last part waits for them and stores exactly the bytes sent, also when
// a part is sent again with other bytes while the earlier ones are joined.
TEST_F(UploadTest, CommitRightAfterTheLastPartStoresEveryByte) {
  std::vector<std::string> parts;
  std::string content;
  for (int i = 0; i < 12; ++i) {
    // Eleven parts of 262144 bytes and a last one of 262243 give 3145827 bytes. The second
    // argument runs from 40 to 51, so each part has its own pattern and a swapped part would be
    // noticed.
    parts.push_back(patternBytes(256 * 1024 + (i == 11 ? 99 : 0), 40 + i));
    content += parts.back();
  }
  UploadInfo info;
  FileItem existing;
  ASSERT_EQ(0, announce("background.bin", content, info, existing));
  for (int i = 0; i < 12; ++i) {
    // Part 7 goes first with stale bytes, then again with the right ones.
    if (i == 6) {
      // Index 6 is part number 7. The stale copy has the same length as the right one, so sizes
      // alone cannot show which of the two was stored.
      ASSERT_EQ(0, sendPart(info.uploadUrl, 7, patternBytes(parts[6].size(), 99)));
    }
    ASSERT_EQ(0, sendPart(info.uploadUrl, i + 1, parts[i]));
  }
  ASSERT_EQ(0, rest->partUploadComplete(info.uploadUrl, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_TRUE(contentOf(info.fileId) == content);
}

TEST_F(UploadTest, CommitOfAMissingPartIsANamedFailure) {
  std::string content = patternBytes(2000, 5);
  UploadInfo info;
  FileItem existing;
  ASSERT_EQ(0, announce("half.bin", content, info, existing));
  ASSERT_EQ(0, sendPart(info.uploadUrl, 1, content.substr(0, 1000)));
  // Part 2 was never sent. The commit is refused but the upload stays open, which the rest of the
  // test relies on.
  EXPECT_EQ(-9502, rest->partUploadComplete(info.uploadUrl, {1, 2}));  // "InvalidPart"
  // A commit whose bytes do not add up to the announced size.
  EXPECT_EQ(-9501, rest->partUploadComplete(info.uploadUrl, {1}));  // "InvalidParameter"
  ASSERT_EQ(0, sendPart(info.uploadUrl, 2, content.substr(1000)));
  // The same list that failed above now succeeds, because part 2 has arrived and the sizes add up
  // to 2000.
  EXPECT_EQ(0, rest->partUploadComplete(info.uploadUrl, {1, 2}));
  EXPECT_EQ(content, contentOf(info.fileId));
}

TEST_F(UploadTest, ExpiredAddressIsRefreshed) {
  std::string content = patternBytes(4096, 6);
  UploadInfo info;
  FileItem existing;
  ASSERT_EQ(0, announce("expiring.bin", content, info, existing));
  ASSERT_EQ(0, sendPart(info.uploadUrl, 1, content.substr(0, 2048)));
  // Part 1 must be sent before this point, as the address refuses parts afterwards. The later
  // commit needs it to have survived the change of address.
  ASSERT_TRUE(seed().expireUpload(info.uploadUrl));

  EXPECT_EQ(-1403, sendPart(info.uploadUrl, 2, content.substr(2048)));
  // Starting with text in the output shows that the call replaces it, and that the refused call at
  // the end of the test clears it.
  std::string fresh = "stale text";
  ASSERT_EQ(0, rest->refreshUploadURL(alice, info.fileId, info.uploadUrl, fresh));
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(info.uploadUrl, fresh);
  auto refresh =
      lastRequestTo(ufmPath("/files/" + std::to_string(alice) + "/" + std::to_string(info.fileId) + "/refreshurl"));
  // The old address travels in the request body, while the path names only the owner and the file.
  EXPECT_NE(std::string::npos, bodyText(refresh).find(info.uploadUrl));

  // The parts already received stay with the upload under its new address.
  ASSERT_EQ(0, sendPart(fresh, 2, content.substr(2048)));
  ASSERT_EQ(0, rest->partUploadComplete(fresh, {1, 2}));
  EXPECT_EQ(content, contentOf(info.fileId));

  // The old address is gone; refreshing it again is refused as unknown.
  EXPECT_EQ(-1404, rest->refreshUploadURL(alice, info.fileId, info.uploadUrl, fresh));
  EXPECT_TRUE(fresh.empty());
}

TEST_F(UploadTest, CancelForgetsTheUpload) {
  std::string content = patternBytes(3000, 7);
  UploadInfo info;
  FileItem existing;
  ASSERT_EQ(0, announce("cancelled.bin", content, info, existing));
  ASSERT_EQ(0, sendPart(info.uploadUrl, 1, content.substr(0, 1000)));
  ASSERT_EQ(0, rest->partUploadCancel(info.uploadUrl));
  EXPECT_EQ("DELETE", server->requests().back().method);

  std::vector<PartInfo> held;
  EXPECT_EQ(-1404, rest->getUploadPart(info.uploadUrl, held));
  // The status the server gives for an unknown upload is switched from 404 to 412. The result
  // follows it from -1404 to -1412, so the client passes on the HTTP status as minus 1000 minus
  // the status.
  seed().setUnknownUploadStatus(412);
  EXPECT_EQ(-1412, rest->getUploadPart(info.uploadUrl, held));
  EXPECT_EQ(-1412, sendPart(info.uploadUrl, 2, content.substr(1000)));
  EXPECT_TRUE(held.empty());
  EXPECT_EQ("", contentOf(info.fileId));
}

TEST_F(UploadTest, ProgressFunctionStopsTheTransfer) {
  std::string content = patternBytes(200000, 8);
  UploadInfo info;
  FileItem existing;
  ASSERT_EQ(0, announce("stopped.bin", content, info, existing));
  // The streamed whole form and the streamed part form both have to report the stop as -2042.
  // Neither may leave content behind.
  EXPECT_EQ(-2042, rest->totalUpload(info.uploadUrl, static_cast<int64_t>(content.size()), readString, &content,
                                     stopUploadAtOnce, nullptr));
  EXPECT_EQ(-2042, rest->partUpload(info.uploadUrl, 1, static_cast<int64_t>(content.size()), readString, &content,
                                    stopUploadAtOnce, nullptr));
  EXPECT_EQ("", contentOf(info.fileId));
}

TEST_F(UploadTest, RefusedArgumentsSendNothing) {
  std::string bytes = "abc";
  std::string out = "kept?";
  std::vector<PartInfo> held;
  // The count is taken before the first call and compared at the end, so a single request from
  // these calls would show.
  size_t before = server->requests().size();
  EXPECT_EQ(-1000, rest->totalUpload("", reinterpret_cast<unsigned char*>(&bytes[0]), 3));
  // This address does not lead to the fake server, so a request sent to it would not change the
  // count. Here it is the result -1000 that shows the refusal.
  EXPECT_EQ(-1000, rest->totalUpload("https://127.0.0.1:1/x", nullptr, 3));
  EXPECT_EQ(-1000, rest->totalUpload("https://127.0.0.1:1/x", 3, readString, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1000, rest->partUpload("", 1, 3, readString, &bytes, nullptr, nullptr));
  // A context without a read function is never read as if it were the bytes.
  EXPECT_EQ(-1000, rest->totalUpload("https://127.0.0.1:1/x", 3, nullptr, &bytes, nullptr, nullptr));
  EXPECT_EQ(-1000, rest->partUpload("https://127.0.0.1:1/x", 1, 3, nullptr, &bytes, nullptr, nullptr));
  EXPECT_EQ(-1000, rest->partUploadComplete("", {1}));
  EXPECT_EQ(-1000, rest->getUploadPart("", held));
  // The output is cleared even though the call is refused before anything is sent, so a caller
  // cannot go on with an old address.
  EXPECT_EQ(-1000, rest->refreshUploadURL(alice, 5, "", out));
  EXPECT_TRUE(out.empty());
  BatchPreUploadRequest batch;
  BatchPreUploadResponse response;
  // An entry is placed in the response beforehand. The batch without files then returns 0 and
  // leaves that entry in place, so the caller's lists are not reset.
  response.failedList.push_back(FailedInfo());
  EXPECT_EQ(0, rest->batchPreUpload(alice, batch, response));
  EXPECT_EQ(1u, response.failedList.size());
  EXPECT_EQ(before, server->requests().size());
}

TEST_F(UploadTest, PreUploadFailuresAreMapped) {
  UploadInfo info;
  FileItem existing;
  EXPECT_EQ(-9513, announce("lost.bin", "x", info, existing, 987654));  // "NoSuchFolder"
  addFolder(0, "taken");
  // The name belongs to a folder, yet it blocks a file of the same name in the same parent.
  EXPECT_EQ(-1409, announce("taken", "x", info, existing));
  // Another user's space is out of reach.
  int64_t bob = addUser("bob", "pw").cloudUserId;
  // The request is made with alice's client but names bob as the owner. Once she is a member of
  // his space, the same kind of request returns 0.
  EXPECT_EQ(-1403, announce("intruder.bin", "x", info, existing, 0, bob));
  seed().addSpaceMember(bob, alice);
  EXPECT_EQ(0, announce("member.bin", "x", info, existing, 0, bob));
}

TEST_F(UploadTest, BatchPreUploadSortsFilesIntoItsThreeLists) {
  const std::string known = patternBytes(1234, 9);
  int64_t folder = addFolder(0, "batch");
  addFile(0, "known.bin", known);
  addFolder(folder, "clash");

  BatchPreUploadRequest batch;
  batch.parent = folder;
  batch.rootFolderId = folder;
  // Each file is built for one list: the md5 of stored content makes the first an instant upload,
  // a new name without md5 gets the second an address, and the name of an existing folder makes
  // the third fail.
  BatchPreUploadFile same;
  same.name = "again.bin";
  same.size = 1234;
  same.md5 = devserver::md5Hex(known);
  BatchPreUploadFile fresh;
  fresh.name = "fresh.bin";
  fresh.size = 10;
  BatchPreUploadFile clash;
  clash.name = "clash";
  clash.size = 1;
  batch.files = {same, fresh, clash};

  BatchPreUploadResponse response;
  // The result is 0 although one file is refused. Failures of single files are reported only in
  // failedList, so a caller has to look there as well.
  ASSERT_EQ(0, rest->batchPreUpload(alice, batch, response));
  ASSERT_EQ(1u, response.uploadedList.size());
  EXPECT_EQ("again.bin", response.uploadedList[0].name);
  EXPECT_EQ(known, contentOf(response.uploadedList[0].id));
  ASSERT_EQ(1u, response.uploadUrlList.size());
  EXPECT_EQ("fresh.bin", response.uploadUrlList.front().name);
  ASSERT_EQ(1u, response.failedList.size());
  EXPECT_EQ("RepeatNameConflict", response.failedList.front().exception.code);

  std::string bytes = patternBytes(10, 10);
  // An address from a batch is used just like one from preUpload. This file was announced with its
  // size of 10 and no md5, so exactly 10 bytes are sent.
  ASSERT_EQ(
      0, rest->totalUpload(response.uploadUrlList.front().uploadUrl, reinterpret_cast<unsigned char*>(&bytes[0]), 10));
  EXPECT_EQ(bytes, contentOf(response.uploadUrlList.front().fileId));
  EXPECT_EQ(ufmPath("/files/" + std::to_string(alice) + "/multi"),
            lastRequestTo(ufmPath("/files/" + std::to_string(alice) + "/multi")).path);
}

TEST_F(UploadTest, VersionOperationsSendTheSameRequest) {
  int64_t file = addFile(0, "versioned.txt", "v1");
  // The two calls take their arguments in opposite order, owner then file here and file then owner
  // below. Both are 64-bit ids, so the compiler does not notice a swap.
  ASSERT_EQ(0, rest->createVersion(alice, file));
  ASSERT_EQ(0, rest->setFileVersion(file, alice));
  auto requests = requestsTo(ufmPath("/files/" + std::to_string(alice) + "/" + std::to_string(file) + "/versions"));
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("PUT", requests[0].method);
  EXPECT_EQ(requests[0].body, requests[1].body);
  // The stored file starts with one version and each of the two calls adds one, which makes three.
  EXPECT_EQ(3, nodeOf(file).versions);
  EXPECT_EQ(-1404, rest->createVersion(alice, file + 1000));
}

}  // namespace
