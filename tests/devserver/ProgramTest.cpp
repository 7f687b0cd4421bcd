// Tests of the vendrel-devserver program: it says where it listens, serves,
// takes its users and settings from the command line, keeps its data across
// restarts and ends cleanly on SIGTERM.
#include "tests/devserver/TestHelpers.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// Runs the built program as a real child process and checks it only from outside: through its
// arguments, its stdout, its HTTP replies and its exit status. Child starts it, hands out its
// output line by line and ends it. The tests take the server's address from the first printed
// line, so that line must be read before a request can be sent. Requests go through
// devserver_test::Client, and the last test runs two processes one after the other on the same
// data folder.
extern char** environ;

namespace {

// A child process whose stdout is read through a pipe.
struct Child {
  // Above 0 only while a child is still to be reaped. Whoever waits for the child sets this back
  // to -1, so that the destructor cannot signal a process number the system has since given to
  // another process.
  pid_t pid = -1;
  // Null until start() succeeds, so line() may be called only after that. Owns the read end of the
  // pipe.
  FILE* out = nullptr;

  // Starts the program with the arguments; returns success.
  bool start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order added: stdout must become a copy of the write
    // end before the original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn call; the list must end with a null
    // pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Uses argv[0] as a path, without a PATH search, and reports failure by its return value
    // instead of errno.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent must also give up its write end, or line() would block instead of seeing the end
    // of the output once the child has exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      // After a failed spawn the value of pid is unspecified.
      pid = -1;
      return false;
    }
    out = ::fdopen(fds[0], "r");
    return out != nullptr;
  }
  // Returns the next line of its stdout without the line end ("" at the end).
  std::string line() {
    // Blocks until a line arrives; one longer than 1023 bytes comes back in pieces over several
    // calls.
    char buf[1024];
    if (!std::fgets(buf, sizeof buf, out)) return std::string();
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Sends the signal and returns the exit status (-1 when it did not exit normally).
  int stop(int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    // A child killed by the signal gives -1, so an expected 0 proves that the program caught the
    // signal and exited by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Finds a live child when a failed ASSERT left the test early. The check matters: kill() with -1
  // would signal every process the user may signal.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
  }
};

const std::string kProgram = std::string(VENDREL_TEST_PROGRAM_DIR) + "/vendrel-devserver";

}  // namespace

TEST(Program, PrintsWhereItListensServesHttpsAndStopsOnSigterm) {
  // Declared before the child, so it is destroyed after it: the process is gone before its folder
  // is removed.
  devserver_test::TempDir dir;
  Child child;
  ASSERT_TRUE(child.start({kProgram, "--port", "0", "--gen-certs", dir.file("certs"), "--data-dir", dir.file("data")}));
  const std::string first = child.line();
  const std::string prefix = "listening on https://127.0.0.1:";
  ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
  const std::string origin = first.substr(std::string("listening on ").size());

  devserver_test::Client client;
  devserver_test::Fetch f;
  // The client verifies both chain and host name, so the request passes only if the certificate
  // was issued under this CA and covers 127.0.0.1.
  f.caFile = dir.file("certs/ca.pem");
  devserver_test::Fetched r = client.perform(origin + "/cloudapp/api/v1/serverurl?type=uam", f);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(origin + "/uam"), std::string::npos) << r.body;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("data")));

  EXPECT_EQ(child.stop(SIGTERM), 0);
}

TEST(Program, PlainHttpOnRequestAndBadOptionsRefused) {
  Child child;
  ASSERT_TRUE(child.start({kProgram, "--tls", "off"}));
  const std::string first = child.line();
  ASSERT_EQ(first.rfind("listening on http://127.0.0.1:", 0), 0u) << first;
  devserver_test::Client client;
  devserver_test::Fetched r =
      client.perform(first.substr(std::string("listening on ").size()) + "/cloudapp/api/v1/serverurl?type=ufm");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(child.stop(SIGINT), 0);

  for (std::vector<std::string> bad :
       {std::vector<std::string>{kProgram, "--tls", "maybe"}, std::vector<std::string>{kProgram, "--port", "70000"},
        std::vector<std::string>{kProgram, "--bogus", "1"}}) {
    Child refused;
    ASSERT_TRUE(refused.start(bad));
    // No signal is sent here: the program has to end by itself, with status 2.
    int status = 0;
    ::waitpid(refused.pid, &status, 0);
    refused.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad[1];
  }
}

