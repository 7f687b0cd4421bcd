// The mount table (/proc/self/mounts, or the file named by the environment
// variable VENDREL_MOUNTS for tests): which file system a folder lies on.
#pragma once

#include <string>

namespace platform {

// The file-system type of the mount that holds the native folder `folder`
// (the longest mount point that covers its resolved path); empty when the
// table cannot be read or no mount covers it.
std::string mountTypeOf(const std::string& folder);

// True for the types of network file systems: nfs, nfs4, cifs, smb3, smbfs,
// sshfs, 9p, ceph and glusterfs, also behind "fuse." ("fuse.sshfs").
bool isNetworkFileSystemType(const std::string& type);

}  // namespace platform
