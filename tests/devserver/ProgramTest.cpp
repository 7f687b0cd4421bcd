// Tests of the vendrel-devserver program: it says where it listens, serves,
// and ends cleanly on SIGTERM.
#include "tests/devserver/TestHelpers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// A child process whose stdout is read through a pipe.
struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;

    // Starts the program with the arguments; returns success.
    bool start(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid = -1;
            return false;
        }
        out = ::fdopen(fds[0], "r");
        return out != nullptr;
    }
    // Returns the next line of its stdout without the line end ("" at the end).
    std::string line() {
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
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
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
    devserver_test::TempDir dir;
    Child child;
    ASSERT_TRUE(child.start({kProgram, "--port", "0", "--gen-certs", dir.file("certs"), "--data-dir",
                             dir.file("data")}));
    const std::string first = child.line();
    const std::string prefix = "listening on https://127.0.0.1:";
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
    const std::string origin = first.substr(std::string("listening on ").size());

    devserver_test::Client client;
    devserver_test::Fetch f;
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

    for (std::vector<std::string> bad : {std::vector<std::string>{kProgram, "--tls", "maybe"},
                                         std::vector<std::string>{kProgram, "--port", "70000"},
                                         std::vector<std::string>{kProgram, "--bogus", "1"}}) {
        Child refused;
        ASSERT_TRUE(refused.start(bad));
        int status = 0;
        ::waitpid(refused.pid, &status, 0);
        refused.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << bad[1];
    }
}
