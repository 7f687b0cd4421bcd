// The local user's administrator right and the computer's DNS domain.
#include "platform/Account.h"

#include <grp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Text.h"

namespace platform {

// Goes by the groups the running process holds, not by the member lists in the group database, so
// a group the user was just added to counts only from a new login on.
bool IsUserAnAdmin() {
  if (geteuid() == 0) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  if (got <= 0) return false;
  groups.resize(static_cast<size_t>(got));
  // POSIX leaves open whether getgroups reports the effective group, so it is added; a duplicate
  // does no harm.
  groups.push_back(getegid());
  for (const char* name : {"sudo", "wheel", "admin"}) {
    std::vector<char> buffer(16384);
    struct group entry;
    struct group* found = nullptr;
    // An unknown group gives 0 with a null `found`, so both are tested.
    if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) continue;
    for (gid_t gid : groups) {
      if (gid == found->gr_gid) return true;
    }
  }
  return false;
}

std::wstring computerDnsDomain() {
  if (const char* given = std::getenv("VENDREL_DNS_DOMAIN")) {
    return utf8ToWide(given, std::strlen(given));
  }
  char host[256] = {0};
  // The last byte stays zero, which ends the text even if the name was cut.
  if (gethostname(host, sizeof host - 1) != 0) return std::wstring();
  std::string canonical = host;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* result = nullptr;
  // When the lookup fails, the plain host name is split instead.
  if (getaddrinfo(host, nullptr, &hints, &result) == 0 && result != nullptr) {
    if (result->ai_canonname != nullptr) canonical = result->ai_canonname;
    freeaddrinfo(result);
  }
  const size_t dot = canonical.find('.');
  if (dot == std::string::npos) return std::wstring();
  // "pc1.corp.example" has its first dot at 3 and gives "corp.example".
  const std::string domain = canonical.substr(dot + 1);
  return utf8ToWide(domain.data(), domain.size());
}

}  // namespace platform
