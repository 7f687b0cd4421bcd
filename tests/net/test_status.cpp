// Login-status and device-switch operations of RestClient against the fake
// server: the bodies, the percent-encoded device headers and the replies.
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>

#include "test_files_support.h"
#include "tools/devserver/MiscState.h"

using filestest::FileFixture;

namespace {

using resttest::parseBody;

// Calls GetLoginStatus and SwitchDevices on the fixture's client and checks both ends of each
// exchange. The recorded HTTP request shows what went over the wire, while the last device call in
// the seeded server state shows what the server understood. Scripted replies and an unknown token
// then drive the failure paths, where the output string must keep its earlier value.
class StatusTest : public FileFixture {
 protected:
  devserver::DeviceCall lastDeviceCall() {
    std::vector<devserver::DeviceCall> calls = seed().deviceCalls();
    return calls.empty() ? devserver::DeviceCall() : calls.back();
  }
};

TEST_F(StatusTest, LoginStatusSendsTheDeviceAndReadsTheStatus) {
  seed().setLoginStatus("alice", "locked");
  std::string status;
  // The second argument is the domain. An empty one goes out as the text "empty", while the single
  // space used further down is sent unchanged.
  ASSERT_EQ(0, rest->GetLoginStatus("alice", "", "SN-1", "pc", "Linux", "Caf\xc3\xa9 desk", "3.1", status));
  EXPECT_EQ("locked", status);
  auto request = lastRequestTo("/uam/api/v1/loginStatus");
  Json::Value body = parseBody(request.body);
  EXPECT_EQ("alice", body["loginName"].asString());
  EXPECT_EQ("empty", body["domain"].asString());
  // Header names and values go out percent-encoded byte by byte.
  EXPECT_EQ("Caf%C3%A9%20desk", request.header("x-device-name"));
  // The server keeps the device headers decoded: "Caf%C3%A9%20desk" on the wire is again the UTF-8
  // bytes C3 A9 and a space here.
  devserver::DeviceCall call = lastDeviceCall();
  EXPECT_EQ("Caf\xc3\xa9 desk", call.headers["x-device-name"]);
  EXPECT_EQ("SN-1", call.headers["x-device-sn"]);
  EXPECT_EQ("pc", call.headers["x-device-type"]);
  EXPECT_EQ("Linux", call.headers["x-device-os"]);
  EXPECT_EQ("3.1", call.headers["x-client-version"]);

  ASSERT_EQ(0, rest->GetLoginStatus("alice", " ", "SN-1", "pc", "Linux", "desk", "3.1", status));
  EXPECT_EQ(" ", parseBody(lastRequestTo("/uam/api/v1/loginStatus").body)["domain"].asString());

  // A number in "loginStatus" leaves the text; failures leave it too.
  devserver::ScriptedReply numeric;
  numeric.body = R"({"loginStatus":3})";
  // The script answers one request only, so the "nobody" call below gets the server's own 404,
  // returned as -1404.
  server->script({"POST", "/uam/api/v1/loginStatus"}, numeric, 1);
  status = "kept";
  EXPECT_EQ(0, rest->GetLoginStatus("alice", "", "SN-1", "pc", "Linux", "desk", "3.1", status));
  EXPECT_EQ("kept", status);
  EXPECT_EQ(-1404, rest->GetLoginStatus("nobody", "", "SN-1", "pc", "Linux", "desk", "3.1", status));
  EXPECT_EQ("kept", status);
}

TEST_F(StatusTest, SwitchDevicesSendsMobileAndLanguage) {
  seed().changeUser(alice, [](devserver::Account& a) { a.mobile = "13800000000"; });
  std::string result;
  ASSERT_EQ(0, rest->SwitchDevices("13800000000", "ignored", "SN-2", "pc", "Linux", "laptop", "3.1", "en", result));
  EXPECT_EQ("success", result);
  Json::Value body = parseBody(lastRequestTo("/uam/api/v1/users/switchDevices").body);
  EXPECT_EQ("13800000000", body["mobile"].asString());
  EXPECT_EQ("en", body["language"].asString());
  EXPECT_FALSE(body.isMember("ignored"));
  EXPECT_EQ("laptop", lastDeviceCall().headers["x-device-name"]);

  server->script({"POST", "/uam/api/v1/users/switchDevices"},
                 devserver::ScriptedReply::error(401, "ClientUnauthorized"), 1);
  result = "kept";
  // The error code in the body refines the status: 401 with "ClientUnauthorized" becomes -1021,
  // while the 401 for an unknown token below stays -1401, that is -(1000 + 401).
  EXPECT_EQ(-1021, rest->SwitchDevices("13800000000", "", "SN-2", "pc", "Linux", "laptop", "3.1", "en", result));
  EXPECT_EQ("kept", result);
  auto stranger = client("not-a-token");
  EXPECT_EQ(-1401, stranger->SwitchDevices("1", "", "SN", "pc", "Linux", "x", "3.1", "en", result));
}

}  // namespace
