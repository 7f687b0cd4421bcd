// Facts about the local user and computer: whether the user administers the
// machine (IsUserAnAdmin) and the computer's DNS domain (GetComputerNameExW
// with ComputerNameDnsDomain).
#pragma once

#include <string>

namespace platform {

// True when the effective user is root or belongs to one of the groups that
// administer a Debian-like system: "sudo", "wheel" or "admin".
bool IsUserAnAdmin();

// The DNS domain of this computer: the part after the first "." of the
// host's canonical name, empty when the name has no "." or cannot be
// resolved. The environment variable VENDREL_DNS_DOMAIN, when set, is the
// answer instead (tests).
std::wstring computerDnsDomain();

}  // namespace platform
