// Fault-report upload of RestClient against the fake server: the exact
// multipart body, the headers, the path prefix and the refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "test_files_support.h"
#include "tools/devserver/MiscState.h"

using filestest::FileFixture;

namespace {

const std::string kBoundary = "----UgeMtyBcewIccujvcfCPXo6rGKjJCb2HB8";

// The body the client must send for the given values.
std::string expectedBody(const std::string& account, const std::string& version, const std::string& file,
                         const std::string& archive) {
  auto field = [](const std::string& name, const std::string& value) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data;name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  return field("account", account) + field("clientVersion", version) + field("osInfo", "pc") + "--" + kBoundary +
         "\r\nContent-Disposition: form-data;name=\"files[]\";filename=\"" + file +
         "\"\r\nContent-Type: applicaiton/octet-stream\r\n\r\n" + archive + "\r\n--" + kBoundary + "--\r\n";
}

class FaultTest : public FileFixture {
 protected:
  size_t reports() { return seed().faultReports().size(); }
};

TEST_F(FaultTest, SendsTheArchiveUnchangedInTheForm) {
  // Zero bytes, line ends and the boundary text itself travel unchanged.
  std::string archive = std::string("PK\0\r\n", 5) + "x--" + kBoundary + std::string("\0\xff", 2);
  ASSERT_EQ(0, rest->uploadLogZip("alice", "3.1.0", "logs.zip", &archive[0], static_cast<int64_t>(archive.size()),
                                  aliceToken, ""));
  auto request = lastRequestTo("/cloudapp/api/v1/fault/report");
  EXPECT_EQ(expectedBody("alice", "3.1.0", "logs.zip", archive), request.body);
  EXPECT_EQ("multipart/form-data;boundary=" + kBoundary, request.header("Content-Type"));
  EXPECT_EQ(aliceToken, request.header("Authorization"));
  EXPECT_TRUE(request.hasHeader("Date"));
  // Beside those three, only what libcurl itself adds to a POST.
  for (const devserver::Header& header : request.headers) {
    std::string name = header.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(name == "authorization" || name == "content-type" || name == "date" || name == "host" ||
                name == "accept" || name == "content-length" || name == "expect")
        << header.name;
  }
  devserver::FaultReport report = seed().faultReports().back();
  EXPECT_EQ(archive, report.archive);
  EXPECT_EQ("pc", report.osInfo);
  EXPECT_EQ("logs.zip", report.fileName);
  EXPECT_EQ("applicaiton/octet-stream", report.contentType);
}

TEST_F(FaultTest, EmptyArchivePrefixAndRefusals) {
  char none = 0;
  ASSERT_EQ(0, rest->uploadLogZip("alice", "3.1.0", "empty.zip", &none, 0, aliceToken, "/api"));
  auto request = lastRequestTo("/cloudapp/api/v1/api/fault/report");
  EXPECT_EQ(expectedBody("alice", "3.1.0", "empty.zip", ""), request.body);

  // A whole address as prefix replaces the configured server.
  ASSERT_EQ(0, rest->uploadLogZip("alice", "3.1.0", "a.zip", &none, 0, aliceToken, server->origin()));
  lastRequestTo("/fault/report");
  EXPECT_EQ(2u, reports());

  // No archive: nothing is sent.
  size_t before = server->requests().size();
  EXPECT_EQ(-1000, rest->uploadLogZip("alice", "3.1.0", "a.zip", nullptr, 4, aliceToken, ""));
  EXPECT_EQ(before, server->requests().size());
  // A token the server does not know: 401 "Unauthorized" on this path.
  EXPECT_EQ(-1007, rest->uploadLogZip("alice", "3.1.0", "a.zip", &none, 0, "bogus", ""));
  // A file name with a quote breaks the form, which the server refuses.
  EXPECT_EQ(-1400, rest->uploadLogZip("alice", "3.1.0", "a\".zip", &none, 0, aliceToken, ""));
  EXPECT_EQ(2u, reports());
}

}  // namespace
