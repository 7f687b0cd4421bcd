// The device-information library: one C export that answers three device
// properties as UTF-8 text.
//   "dezu_device_id"          a stable id of this machine: the first 128 bits
//                             of HMAC-SHA256 of /etc/machine-id under an
//                             application key, as 32 upper-case hex digits
//                             (the machine id itself never leaves the host)
//   "dezu_device_name"        the host name
//   "dezu_device_os_version"  PRETTY_NAME of /etc/os-release
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

const char kAppKey[] = "Vendrel device id";

std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string deviceId() {
  std::string machineId = readFirstLine("/etc/machine-id");
  if (machineId.empty()) machineId = readFirstLine("/var/lib/dbus/machine-id");
  if (machineId.empty()) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), kAppKey, static_cast<int>(sizeof kAppKey - 1),
           reinterpret_cast<const unsigned char*>(machineId.data()), machineId.size(), digest, &length) == nullptr ||
      length < 16) {
    return std::string();
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (unsigned int i = 0; i < 16; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 15]);
  }
  return id;
}

std::string hostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

// PRETTY_NAME of os-release, without its quotes; "Linux" when missing.
std::string osVersion() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
      static const std::string kKey = "PRETTY_NAME=";
      if (line.compare(0, kKey.size(), kKey) != 0) continue;
      std::string value = line.substr(kKey.size());
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return value;
    }
  }
  return "Linux";
}

}  // namespace

// Writes the property's value, zero-terminated, into `buffer` of `size`
// bytes and its length into `*length` (when given); a value that cannot be
// found is written as an empty text. Returns 1, or 0 for an unknown property
// or a buffer that is too small.
extern "C" __attribute__((visibility("default"))) int dezu_device_get_info(const char* property, char* buffer, int size,
                                                                           int* length) {
  if (property == nullptr || buffer == nullptr || size <= 0) return 0;
  std::string value;
  if (std::strcmp(property, "dezu_device_id") == 0) {
    value = deviceId();
  } else if (std::strcmp(property, "dezu_device_name") == 0) {
    value = hostName();
  } else if (std::strcmp(property, "dezu_device_os_version") == 0) {
    value = osVersion();
  } else {
    return 0;
  }
  if (value.size() >= static_cast<size_t>(size)) return 0;
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  if (length != nullptr) *length = static_cast<int>(value.size());
  return 1;
}
