// vendrel-devserver: runs the fake cloud server until SIGINT or SIGTERM.
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"
#include "tools/devserver/WebsocketEndpoint.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// A user given on the command line.
struct UserOption {
  // Never empty once parseUser has returned true; the password, by contrast, may be.
  std::string loginName;
  std::string password;
  // Empty means none was given, and main then leaves the account's number as it is.
  std::string mobile;
  std::string code;  // fixed verification code ("" for a random one)
};

// Parses "<name>:<password>[:<mobile>[:<code>]]"; false when malformed.
bool parseUser(const std::string& text, UserOption& out) {
  // Splits at every colon, so no field can itself contain one. "ann:pw:555:42" gives four parts,
  // "ann" gives one, and "ann:" gives two, the second empty.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Only the name has to be non-empty: "ann:" passes with an empty password, while ":pw" fails.
  if (parts.size() < 2 || parts.size() > 4 || parts[0].empty()) return false;
  out.loginName = parts[0];
  out.password = parts[1];
  out.mobile = parts.size() > 2 ? parts[2] : std::string();
  out.code = parts.size() > 3 ? parts[3] : std::string();
  // A code is stored under its mobile number, so "ann:pw::42" is refused; "ann:pw::" passes as if
  // both fields were left out.
  return out.code.empty() || !out.mobile.empty();
}

// Prints the usage text to the stream.
void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: vendrel-devserver [options]\n"
               "  --host <address>     address to listen on (default 127.0.0.1)\n"
               "  --port <port>        port to listen on (default 0: an ephemeral port)\n"
               "  --data-dir <dir>     folder for file contents and the lasting state (users, tokens,\n"
               "                       folders, files, space members), read at start and written at\n"
               "                       exit, so it persists across restarts (default: a temporary\n"
               "                       folder, removed at exit)\n"
               "  --tls on|off         HTTPS or plain HTTP (default on)\n"
               "  --ca-cert <file>     CA certificate that signed --cert (reported to clients)\n"
               "  --cert <file>        server certificate chain (PEM)\n"
               "  --key <file>         server private key (PEM)\n"
               "  --gen-certs <dir>    generate ca.pem, server.pem and server.key into <dir> and use them\n"
               "  --user <name>:<password>[:<mobile>[:<code>]]\n"
               "                       add a user (or set the password of an existing one); with a\n"
               "                       mobile number, verification-code logins of that number get\n"
               "                       <code> (default: a random code). Repeatable.\n"
               "  --app-credential <text>\n"
               "                       the application credential that domain logins and the health\n"
               "                       check must carry (default: none, both are refused)\n"
               "  --health-token <text> the token of the health-check path\n"
               "                       \"/checkRealServerHealth.<token>\"\n"
               "  --websocket-port <port>\n"
               "                       start the websocket message channel on this port (0: an\n"
               "                       ephemeral one); \"/messages/listener\" hands out its address\n"
               "Nothing is recorded; the program runs until SIGINT or SIGTERM.\n");
}

}  // namespace

