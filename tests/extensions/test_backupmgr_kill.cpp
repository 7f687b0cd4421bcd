// The backup killed with SIGKILL: once in the middle of its first full walk
// and once in the middle of its uploads. A new process on the same databases
// and task folder goes on where the last one stopped: the walk resumes from
// its stored broken point, and at the end the server mirrors the selection
// with every file once.
//
// The two kill points are fixed: the child holds its walk, then its uploads,
// at a given folder for good and tells the test through a file, so that the
// kill lands there however fast or slow the machine runs.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Utility.h"
#include "platform/FileIdIndex.h"
#include "tests/extensions/test_backupmgr_remote.h"
#include "tests/extensions/test_backupnode_support.h"
#include "tests/support/RawDb.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

extern char** environ;

namespace {

using namespace backupnodetest;

constexpr int kFolders = 24;
constexpr int kFilesPerFolder = 50;

std::string folderName(int folder) {
  char name[16];
  std::snprintf(name, sizeof(name), "F%02d", folder);
  return name;
}

std::string fileName(int file) {
  char name[16];
  std::snprintf(name, sizeof(name), "f%03d.txt", file);
  return name;
}

class BackupKill : public BackupFixture {
 protected:
  BackupKill() : BackupFixture("C") {
    devserver::Options options;
    options.certDir = drives.base().file("certs");
    server.reset(new devserver::DevServer(options));
    server->start();
    devserver::Seeding seed(*server);
    userId = seed.addUser("alice", "secret").cloudUserId;
    token = seed.issueTokens(userId).token;
    std::filesystem::create_directories(root() + "/user");
  }
  ~BackupKill() override {
    if (child > 0) stopChild();
    platform::forgetFileIds(L'C');
  }

  // With `heldFile`, the child holds its run at its fixed point and creates
  // the file there.
  void spawnChild(const std::string& mode, const std::string& heldFile = std::string()) {
    std::vector<std::string> args = {VENDREL_TEST_BACKUP_CHILD,
                                     server->baseUrl(devserver::Service::Cloudapp),
                                     server->caCertFile(),
                                     token,
                                     std::to_string(userId),
                                     mode};
    if (!heldFile.empty()) args.push_back(heldFile);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ASSERT_EQ(0, posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ));
  }

