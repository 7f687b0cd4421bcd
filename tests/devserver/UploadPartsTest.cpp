// Multi-part uploads on the fake cloud server: a committed upload keeps its
// parts as the content's files, every reader reads across them, replaced and
// deleted contents leave no files behind, and a part that never arrives whole
// leaves the running fingerprint of the parts as it was.
#include "tools/devserver/DevServer.h"

#include "tools/devserver/FileStore.h"
#include "tools/devserver/Seeding.h"

#include "tests/devserver/TestHelpers.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using devserver::DevServer;
using devserver::Match;
using devserver::MatchKind;
using devserver::ScriptedReply;
using devserver::Service;
using devserver_test::Client;
using devserver_test::Fetch;
using devserver_test::Fetched;
using devserver_test::TempDir;

namespace {

// `size` bytes that differ with `seed` and with the position.
std::string bytesOf(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed) * 7) % 251);
  return out;
}

class UploadParts : public ::testing::Test {
 protected:
  // Starts a server over HTTPS or plain HTTP with the user alice; `restart`
  // starts it again on the state the last one saved.
  void start(bool tls, bool restart = false) {
    server.reset();
    devserver::Options options;
    options.tls = tls;
    options.certDir = dir.file("certs");
    options.dataDir = dir.file(tls ? "data-tls" : "data");
    options.persist = restart;
    server = std::make_unique<DevServer>(options);
    server->start();
    devserver::Seeding seed(*server);
    if (!restart) alice = seed.addUser("alice", "secret").cloudUserId;
    token = seed.issueTokens(alice).token;
  }

  Fetch request(const std::string& method, const std::string& body = std::string()) const {
    Fetch f;
    f.method = method;
    f.body = body;
    f.caFile = server->caCertFile();
    f.headers = {"Authorization: " + token};
    return f;
  }
  std::string files(const std::string& rest = std::string()) const {
    return server->baseUrl(Service::Ufm) + "/files/" + std::to_string(alice) + "/" + rest;
  }
  static Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
  }

  // Announces `content` under `name` with its MD5; returns the reply.
  Fetched announce(const std::string& name, const std::string& content) {
    Json::Value body(Json::objectValue);
    body["parent"] = 0;
    body["name"] = name;
    body["size"] = Json::Int64(content.size());
    body["md5"] = devserver::md5Hex(content);
    return client.perform(files(), request("PUT", Json::FastWriter().write(body)));
  }
  // The upload address of a pre-upload that must hand one out.
  std::string addressFor(const std::string& name, const std::string& content, int64_t* fileId = nullptr) {
    Fetched r = announce(name, content);
    EXPECT_EQ(200, r.status) << r.body;
    Json::Value value = parse(r.body);
    if (fileId != nullptr) *fileId = value["fileId"].asInt64();
    return value["uploadUrl"].asString();
  }
  long putPart(const std::string& url, int partId, const std::string& bytes) {
    return client.perform(url + "?partId=" + std::to_string(partId), request("PUT", bytes)).status;
  }
  Fetched commit(const std::string& url, const std::vector<int>& ids) {
    Json::Value body(Json::objectValue);
    body["parts"] = Json::Value(Json::arrayValue);
    for (int id : ids) {
      Json::Value part(Json::objectValue);
      part["partId"] = id;
      body["parts"].append(part);
    }
    return client.perform(url + "?commit", request("PUT", Json::FastWriter().write(body)));
  }
  // Uploads `parts` (sent in the order of `order`, numbers from 1) and
  // commits them in order; returns the file id.
  int64_t uploadInParts(const std::string& name, const std::vector<std::string>& parts,
                        const std::vector<int>& order) {
    std::string content;
    for (const std::string& part : parts) content += part;
    int64_t fileId = 0;
    const std::string url = addressFor(name, content, &fileId);
    std::vector<int> ids;
    for (int id : order) EXPECT_EQ(200, putPart(url, id, parts[static_cast<std::size_t>(id - 1)]));
    for (std::size_t i = 1; i <= parts.size(); ++i) ids.push_back(static_cast<int>(i));
    Fetched done = commit(url, ids);
    EXPECT_EQ(200, done.status) << done.body;
    return fileId;
  }
  // The bytes of a download of the file, whole or of the "Range" text.
  std::string download(int64_t fileId, const std::string& range = std::string()) {
    Fetched where = client.perform(files(std::to_string(fileId) + "/url"), request("GET"));
    EXPECT_EQ(200, where.status) << where.body;
    Fetch get = request("GET");
    if (!range.empty()) get.headers.push_back("Range: " + range);
    Fetched got = client.perform(parse(where.body)["downloadUrl"].asString(), get);
    EXPECT_EQ(range.empty() ? 200 : 206, got.status) << range;
    return got.body;
  }
  // The stored contents and parts in the data folder: how many files, how many bytes.
  std::pair<int, std::uintmax_t> stored() const {
    std::pair<int, std::uintmax_t> found{0, 0};
    for (const auto& entry : std::filesystem::directory_iterator(server->dataDir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("content-", 0) != 0 && name.rfind("part-", 0) != 0) continue;
      ++found.first;
      found.second += entry.file_size();
    }
    return found;
  }

  TempDir dir;
  std::unique_ptr<DevServer> server;
  Client client;
  int64_t alice = 0;
  std::string token;
};

