/*
 * Identifies the process behind the far end of a TCP connection on this machine, and the owner of
 * a listening port. socketEnds reads both addresses of our descriptor; the lookups then swap them,
 * because the peer's socket has its own address as local and ours as remote. The uid query asks
 * netlink first and falls back to the text of /proc/net/tcp for IPv4, while peerSocketClosed uses
 * netlink alone, since it needs the inode. The one object kept between calls is the shared
 * resolver, which holds no data.
 */
#include "platform/PeerCredentials.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

// The two ends of a connected socket, as the kernel names them.
struct Ends {
  sockaddr_storage local;
  sockaddr_storage peer;
};

// Fails unless the socket is connected and both ends have the same IP family, so later code can
// treat whatever is not AF_INET as AF_INET6.
bool socketEnds(int fd, Ends& ends) {
  socklen_t len = sizeof ends.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &len) != 0) return false;
  len = sizeof ends.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &len) != 0) return false;
  return ends.local.ss_family == ends.peer.ss_family &&
         (ends.local.ss_family == AF_INET || ends.local.ss_family == AF_INET6);
}

// Copies the address and port of `addr` into a diagnostics socket id side.
void fillSide(const sockaddr_storage& addr, __be16& port, __be32 (&out)[4]) {
  // An IPv4 address fills just the first of the four words; the other three stay zero. Port and
  // address are copied unconverted, as both structures hold them in network byte order.
  std::memset(out, 0, sizeof out);
  if (addr.ss_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&addr);
    port = in->sin_port;
    std::memcpy(out, &in->sin_addr, sizeof in->sin_addr);
  } else {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    port = in6->sin6_port;
    std::memcpy(out, &in6->sin6_addr, sizeof in6->sin6_addr);
  }
}

// What the kernel's socket diagnostics tell of the peer's socket.
enum class PeerLookup { kFound, kMissing, kFailed };

// Asks the kernel's socket diagnostics for the socket whose own end is our
// peer and whose remote end is us: that is the peer's socket. kMissing when
// the kernel answers that there is no such socket.
PeerLookup peerFromSockDiag(const Ends& ends, inet_diag_msg& found) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return PeerLookup::kFailed;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message;
  std::memset(&message, 0, sizeof message);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for one exact socket, and the kernel answers with one message or
  // an error, so a single recv is enough.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(ends.local.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // With us on port 5000 and the peer on 40000, the request carries source port 40000 and
  // destination port 5000. Unswapped, it would find our own socket.
  fillSide(ends.peer, message.request.id.idiag_sport, message.request.id.idiag_src);
  fillSide(ends.local, message.request.id.idiag_dport, message.request.id.idiag_dst);
  // No cookie is known from an earlier reply; this value makes the kernel skip the cookie check.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  // Stays kFailed after a short send, a failed recv or an unrecognised reply. `found` is filled
  // only together with kFound.
  PeerLookup result = PeerLookup::kFailed;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got = ::recv(nl, buffer, sizeof buffer, 0);
    if (got > 0) {
      size_t left = static_cast<size_t>(got);
      for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          std::memcpy(&found, NLMSG_DATA(h), sizeof found);
          result = PeerLookup::kFound;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          const nlmsgerr* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // Other errors say nothing about the peer, so they must not be reported as a missing
          // socket.
          if (error->error == -ENOENT) result = PeerLookup::kMissing;
          break;
        }
        if (h->nlmsg_type == NLMSG_DONE) break;
      }
    }
  }
  // close may overwrite errno, so the value from the query is put back afterwards.
  const int saved = errno;
  ::close(nl);
  errno = saved;
  return result;
}

// kMissing and kFailed both give false, which sends peerUid on to /proc; `uid` is then left
// untouched.
bool uidFromSockDiag(const Ends& ends, uint32_t& uid) {
  inet_diag_msg peer;
  if (peerFromSockDiag(ends, peer) != PeerLookup::kFound) return false;
  uid = peer.idiag_uid;
  return true;
}

// The same lookup in /proc/net/tcp (IPv4): the row whose local end is our
// peer and whose remote end is us.
bool uidFromProcNet(const Ends& ends, uint32_t& uid) {
  // This table lists IPv4 sockets only, so an AF_INET6 connection has no fallback.
  if (ends.local.ss_family != AF_INET) return false;
  const sockaddr_in* local = reinterpret_cast<const sockaddr_in*>(&ends.local);
  const sockaddr_in* peer = reinterpret_cast<const sockaddr_in*>(&ends.peer);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    unsigned slot = 0, localAddr = 0, localPort = 0, remoteAddr = 0, remotePort = 0, state = 0;
    unsigned long txq = 0, rxq = 0, when = 0;
    unsigned timer = 0, retransmits = 0, owner = 0;
    // The uid is the twelfth field; a row that does not yield all twelve is skipped.
    if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %lX:%lX %X:%lX %X %u", &slot, &localAddr, &localPort,
                    &remoteAddr, &remotePort, &state, &txq, &rxq, &timer, &when, &retransmits, &owner) != 12) {
      continue;
    }
    if (localAddr == peer->sin_addr.s_addr && localPort == ntohs(peer->sin_port) &&
        remoteAddr == local->sin_addr.s_addr && remotePort == ntohs(local->sin_port)) {
      uid = owner;
      return true;
    }
  }
  return false;
}

class SystemPeerUidResolver : public PeerUidResolver {
 public:
  bool peerUid(int fd, uint32_t& uid) override {
    Ends ends;
    if (!socketEnds(fd, ends)) return false;
    return uidFromSockDiag(ends, uid) || uidFromProcNet(ends, uid);
  }
};

}  // namespace

PeerUidResolver::~PeerUidResolver() = default;

bool peerSocketClosed(int fd) {
  Ends ends;
  // After a reset getpeername fails with ENOTCONN, so a connection that is already gone counts as
  // closed.
  if (!socketEnds(fd, ends)) return true;
  inet_diag_msg peer;
  switch (peerFromSockDiag(ends, peer)) {
    case PeerLookup::kFound:
      // A socket no process holds any more has no inode.
      return peer.idiag_inode == 0;
    case PeerLookup::kMissing:
      return true;
    // A failed query proves nothing, so the peer is taken to be still there.
    case PeerLookup::kFailed:
      break;
  }
  return false;
}

// Created on the first call and shared by later callers; the static keeps one reference until the
// program exits.
std::shared_ptr<PeerUidResolver> systemPeerUidResolver() {
  static std::shared_ptr<PeerUidResolver> resolver = std::make_shared<SystemPeerUidResolver>();
  return resolver;
}

uint32_t currentUid() { return ::geteuid(); }

bool listeningPortOwner(int port, uint32_t& uid) {
  constexpr unsigned kListenState = 0x0A;
  // The first matching row wins, with IPv4 searched before IPv6. A table that cannot be opened
  // yields no lines and is passed over.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      uint32_t owner = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
      // Both tables write the address as hex digits without colons, so the last colon precedes the
      // port: "0100007F:1F90" gives 0x1F90, port 8080.
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::strtoul(state.c_str(), nullptr, 16) != kListenState) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      uid = owner;
      return true;
    }
  }
  return false;
}

std::string accountName(uint32_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with a null `found` for an unknown uid, so both are tested. An entry too
  // large for the buffer also ends in the "uid 1000" form.
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

}  // namespace platform