namespace {

// Parses a JSON reply; null when it is not JSON.
Json::Value parseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

// Returns the value after `prefix` in a line, or "" when the line differs.
std::string after(const std::string& line, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the start of the line. A line that
  // equals the prefix also gives "".
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

}  // namespace

TEST(Program, UsersVerificationCodesChannelAndDataThatOutliveARestart) {
  devserver_test::TempDir dir;
  const std::string data = dir.file("data");
  Child child;
  // The later requests use the parts of the --user value as login name, password, mobile and
  // verification code.
  ASSERT_TRUE(child.start({kProgram, "--tls", "off", "--data-dir", data, "--user", "alice:pw1:13800000000:424242",
                           "--app-credential", "the credential", "--health-token", "h7", "--websocket-port", "0"}));
  const std::string origin = after(child.line(), "listening on ");
  ASSERT_FALSE(origin.empty());
  EXPECT_EQ(after(child.line(), "data folder: "), data);
  EXPECT_EQ(after(child.line(), "websocket channel: ").rfind("ws://127.0.0.1:", 0), 0u);

  devserver_test::Client client;
  devserver_test::Fetch post;
  post.method = "POST";
  post.headers = {"x-device-type: pc", "Content-Type: application/json"};
  post.body = R"({"loginName":"alice","password":"pw1"})";
  devserver_test::Fetched login = client.perform(origin + "/cloudapp/api/v1/login", post);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = parseJson(login.body)["token"].asString();
  const int64_t owner = parseJson(login.body)["cloudUserId"].asInt64();
  ASSERT_FALSE(token.empty());

  // The health check takes the credential and the token given.
  devserver_test::Fetch health;
  health.headers = {"Authorization: the credential"};
  EXPECT_EQ(client.perform(origin + "/cloudapp/checkRealServerHealth.h7", health).status, 200);
  health.headers = {"Authorization: another"};
  EXPECT_EQ(client.perform(origin + "/cloudapp/checkRealServerHealth.h7", health).status, 401);

  // The verification code of the mobile is the one given.
  post.body = R"({"mobile":"13800000000"})";
  EXPECT_EQ(client.perform(origin + "/cloudapp/api/v1/verifyCodeLogin/sendVerifyCode", post).status, 200);
  post.body = R"({"mobile":"13800000000","verifyCode":"424242"})";
  EXPECT_EQ(client.perform(origin + "/cloudapp/api/v1/verifyCodeLogin/verifyCodeCheck", post).status, 200);

  // Upload a file.
  devserver_test::Fetch put;
  put.method = "PUT";
  put.headers = {"Authorization: " + token, "Content-Type: application/json"};
  // The announced size is the length of "kept bytes!", 11 bytes, which is sent next to the
  // uploadUrl of the reply.
  put.body = R"({"name":"kept.txt","parent":0,"size":11})";
  devserver_test::Fetched announced = client.perform(origin + "/ufm/api/v1/files/" + std::to_string(owner) + "/", put);
  ASSERT_EQ(announced.status, 200) << announced.body;
  const int64_t fileId = parseJson(announced.body)["fileId"].asInt64();
  put.body = "kept bytes!";
  EXPECT_EQ(client.perform(parseJson(announced.body)["uploadUrl"].asString(), put).status, 200);
  // Waits for the exit, so the state file is checked, and the second process started, only after
  // the first is gone.
  EXPECT_EQ(child.stop(SIGTERM), 0);
  EXPECT_TRUE(std::filesystem::exists(data + "/devserver-state.json"));

  // After a restart the user, its token and the file are still there.
  Child again;
  // No --user this time: alice can come only from the data folder. The port may differ, so
  // requests now use the newly printed address.
  ASSERT_TRUE(again.start({kProgram, "--tls", "off", "--data-dir", data}));
  const std::string second = after(again.line(), "listening on ");
  ASSERT_FALSE(second.empty());
  devserver_test::Fetch get;
  get.headers = {"Authorization: " + token};
  devserver_test::Fetched located = client.perform(
      second + "/ufm/api/v1/files/" + std::to_string(owner) + "/" + std::to_string(fileId) + "/url", get);
  ASSERT_EQ(located.status, 200) << located.body;
  devserver_test::Fetched content = client.perform(parseJson(located.body)["downloadUrl"].asString(), get);
  EXPECT_EQ(content.body, "kept bytes!");
  // The token worked above; this shows that the password was kept too.
  post.body = R"({"loginName":"alice","password":"pw1"})";
  EXPECT_EQ(client.perform(second + "/cloudapp/api/v1/login", post).status, 200);
  EXPECT_EQ(again.stop(SIGTERM), 0);
}
