// Where the two RPC services listen. The ports are fixed; one environment
// variable each (VENDREL_UI_PORT, VENDREL_PROXY_PORT) lets tests and parallel
// runs use others, and the services' clients read the same variables.
#pragma once

#include <cstdlib>
#include <string>

namespace rpc {

constexpr const char* kRpcHost = "127.0.0.1";
constexpr int kVDThriftServicePort = 21000;
constexpr int kSevrinThriftServicePort = 21001;

// The port named by the environment variable, when it holds a number from 1
// to 65535; `fallback` otherwise.
inline int portFromEnvironment(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 65535) return fallback;
  return static_cast<int>(value);
}

// The port of VDThriftService (the product UI's interface).
inline int vdThriftServicePort() { return portFromEnvironment("VENDREL_UI_PORT", kVDThriftServicePort); }

// The port of SevrinThriftService (the integration clients' interface).
inline int sevrinThriftServicePort() { return portFromEnvironment("VENDREL_PROXY_PORT", kSevrinThriftServicePort); }

}  // namespace rpc