  // Kills the child; true when it was still running (not ended by itself).
  bool stopChild() {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    child = 0;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  static void write(const std::string& native, const std::string& content) {
    backupremotetest::writeWithFolders(native, content);
  }

  int64_t remote(const std::string& path) { return backupremotetest::remoteBelowBackupRoot(*server, userId, path); }

  // How many files of the walked tree the server holds. A look lists each
  // folder once (every listing goes over the server's whole store, under the
  // lock its requests need): a look every 200 ms leaves the server its pace.
  int uploadedFiles(bool paced = false) {
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int count = 0;
    devserver::Seeding seed(*server);
    for (int folder = 0; folder < kFolders; ++folder) {
      const int64_t id = remote("C/Data/" + folderName(folder));
      if (id == 0) continue;
      std::set<std::string> names;
      for (const devserver::StoredNode& child : seed.children(userId, id)) names.insert(child.name);
      for (int file = 0; file < kFilesPerFolder; ++file)
        if (names.count(fileName(file)) > 0) ++count;
    }
    return count;
  }

  // A number from a backup database the child writes; -1 while it is busy.
  long long query(const std::string& db, const std::string& sql) {
    const std::string path = root() + "/user/" + db;
    if (!std::filesystem::exists(path)) return -1;  // opening would create it
    try {
      return vendrel::test::RawDb(path).scalar(sql);
    } catch (...) {
      return -1;
    }
  }
  // Files of the tree the server holds that the (killed) child had not yet
  // recorded as uploaded: the next process sends them once more.
  int unrecordedUploads() {
    return uploadedFiles() -
           static_cast<int>(
               query("local_C.db",
                     "SELECT COUNT(*) FROM tb_LocalInfo WHERE type=1 AND remote_id>0 AND path LIKE 'f___.txt'"));
  }

  // Rows whose folder has no row: their uploads' results find no folder and
  // are lost, and the folder is sent whole again.
  long long orphanRows() {
    return query("local_C.db",
                 "SELECT COUNT(*) FROM tb_LocalInfo a WHERE local_parent<>0 AND NOT EXISTS (SELECT 1 FROM "
                 "tb_LocalInfo b WHERE b.local_id=a.local_parent)");
  }

  long long volumeUsn() { return query("backupAllTaskInfo.db", "SELECT usn FROM tb_backupAllVolume WHERE volume='C:'"); }

  std::unique_ptr<devserver::DevServer> server;
  int64_t userId = 0;
  std::string token;
  pid_t child = 0;
};

TEST_F(BackupKill, AKilledBackupResumesItsWalkAndUploadsAndLosesNothing) {
  for (int folder = 0; folder < kFolders; ++folder)
    for (int file = 0; file < kFilesPerFolder; ++file)
      write(root() + "/Data/" + folderName(folder) + "/" + fileName(file), folderName(folder) + "/" + fileName(file));
  write(root() + "/Data/F07/Deep/Er/e.txt", "deep");
  write(root() + "/Data/Skip/s.txt", "excluded");
  write(root() + "/Docs/d.txt", "docs");

  // In the middle of the walk: rows are written, folders still to list. The
  // child holds the walk at a folder after it passed a batch to the writer,
  // which stores it while the walk waits.
  const std::string walkHeld = drives.base().file("walk.held");
  spawnChild("select", walkHeld);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return std::filesystem::exists(walkHeld); }, std::chrono::seconds(300)))
      << "the walk was not held";
  const bool walking = vendrel::test::waitUntil(
      [&] {
        return query("local_C.db", "SELECT COUNT(*) FROM tb_LocalInfo") >= 500 &&
               query("local_C.db", "SELECT COUNT(*) FROM tb_ScanningInfo") > 0;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(stopChild()) << "the child ended by itself";
  ASSERT_TRUE(walking);
  ASSERT_GT(query("local_C.db", "SELECT COUNT(*) FROM tb_ScanningInfo"), 0) << "the walk ended before the kill";
  ASSERT_LT(volumeUsn(), 0) << "the walk ended before the kill";
  const int unrecordedAtWalkKill = unrecordedUploads();
  EXPECT_EQ(0, orphanRows()) << "at the walk kill";

  // In the middle of the uploads: the walk has ended, part of the tree is on
  // the server. The child holds the uploads as it queues those of a folder,
  // with fewer folders sent in both runs than the tree has.
  const std::string uploadsHeld = drives.base().file("uploads.held");
  spawnChild("resume", uploadsHeld);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return std::filesystem::exists(uploadsHeld); }, std::chrono::seconds(300)))
      << "the uploads were not held";
  int before = 0;
  const bool uploading = vendrel::test::waitUntil(
      [&] {
        if (volumeUsn() <= 0) return false;
        before = uploadedFiles(true);
        return before >= kFolders * kFilesPerFolder / 4;
      },
      std::chrono::seconds(300));
  ASSERT_TRUE(stopChild()) << "the child ended by itself";
  ASSERT_TRUE(uploading) << before << " files uploaded";
  EXPECT_EQ(0, query("local_C.db", "SELECT COUNT(*) FROM tb_ScanningInfo"));
  const int atKill = uploadedFiles();
  ASSERT_LT(atKill, kFolders * kFilesPerFolder) << "the uploads ended before the kill";
  const int unrecordedAtUploadKill = unrecordedUploads();
  EXPECT_EQ(0, orphanRows()) << "at the upload kill";

  // The last process finishes the run.
  spawnChild("resume");
  EXPECT_TRUE(vendrel::test::waitUntil(
      [&] { return uploadedFiles(true) == kFolders * kFilesPerFolder && remote("C/Data/F07/Deep/Er/e.txt") != 0 &&
                   remote("C/Docs/d.txt") != 0; },
      std::chrono::seconds(600)))
      << uploadedFiles() << " files uploaded";
  stopChild();

  devserver::Seeding seed(*server);
  EXPECT_EQ(0, remote("C/Data/Skip"));
  EXPECT_EQ("deep", seed.contentOf(remote("C/Data/F07/Deep/Er/e.txt")));
  EXPECT_EQ("docs", seed.contentOf(remote("C/Docs/d.txt")));
  int wrong = 0;
  int doubled = 0;
  std::string doubledIn;  // folder: files, for the message
  for (int folder = 0; folder < kFolders; ++folder) {
    const int64_t parent = remote("C/Data/" + folderName(folder));
    int here = 0;
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const int64_t id = seed.childNamed(userId, parent, fileName(file));
      if (seed.contentOf(id) != folderName(folder) + "/" + fileName(file)) ++wrong;
      if (seed.node(id).versions != 1) ++here;
    }
    doubled += here;
    if (here > 0) doubledIn += " " + folderName(folder) + ":" + std::to_string(here);
  }
  EXPECT_EQ(0, wrong) << "files whose server content differs";
  // A file whose upload the server had committed when the process died, and
  // that the process had not recorded, is sent once more (a second,
  // identical version): no more than those counted at the two kills, and the
  // few requests the server was still handling then.
  EXPECT_LE(doubled, unrecordedAtWalkKill + unrecordedAtUploadKill + 8)
      << "files uploaded more than once; unrecorded at the kills: " << unrecordedAtWalkKill << " and "
      << unrecordedAtUploadKill << "; files on the server at the upload kill: " << atKill << "; in" << doubledIn;
  // One row per node and in its folder, the broken point gone.
  EXPECT_EQ(0, query("local_C.db", "SELECT COUNT(*) - COUNT(DISTINCT local_id) FROM tb_LocalInfo"));
  EXPECT_EQ(0, orphanRows());
  EXPECT_EQ(0, query("local_C.db", "SELECT COUNT(*) FROM tb_ScanningInfo"));
}

}  // namespace