// Sends the head of a part upload and half of its body on a connection of
// its own, then closes it.
void cutOffPart(unsigned short port, const std::string& url, int partId, const std::string& token,
                const std::string& bytes) {
  const std::string path = url.substr(url.find("/ufm/"));
  const std::string head = "PUT " + path + "?partId=" + std::to_string(partId) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token +
                           "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
  const std::string sent = head + bytes.substr(0, bytes.size() / 2);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  for (std::size_t at = 0; at < sent.size();) {
    ssize_t n = ::send(fd, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// The content of a committed upload is its parts as they came: downloads,
// whole and in ranges across the parts' ends, read across them over both
// transports (sendfile on plain HTTP, reads through TLS).
TEST_F(UploadParts, ACommittedUploadIsReadAcrossItsParts) {
  const std::vector<std::string> parts = {bytesOf(1000, 1), bytesOf(2500, 2), bytesOf(777, 3)};
  const std::string content = parts[0] + parts[1] + parts[2];
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    start(tls);
    const int64_t fileId = uploadInParts("parts.bin", parts, {2, 1, 3});
    EXPECT_TRUE(download(fileId) == content);
    struct Case {
      const char* range;
      std::size_t first;
      std::size_t count;
    };
    const Case cases[] = {
        {"bytes=0-999", 0, 1000},       // exactly the first part
        {"bytes=999-1000", 999, 2},     // the last byte of one part and the first of the next
        {"bytes=500-3999", 500, 3500},  // from the first part into the last
        {"bytes=1000-3499", 1000, 2500},
        {"bytes=4000-", 4000, 277},  // the tail of the last part
    };
    for (const Case& c : cases) EXPECT_TRUE(download(fileId, c.range) == content.substr(c.first, c.count)) << c.range;
    // The parts are the content: no joined copy, nothing left over.
    EXPECT_EQ(3, stored().first);
    EXPECT_EQ(content.size(), stored().second);
  }
}

// A content kept as parts is copied, replaced, saved and deleted like any
// other: an instant upload of the same bytes keeps them when the original is
// replaced, a restart reads them back, and deleting both leaves no file.
TEST_F(UploadParts, ReplacedCopiedAndDeletedContentsLeaveNoFilesBehind) {
  start(false);
  const std::vector<std::string> parts = {bytesOf(4096, 4), bytesOf(4096, 5), bytesOf(10, 6)};
  const std::string content = parts[0] + parts[1] + parts[2];
  const int64_t original = uploadInParts("a.bin", parts, {1, 2, 3});
  Fetched instant = announce("b.bin", content);
  ASSERT_EQ(201, instant.status) << instant.body;
  const int64_t copy = parse(instant.body)["id"].asInt64();

  // A new version of a.bin sent whole replaces the parts of the old one.
  const std::string replacement = bytesOf(300, 7);
  const std::string url = addressFor("a.bin", replacement);
  ASSERT_EQ(200, client.perform(url, request("PUT", replacement)).status);
  EXPECT_TRUE(download(original) == replacement);
  EXPECT_TRUE(download(copy) == content);
  EXPECT_EQ(4, stored().first);  // the copy's three parts and the new version
  EXPECT_EQ(content.size() + replacement.size(), stored().second);

  std::string error;
  ASSERT_TRUE(server->saveState(&error)) << error;
  start(false, true);
  EXPECT_TRUE(download(copy, "bytes=4000-8200") == content.substr(4000, 4201));

  for (int64_t id : {original, copy})
    EXPECT_EQ(200, client.perform(files(std::to_string(id)), request("DELETE")).status);
  EXPECT_EQ(0, stored().first);
}

// Part 2 hashed while it arrives, but cut off, refused or answered by a
// script: the parts' fingerprint goes on from part 1, so that the right
// part 2 and a commit in order store the content with its fingerprint.
TEST_F(UploadParts, APartThatIsNotTakenLeavesTheFingerprintAsItWas) {
  start(false);
  int seed = 8;
  for (const char* how : {"cut off", "refused", "scripted"}) {
    SCOPED_TRACE(how);
    const std::vector<std::string> parts = {bytesOf(200000, seed), bytesOf(300000, seed + 1), bytesOf(1234, seed + 2)};
    const std::string content = parts[0] + parts[1] + parts[2];
    const std::string spoiled = bytesOf(parts[1].size(), seed + 3);
    seed += 4;
    int64_t fileId = 0;
    const std::string url = addressFor(std::string(how) + ".bin", content, &fileId);
    ASSERT_EQ(200, putPart(url, 1, parts[0]));
    const std::string what = how;
    if (what == "cut off") {
      cutOffPart(server->port(), url, 2, token, spoiled);
    } else if (what == "refused") {
      Fetch stranger = request("PUT", spoiled);
      stranger.headers = {"Authorization: not-a-token"};
      EXPECT_EQ(401, client.perform(url + "?partId=2", stranger).status);
    } else {
      server->script(Match{"PUT", "*partId=2", MatchKind::Glob, true}, ScriptedReply::error(500, "InternalError"), 1);
      EXPECT_EQ(500, putPart(url, 2, spoiled));
    }
    ASSERT_EQ(200, putPart(url, 2, parts[1]));
    ASSERT_EQ(200, putPart(url, 3, parts[2]));
    Fetched done = commit(url, {1, 2, 3});
    EXPECT_EQ(200, done.status) << done.body;
    EXPECT_TRUE(download(fileId) == content);
  }
}
