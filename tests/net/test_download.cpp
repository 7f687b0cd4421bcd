// Download operations of RestClient against the fake server: download
// addresses, ranges into memory and streamed to a write function, refused
// arguments, stopped transfers and the size of a PDF rendering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ResultCodes.h"
#include "net/records/DataBuffer.h"
#include "test_files_support.h"

using filestest::FileFixture;
using filestest::patternBytes;

namespace {

// Write function of the streamed download: appends each chunk to the
// std::string held in the record's data field.
int appendChunk(const void* data, unsigned size, void* record) {
  // The cast holds only if the caller passed a std::string as its record, as the tests here do
  // with &received.
  auto* target = reinterpret_cast<std::string*>(static_cast<DATA_BUFFER_STRU*>(record)->data);
  target->append(static_cast<const char*>(data), size);
  // Returning the full size accepts the chunk; a smaller number would count as a failed write.
  return static_cast<int>(size);
}

// Accepts nothing of a chunk, which ends the transfer with -2023.
int refuseChunk(const void*, unsigned, void*) { return 0; }

// A nonzero return from the progress function stops the transfer, reported as -2042.
int stopAtOnce(void*, int64_t, int64_t, int64_t, int64_t) { return 1; }

class DownloadTest : public FileFixture {
 protected:
  std::string addressOf(int64_t file) {
    std::string url;
    // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
    // that returns a string. On failure the caller goes on with whatever url holds.
    EXPECT_EQ(0, rest->getDownloadUrl(alice, file, url));
    return url;
  }
};

TEST_F(DownloadTest, DownloadAddressesAndSizes) {
  int64_t file = addFile(0, "report.pdf", patternBytes(3000));
  std::string url = addressOf(file);
  // Position 0 makes this a prefix check; the port that follows is left open.
  EXPECT_EQ(0u, url.find("https://127.0.0.1:")) << url;

  DownloadFile pdf;
  ASSERT_EQ(0, rest->getNewDownloadUrl(alice, file, pdf, true));
  EXPECT_FALSE(pdf.downloadUrl.empty());
  EXPECT_EQ(3000, pdf.fileTotalSize);
  EXPECT_EQ("convertPdf=true", server->requests().back().query);
  ASSERT_EQ(0, rest->getNewDownloadUrl(alice, file, pdf, false));
  EXPECT_EQ("convertPdf=false", server->requests().back().query);

  // No dispatch of error names here: a named 404 stays -1404.
  std::string kept = "unchanged";
  EXPECT_EQ(-1404, rest->getDownloadUrl(alice, file + 999, kept));
  EXPECT_EQ("unchanged", kept);
}

TEST_F(DownloadTest, RangeIntoMemory) {
  const std::string content = patternBytes(2 * 1024 * 1024 + 100, 3);
  std::string url = addressOf(addFile(0, "big.bin", content));

  // The 16 bytes past the asked range are a guard: if the client writes beyond count, the 0xEE at
  // index 4096 is lost.
  std::vector<unsigned char> target(4096 + 16, 0xEE);
  int64_t count = 4096;
  ASSERT_EQ(0, rest->downloadFile(url, target.data(), count, 1048576));
  EXPECT_EQ(4096, count);
  EXPECT_EQ(content.substr(1048576, 4096), std::string(target.begin(), target.begin() + 4096));
  EXPECT_EQ(0xEE, target[4096]);
  // Both ends of a range are inclusive, so the last byte is 1048576 + 4096 - 1 = 1052671.
  EXPECT_EQ("bytes=1048576-1052671", server->requests().back().header("Range"));

  // Near the end the reply is shorter than asked: only what came is written.
  std::fill(target.begin(), target.end(), 0xEE);
  // The count goes in as the room asked for and comes back as the bytes written: 1024 asked, 100
  // left in the file, so 100.
  count = 1024;
  ASSERT_EQ(0, rest->downloadFile(url, target.data(), count, static_cast<int64_t>(content.size()) - 100));
  EXPECT_EQ(100, count);
  EXPECT_EQ(content.substr(content.size() - 100), std::string(target.begin(), target.begin() + 100));
  EXPECT_EQ(0xEE, target[100]);
}

TEST_F(DownloadTest, ReplyThatIgnoresTheRangeIsCutToTheAskedCount) {
  std::string url = addressOf(addFile(0, "plain.bin", "x"));
  devserver::ScriptedReply whole;
  whole.status = 200;
  whole.bodySize = 5000;
  // The script answers in place of the one-byte file, with 5000 bytes and status 200 as if the
  // Range header had not been read.
  server->script({"GET", "/ufm/api/v1/downloads/*", devserver::MatchKind::Glob}, whole, 1);

  std::vector<unsigned char> target(1024 + 8, 0xEE);
  int64_t count = 1024;
  // Accepted because the offset is 0: the whole body then begins with the bytes asked for, and the
  // first 1024 of them are kept.
  ASSERT_EQ(0, rest->downloadFile(url, target.data(), count, 0));
  EXPECT_EQ(1024, count);
  EXPECT_EQ(devserver::patternBody(1024), std::string(target.begin(), target.begin() + 1024));
  EXPECT_EQ(0xEE, target[1024]);
}

// A reply must carry the bytes from the asked offset, else nothing reaches
// the caller: a whole-file 200 or a 206 from elsewhere to a range past 0.
TEST_F(DownloadTest, ReplyFromAnotherOffsetIsRefused) {
  std::string url = addressOf(addFile(0, "ranged.bin", "x"));
  const devserver::Match downloads{"GET", "/ufm/api/v1/downloads/*", devserver::MatchKind::Glob};
  struct Case {
    const char* name;
    int status;
    const char* contentRange;  // "" for none
    int64_t offset;
    int expected;
  };
  // A 200 is good only for offset 0. A 206 must name the asked offset in its Content-Range;
  // without that header it is refused, since nothing tells where its bytes start.
  const Case cases[] = {
      {"whole body for a range past 0", 200, "", 100, RC_RANGE_NOT_HONOURED},
      {"partial reply from 0", 206, "bytes 0-99/5000", 100, RC_RANGE_NOT_HONOURED},
      {"partial reply without its range", 206, "", 100, RC_RANGE_NOT_HONOURED},
      {"partial reply from the asked offset", 206, "bytes 100-199/5000", 100, 0},
      {"whole body for a range from 0", 200, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::ScriptedReply reply;
    reply.status = c.status;
    if (*c.contentRange != '\0') reply.headers.push_back({"Content-Range", c.contentRange});
    reply.bodySize = 100;
    server->clearScripts();
    // Two uses, one for the streamed and one for the in-memory download of each case. Clearing
    // first keeps a use left over by a failed case from answering the next one.
    server->script(downloads, reply, 2);

    std::string received;
    EXPECT_EQ(c.expected, rest->downloadFile(url, c.offset, 100, appendChunk, &received, nullptr, nullptr));
    // On refusal the string is still empty, so the offset has to be checked before the first chunk
    // goes to the write function.
    EXPECT_EQ(c.expected == 0 ? devserver::patternBody(100) : std::string(), received);

    std::vector<unsigned char> target(100, 0xEE);
    int64_t count = 100;
    EXPECT_EQ(c.expected, rest->downloadFile(url, target.data(), count, c.offset));
    // The in-memory form keeps the same rule: after a refusal all 100 bytes still hold their 0xEE
    // fill.
    EXPECT_EQ(c.expected == 0 ? devserver::patternBody(100) : std::string(100, '\xEE'),
              std::string(target.begin(), target.end()));
  }
  server->clearScripts();
}

TEST_F(DownloadTest, StreamedRangesRebuildTheFile) {
  const std::string content = patternBytes(1536 * 1024 + 3, 5);
  std::string url = addressOf(addFile(0, "stream.bin", content));
  std::string received;
  const int64_t half = 700000;
  ASSERT_EQ(0, rest->downloadFile(url, 0, half, appendChunk, &received, nullptr, nullptr));
  // The second range starts where the first ended and takes the remaining 872867 of 1572867 bytes.
  // Both append to one string, so a gap, an overlap or a changed order would show.
  ASSERT_EQ(0, rest->downloadFile(url, half, static_cast<int64_t>(content.size()) - half, appendChunk, &received,
                                  nullptr, nullptr));
  // A plain comparison keeps a failure from printing both texts of about 1.5 MB.
  EXPECT_TRUE(received == content);
}

TEST_F(DownloadTest, StreamedFailures) {
  std::string url = addressOf(addFile(0, "f.bin", patternBytes(300000, 6)));
  std::string received;
  // Counted before the four refused calls (empty address, zero length, no record, no write
  // function). The same count afterwards proves that they were turned down without a request.
  size_t before = server->requests().size();
  EXPECT_EQ(-1000, rest->downloadFile("", 0, 10, appendChunk, &received, nullptr, nullptr));
  EXPECT_EQ(-1000, rest->downloadFile(url, 0, 0, appendChunk, &received, nullptr, nullptr));
  EXPECT_EQ(-1000, rest->downloadFile(url, 0, 10, appendChunk, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1000, rest->downloadFile(url, 0, 10, nullptr, &received, nullptr, nullptr));
  EXPECT_EQ(before, server->requests().size());

  EXPECT_EQ(-2023, rest->downloadFile(url, 0, 300000, refuseChunk, &received, nullptr, nullptr));
  EXPECT_EQ(-2042, rest->downloadFile(url, 0, 300000, appendChunk, &received, stopAtOnce, nullptr));

  // A dropped connection is a transport failure; the client stays usable.
  devserver::ScriptedReply drop;
  drop.drop = true;
  // (libcurl sends a request again once when a reused connection drops it.)
  server->script({"GET", "/ufm/api/v1/downloads/*", devserver::MatchKind::Glob}, drop, 2);
  // Only an upper bound is checked, so the test doesn't depend on which transport error the drop
  // turns into.
  EXPECT_LE(rest->downloadFile(url, 0, 10, appendChunk, &received, nullptr, nullptr), -2001);
  server->clearScripts();
  // Chunks from the earlier transfers may still be in the string, and the size check below must
  // see only the 10 new bytes.
  received.clear();
  EXPECT_EQ(0, rest->downloadFile(url, 0, 10, appendChunk, &received, nullptr, nullptr));
  EXPECT_EQ(10u, received.size());
}

TEST_F(DownloadTest, PdfSizeOfAnObjectWhoseIdIsEncoded) {
  // The id holds a slash, a space, a two-byte character and a question mark. The store is keyed by
  // the raw id while the path carries it encoded; as %2F the slash stays inside one path segment.
  const std::string objectId = "a/b c\xC3\xA9?x";
  seed().setPdfSize("42/" + objectId, 987654);
  DownloadFile pdf;
  ASSERT_EQ(0, rest->GetDownloadPdfSize(42, logintest::wide(objectId), pdf));
  EXPECT_EQ(987654, pdf.fileTotalSize);
  EXPECT_EQ("/cloudapp/api/v1/file/download/42/a%2Fb%20c%C3%A9%3Fx/size", server->requests().back().target);

  // The 5 marks the old value: a failed lookup, here under another owner number, must leave the
  // record as it was.
  pdf.fileTotalSize = 5;
  EXPECT_EQ(-1404, rest->GetDownloadPdfSize(43, logintest::wide(objectId), pdf));
  EXPECT_EQ(5, pdf.fileTotalSize);
}

TEST_F(DownloadTest, AnotherUsersTokenCannotRead) {
  std::string url = addressOf(addFile(0, "private.bin", "secret bytes"));
  int64_t bob = addUser("bob", "pw").cloudUserId;
  auto bobClient = client(tokensOf(bob).token);
  std::string received;
  std::string other;
  EXPECT_EQ(-1403, bobClient->getDownloadUrl(alice, 1, other));
  // The address was issued to alice and is valid, yet holding it isn't enough: the request is
  // judged by bob's token too.
  EXPECT_EQ(-1403, bobClient->downloadFile(url, 0, 5, appendChunk, &received, nullptr, nullptr));
}

}  // namespace
