// The mount table: the file system under a folder, and which ones are
// network file systems.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/MountTable.h"
#include "platform/Path.h"
#include "tests/support/TestSupport.h"

using vendrel::test::ScopedEnv;
using vendrel::test::TempDir;
using vendrel::test::writeFile;

// Feeds a hand-written mount table to the lookup and checks which file system type each folder
// gets, then how that type decides whether a drive counts as remote or fixed. The last test checks
// the classification of type names on its own.
TEST(MountTable, TheLongestCoveringMountPointGivesTheType) {
  TempDir tmp;
  // Resolves symbolic links, so the table's mount points and the queried folders share one
  // spelling.
  const std::string base = std::filesystem::canonical(tmp.path()).string();
  std::filesystem::create_directories(base + "/share one/deep");
  std::filesystem::create_directories(base + "/share onex");
  std::filesystem::create_directories(base + "/local");
  const std::string table = tmp.file("mounts");
  // Mount tables write a space as the octal escape \040, which must be decoded before "share one"
  // can match. The two-word last line must not disturb the other entries.
  writeFile(table,
            "/dev/vda / ext4 rw 0 0\n"
            "host:/x " +
                base +
                "/share\\040one cifs rw 0 0\n"
                "user@h: " +
                base +
                "/share\\040one/deep fuse.sshfs rw 0 0\n"
                "broken line\n");
  ScopedEnv mounts("VENDREL_MOUNTS", table);
  struct Case {
    std::string folder;
    std::string type;
  };
  // "share onex" begins with the text "share one" but is not inside it, so it falls back to the
  // root entry, ext4.
  for (const Case& c : {Case{base + "/share one", "cifs"}, Case{base + "/share one/deep", "fuse.sshfs"},
                        Case{base + "/share onex", "ext4"}, Case{base + "/local", "ext4"}}) {
    EXPECT_EQ(platform::mountTypeOf(c.folder), c.type) << c.folder;
  }

  // A drive on such a folder is a network drive.
  {
    ScopedEnv drives("VENDREL_DRIVES", "C=" + base + "/local;N=" + base + "/share one");
    // The drive table must be reloaded to pick up the changed variable, and again once the
    // override has gone out of scope.
    platform::reloadDriveTable();
    EXPECT_EQ(platform::GetDriveTypeW(L"N:\\"), platform::DRIVE_REMOTE);
    EXPECT_EQ(platform::GetDriveTypeW(L"C:\\"), platform::DRIVE_FIXED);
  }
  platform::reloadDriveTable();
}

TEST(MountTable, NetworkFileSystemTypes) {
  for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs", "9p", "ceph", "fuse.ceph",
                           "glusterfs", "fuse.glusterfs"}) {
    EXPECT_TRUE(platform::isNetworkFileSystemType(type)) << type;
  }
  // Near misses: "nfsd" starts with "nfs" and "fuse.portal" has a fuse prefix, so matching on
  // prefixes alone would fail here.
  for (const char* type : {"ext4", "tmpfs", "overlay", "fuse", "fuse.portal", "nfsd", ""}) {
    EXPECT_FALSE(platform::isNetworkFileSystemType(type)) << type;
  }
}
