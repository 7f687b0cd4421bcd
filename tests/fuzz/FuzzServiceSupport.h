// Shared set-up of the fuzz targets of the two RPC services: a private home
// and program folder (the shipped files, Config.ini pointed at an in-process
// fake cloud server), a drive table with only C: in the temporary folder, a
// user on the server, and the binary-protocol framing of one input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <thrift/TProcessor.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

namespace fuzzsupport {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment of one fuzz process. Everything it writes stays under a
// temporary folder, removed at exit.
struct ServiceWorld {
  std::string base;
  std::unique_ptr<devserver::DevServer> server;
  int64_t cloudUserId = 0;

  explicit ServiceWorld(const char* tag) {
    char pattern[] = "/tmp/vendrel-fuzz-XXXXXX";
    base = ::mkdtemp(pattern);
    namespace fs = std::filesystem;
    const std::string home = base + "/home";
    const std::string program = base + "/program";
    fs::create_directories(home);
    fs::create_directories(program);
    const std::string root = VENDREL_ROOT;
    fs::copy_file(root + "/foundation/dist/log4cpp.conf", program + "/log4cpp.conf");
    fs::copy(root + "/transboost/dist/Language", program + "/Language", fs::copy_options::recursive);
#ifdef VENDREL_FUZZ_DEZU
    fs::copy_file(VENDREL_FUZZ_DEZU, program + "/libDezuMiniLib.so");
#endif

    devserver::Options options;
    options.certDir = base + "/certs";
    options.record = false;
    server.reset(new devserver::DevServer(options));
    server->start();
    cloudUserId = devserver::Seeding(*server).addUser("fuzz", "pw-fuzz").cloudUserId;
    devserver::Seeding(*server).addFolder(cloudUserId, 0, "folder");
    devserver::Seeding(*server).addFile(cloudUserId, 0, "file.txt", "content");

    std::ofstream(program + "/Config.ini", std::ios::binary)
        << readAll(root + "/foundation/dist/Config.ini") << "\n[NETWORK]\nStorageServerURL="
        << server->baseUrl(devserver::Service::Cloudapp) << "\nCAPath=" << server->caCertFile()
        << "\nUseSSL=1\nRequestConnectTimeOut=5\nRequestTimeOut=10\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("VENDREL_PROGRAM_DIR", program.c_str(), 1);
    // Only the temporary folder is reachable: C: the home, D: the program folder.
    ::setenv("VENDREL_DRIVES", ("C=" + home + ";D=" + program).c_str(), 1);
    ::setenv("VENDREL_OPEN_PROGRAM", "/bin/true", 1);
    ::setenv("VENDREL_EVENT_PREFIX", (std::string("fuzz-") + tag + std::to_string(::getpid()) + "-").c_str(), 1);
    ::setenv("VENDREL_SHM_PREFIX", (std::string("fuzz-") + tag + std::to_string(::getpid()) + "-").c_str(), 1);
    ::unsetenv("DISPLAY");
  }
  ~ServiceWorld() {
    server->stop();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
};

// The method name of a binary-protocol message (strict or old form), or ""
// when the input is too short to hold one.
inline std::string methodName(const uint8_t* data, size_t size) {
  auto i32 = [&](size_t at) -> int32_t {
    return static_cast<int32_t>((uint32_t(data[at]) << 24) | (uint32_t(data[at + 1]) << 16) |
                                (uint32_t(data[at + 2]) << 8) | uint32_t(data[at + 3]));
  };
  if (size < 4) return std::string();
  int32_t first = i32(0);
  size_t at = 4;
  int32_t length = first;
  if (first < 0) {
    if (size < 8) return std::string();
    length = i32(4);
    at = 8;
  }
  if (length < 0 || size - at < static_cast<size_t>(length)) return std::string();
  return std::string(reinterpret_cast<const char*>(data + at), static_cast<size_t>(length));
}

// Feeds one input to the processor as the server would: reads as many
// messages as the input holds, answers into a memory buffer, and stops at
// the first transport or protocol error (where the server drops the
// connection).
inline void processInput(apache::thrift::TProcessor& processor, const uint8_t* data, size_t size) {
  using namespace apache::thrift;
  auto in = std::make_shared<transport::TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
  auto out = std::make_shared<transport::TMemoryBuffer>();
  auto inProtocol = std::make_shared<protocol::TBinaryProtocol>(in, 0, 0, false, true);
  auto outProtocol = std::make_shared<protocol::TBinaryProtocol>(out);
  try {
    for (int i = 0; i < 8 && in->available_read() > 0; ++i) {
      if (!processor.process(inProtocol, outProtocol, nullptr)) break;
    }
  } catch (const TException&) {
  }
}

}  // namespace fuzzsupport