// Exit status: 2 for a bad command line, 1 when startup throws, 0 after --help or a stop signal.
int main(int argc, char** argv) {
  devserver::Options options;
  options.record = false;
  std::vector<UserOption> users;
  std::string appCredential, healthToken;
  // These tell an option given with an empty value from one left out; only options that were given
  // reach the seeding below.
  bool haveCredential = false, haveHealthToken = false;
  // -1 means no websocket channel, because 0 is a valid request for an ephemeral port.
  long websocketPort = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Tested before the value check because help takes no value. It counts only where an option is
    // expected: in "--host --help" the second word becomes the host.
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    // Every option from here on needs a value, so a last word standing alone is refused whether or
    // not its name is known.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vendrel-devserver: unknown option or missing value: %s\n", arg.c_str());
      usage(stderr);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // The end pointer catches trailing text such as "80x", but an empty value also leaves it at
      // the terminator and needs its own test. The range is checked before the cast, which would
      // turn 65536 into 0.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "vendrel-devserver: bad port: %s\n", value.c_str());
        return 2;
      }
      options.port = static_cast<unsigned short>(port);
    } else if (arg == "--data-dir") {
      options.dataDir = value;
    } else if (arg == "--tls") {
      if (value != "on" && value != "off") {
        std::fprintf(stderr, "vendrel-devserver: --tls takes on or off\n");
        return 2;
      }
      options.tls = value == "on";
    } else if (arg == "--ca-cert") {
      options.caCertFile = value;
    } else if (arg == "--cert") {
      options.certFile = value;
    } else if (arg == "--key") {
      options.keyFile = value;
    } else if (arg == "--gen-certs") {
      options.certDir = value;
    } else if (arg == "--user") {
      UserOption user;
      if (!parseUser(value, user)) {
        std::fprintf(stderr, "vendrel-devserver: --user takes <name>:<password>[:<mobile>[:<code>]]\n");
        return 2;
      }
      // Kept in command-line order and applied only once the server has started.
      users.push_back(user);
    } else if (arg == "--app-credential") {
      appCredential = value;
      haveCredential = true;
    } else if (arg == "--health-token") {
      healthToken = value;
      haveHealthToken = true;
    } else if (arg == "--websocket-port") {
      char* end = nullptr;
      websocketPort = std::strtol(value.c_str(), &end, 10);
      // Refusing negative numbers also keeps a typed -1 from being taken for "no channel".
      if (value.empty() || *end != '\0' || websocketPort < 0 || websocketPort > 65535) {
        std::fprintf(stderr, "vendrel-devserver: bad websocket port: %s\n", value.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "vendrel-devserver: unknown option: %s\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  // True when exactly one of the two is given. This waits until the loop is over because options
  // may come in any order.
  if (options.tls && options.certFile.empty() != options.keyFile.empty()) {
    std::fprintf(stderr, "vendrel-devserver: --cert and --key go together\n");
    return 2;
  }
  if (options.tls && !options.certFile.empty() && !options.certDir.empty()) {
    std::fprintf(stderr, "vendrel-devserver: --gen-certs cannot be combined with --cert/--key\n");
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the mask of the thread that creates them. If a thread left these signals
  // unblocked, one could take SIGINT with its default action and end the process before the stop
  // and save steps below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Must be set before the server is constructed from the options. Only a folder named by the
  // caller outlives the run, so only then is there a reason to save.
  options.persist = !options.dataDir.empty();
  devserver::DevServer server(options);
  // Declared after the server, so it is destroyed before the server it was built on, and outside
  // the try block, so it lives until shutdown.
  std::unique_ptr<devserver::WebsocketEndpoint> channel;
  try {
    // Seeding follows the start, when the lasting state is read, so a user from an earlier run is
    // found by name and updated, not added again.
    server.start();
    devserver::Seeding seed(server);
    for (const UserOption& user : users) {
      auto apply = [&](devserver::Account& account) {
        account.password = user.password;
        if (!user.mobile.empty()) account.mobile = user.mobile;
      };
      // An id of 0 stands for no such user.
      const int64_t existing = seed.userIdByName(user.loginName);
      if (existing != 0)
        seed.changeUser(existing, apply);
      else
        seed.addUser(user.loginName, user.password, apply);
      // parseUser accepts a code only with a mobile number, so the number is not empty here.
      if (!user.code.empty()) seed.setVerificationCode(user.mobile, user.code);
    }
    if (haveCredential) seed.setAppCredential(appCredential);
    if (haveHealthToken) seed.setHealthCheckToken(healthToken);
    if (websocketPort >= 0) {
      devserver::WebsocketOptions ws;
      ws.host = options.host;
      ws.port = static_cast<unsigned short>(websocketPort);
      ws.tls = options.tls;
      ws.certFile = options.certFile;
      ws.keyFile = options.keyFile;
      channel = std::make_unique<devserver::WebsocketEndpoint>(server, ws);
      channel->start();
    }
  } catch (const std::exception& e) {
    // A failure in starting, seeding or opening the channel ends the program here, without the
    // explicit save further down.
    std::fprintf(stderr, "vendrel-devserver: %s\n", e.what());
    return 1;
  }
  std::printf("listening on %s\n", server.origin().c_str());
  if (options.tls) std::printf("ca certificate: %s\n", server.caCertFile().c_str());
  std::printf("data folder: %s\n", server.dataDir().c_str());
  if (channel) std::printf("websocket channel: %s\n", channel->url().c_str());
  // Output to a pipe is buffered in full, so without this flush a parent process waiting for the
  // addresses would see nothing while sigwait blocks.
  std::fflush(stdout);

  int received = 0;
  // A signal that arrived during startup has stayed pending because it is blocked, so this call
  // returns at once for it.
  sigwait(&signals, &received);
  // Shutdown runs in the reverse order of startup: the channel first, then the server it uses, and
  // the state is saved last.
  if (channel) channel->stop();
  server.stop();
  std::string error;
  if (options.persist && !server.saveState(&error))
    std::fprintf(stderr, "vendrel-devserver: the state was not saved: %s\n", error.c_str());
  // The waited set holds just two signals, so anything other than SIGINT is SIGTERM.
  std::printf("stopped (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  std::fflush(stdout);
  return 0;
}
