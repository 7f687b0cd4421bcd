// The backup's scans on a private drive C: in a temporary folder: the full
// walk of a tree of 100,000 files (or the count given as the first argument)
// against `find` over the same tree in the same run, then the incremental
// scan after 100 changes, at that size and at three times that size. Prints
// the best of a few times of each and the ratios.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"
#include "extensions/backup/BackupAllDbMgr.h"
#include "extensions/backup/BackupAllFullScan.h"
#include "extensions/backup/BackupAllIncScan.h"
#include "extensions/backup/BackupAllLocalDb.h"
#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupAllTaskDb.h"
#include "extensions/backup/BackupAllUtility.h"
#include "extensions/backup/BackupListingAhead.h"
#include "platform/ChangeJournal.h"
#include "platform/FileIdentity.h"
#include "platform/FileInfo.h"
#include "platform/Path.h"

extern char** environ;

// Puts a double of the server's settings into the context (no server here).
class UserContextTestAccess {
 public:
  static void setSysConfigureMgr(UserContext& context, SysConfigureMgr* manager) {
    context.sysConfigureMgr_.ptr.store(manager);
    context.sysConfigureMgr_.owned = true;
    context.sysConfigureMgr_.destroy = [](void* p) { delete static_cast<SysConfigureMgr*>(p); };
  }
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NoRulesSysConfigureMgr : public SysConfigureMgr {
 public:
  int getBackupDisableList(std::list<std::wstring>& folders) override {
    folders.clear();
    return 0;
  }
  bool isBackupDisable(const std::wstring&) override { return false; }
  bool isBackupDisableAttr(int) override { return false; }
  SysFilter getSysFilter() override { return SysFilter(); }
};

// The CPU time of the calling thread so far.
double threadCpu() {
  struct timespec t {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time of the whole process so far: every thread, those that ended
// included.
double processCpu() {
  struct timespec t {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time of each live thread of the process, by thread id (the first
// field of /proc/self/task/<tid>/schedstat, in nanoseconds).
std::map<int, double> threadCpus() {
  std::map<int, double> cpus;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return cpus;
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
    double ns = 0;
    if (stat >> ns) cpus[std::atoi(entry->d_name)] = ns / 1e9;
  }
  closedir(tasks);
  return cpus;
}

// The minor page faults of the whole process so far, and of each live
// thread by thread id (the tenth field of /proc/self/task/<tid>/stat). A
// page touched for the first time costs about 15 us of CPU on the VM these
// figures come from, so a walk's fresh memory is part of its CPU.
int64_t processFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

std::map<int, int64_t> threadFaults() {
  std::map<int, int64_t> faults;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return faults;
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');  // the name may hold spaces
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    int64_t minflt = 0;
    for (int i = 3; i <= 10 && fields >> field; ++i) {
      if (i == 10) minflt = std::atoll(field.c_str());
    }
    faults[std::atoi(entry->d_name)] = minflt;
  }
  closedir(tasks);
  return faults;
}

// The bytes this process has passed to write calls so far (`wchar` of
// /proc/self/io): the database's log, its checkpoints and its file.
int64_t bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// Runs `find tree -printf '%s %T@\n'` (each entry's size and time, what a
// walk needs of it) with its output thrown away; returns the wall time (and
// find's CPU time in `cpu`).
double timeFind(const std::string& tree, double* cpu = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>("find"), const_cast<char*>(tree.c_str()), const_cast<char*>("-printf"),
                             const_cast<char*>("%s %T@\n"), nullptr};
  Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) fail("cannot start find");
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  double t = secondsSince(start);
  if (cpu != nullptr) {
    *cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("find failed");
  return t;
}

// Files `first` to `last` - 1 of the tree, 100 to a folder, 100 folders to a
// group folder.
void makeFiles(const std::string& tree, int first, int last) {
  for (int i = first; i < last; ++i) {
    const std::string folder = tree + "/g" + std::to_string(i / 10000) + "/d" + std::to_string(i / 100 % 100);
    if (i % 100 == 0 || i == first) fs::create_directories(folder);
    std::ofstream(folder + "/f" + std::to_string(i % 100) + ".txt") << i;
  }
}

std::string fileOf(const std::string& tree, int i) {
  return tree + "/g" + std::to_string(i / 10000) + "/d" + std::to_string(i / 100 % 100) + "/f" +
         std::to_string(i % 100) + ".txt";
}

class Bench {
 public:
  // `kept`: a folder whose tree is kept from run to run (made when it is
  // missing or of another size); empty for a temporary folder.
  // `dbOutside`: the databases on a drive D: of their own, outside the
  // walked volume and its journal recorder's watches (by default they are in
  // C:\user, as the program's are in the home folder that C: maps).
  Bench(int files, const std::string& kept, bool dbOutside)
      : files_(files), kept_(!kept.empty()), dbFolder_(dbOutside ? L"D:\\user" : L"C:\\user") {
    if (kept_) {
      base_ = kept;
      fs::create_directories(base_);
    } else {
      char pattern[] = "/tmp/vendrel-bench-scan-XXXXXX";
      if (mkdtemp(pattern) == nullptr) fail("mkdtemp failed");
      base_ = pattern;
    }
    drive_ = base_ + "/driveC";
    const std::string program = base_ + "/program";
    fs::create_directories(drive_ + "/user");
    fs::create_directories(base_ + "/driveD/user");
    fs::create_directories(program);
    for (const char* name : {"Config.ini", "log4cpp.conf"})
      fs::copy_file(std::string(VENDREL_SOURCE_DIR) + "/foundation/dist/" + name, program + "/" + name);
    setenv("VENDREL_DRIVES", ("C=" + drive_ + ";D=" + base_ + "/driveD").c_str(), 1);
    setenv("VENDREL_PROGRAM_DIR", program.c_str(), 1);
    setenv("HOME", drive_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (drive_ + "/.config").c_str(), 1);
    platform::reloadDriveTable();
    tree_ = drive_ + "/Tree";

    context_ = UserContextMgr::getInstance()->createUserContext(-1000);
    UserContextTestAccess::setSysConfigureMgr(*context_, new NoRulesSysConfigureMgr());
    BackupAllTaskDb::releaseInstance();
    BackupAllDbMgr::instance = new BackupAllDbMgrImpl(context_, dbFolder_, 10080);
  }

  ~Bench() {
    platform::stopChangeJournals();
    delete BackupAllDbMgr::releaseInstance();
    BackupAllTaskDb::releaseInstance();
    UserContextMgr::releaseInstance();
    std::error_code ignored;
    if (!kept_) {
      fs::remove_all(base_, ignored);
      return;
    }
    for (const auto& entry : fs::directory_iterator(base_, ignored)) {
      if (entry.path() != drive_ && entry.path().filename() != "tree-files") fs::remove_all(entry.path(), ignored);
    }
    for (const auto& entry : fs::directory_iterator(drive_, ignored)) {
      if (entry.path() != tree_) fs::remove_all(entry.path(), ignored);
    }
  }

  // The tree is about to change (the incremental scans): a kept one is made
  // again by the next run.
  void treeChanges() {
    std::error_code ignored;
    if (kept_) fs::remove(base_ + "/tree-files", ignored);
  }

  void setUp() {
    // A kept tree notes its size once it is whole.
    const std::string made = base_ + "/tree-files";
    int madeFiles = 0;
    if (kept_) std::ifstream(made) >> madeFiles;
    if (madeFiles != files_) {
      std::error_code ignored;
      fs::remove_all(tree_, ignored);
      fs::remove(made, ignored);
      makeFiles(tree_, 0, files_);
      if (kept_) std::ofstream(made) << files_;
    }
    BackupAllTaskDb* taskDb = BackupAllDbMgr::instance->getTaskDb();
    BackupAllTaskNode task;
    task.remoteId = 1;
    task.status = 1;
    taskDb->addNode(task);
    taskDb->updatePathInfo({L"C:\\Tree"}, {}, {}, {});
    taskDb->updateIdByPath(L"C:\\Tree", BackupAll::getIdByPath(context_, L"C:\\Tree"));
    taskDb->updateVolumeInfo({L"C:"}, {});
    // The root already has its remote folder: no server is needed.
    BATaskNode root;
    root.localId = static_cast<int64_t>(platform::kVolumeRootFileId);
    root.localParent = 0;
    root.path = L"C:";
    root.opType = BA_OP_EXCLUDED;
    root.remoteId = 2;
    db()->addRootNode(root);
  }

  // Where a walk's CPU went: all its threads (the process's CPU from the
  // walk's start until its journal recorder has taken every change and
  // listing the walk handed it), the walk's own thread (the calling one),
  // the threads that ended during the walk (its writer, the listers ahead
  // of a first walk, counted apart, and the reader of stored rows ahead of a
  // later one, counted with the writer), and the others (the listing's helper threads and the
  // journal recorder).
  struct WalkCpu {
    double all = 0;
    double walk = 0;
    double ended = 0;
    double listers = 0;  // of the ended threads, the listers ahead of a first walk
    double others = 0;
    int64_t faults = 0;  // minor page faults, split as the CPU
    int64_t walkFaults = 0;
    int64_t endedFaults = 0;
    int64_t othersFaults = 0;
  };

  // One fresh walk of the volume; its wall time (and its CPU in `cpu`).
  double walk(WalkCpu* cpu = nullptr, int64_t* written = nullptr) {
    std::unique_ptr<BackupAllFullScan> scan(BackupAllFullScan::create(context_));
    int64_t usn = 0;
    int64_t rootId = 1;
    const int self = static_cast<int>(gettid());
    const std::map<int, double> threadsStart = threadCpus();
    const std::map<int, int64_t> faultsStart = threadFaults();
    const int64_t processFaultsStart = processFaults();
    const int64_t writtenStart = bytesWritten();
    const double listersStart = BackupListingAhead::endedListersCpu();
    Clock::time_point start = Clock::now();
    const double cpuStart = processCpu();
    scan->backupDisk(L"C:", &usn, &rootId);
    const double t = secondsSince(start);
    platform::syncChangeJournal(L'C');  // its CPU counts, its time does not
    const double all = processCpu() - cpuStart;
    const int64_t allFaults = processFaults() - processFaultsStart;
    if (written != nullptr) *written = bytesWritten() - writtenStart;
    if (cpu != nullptr) {
      WalkCpu split;
      split.all = all;
      double live = 0;
      for (const auto& thread : threadCpus()) {
        auto before = threadsStart.find(thread.first);
        const double used = thread.second - (before != threadsStart.end() ? before->second : 0.0);
        live += used;
        if (thread.first == self) split.walk = used;
      }
      split.others = live - split.walk;
      split.ended = all - live;
      split.listers = BackupListingAhead::endedListersCpu() - listersStart;
      int64_t liveFaults = 0;
      for (const auto& thread : threadFaults()) {
        auto before = faultsStart.find(thread.first);
        const int64_t used = thread.second - (before != faultsStart.end() ? before->second : 0);
        liveFaults += used;
        if (thread.first == self) split.walkFaults = used;
      }
      split.faults = allFaults;
      split.othersFaults = liveFaults - split.walkFaults;
      split.endedFaults = allFaults - liveFaults;
      *cpu = split;
    }
    return t;
  }

  // 100 changes (40 files changed, 30 created, 30 renamed), recorded; then
  // the wall time of one incremental scan.
  double incremental(int round) {
    for (int i = 0; i < 40; ++i) std::ofstream(fileOf(tree_, (i * 997 + round) % files_)) << "changed " << round;
    for (int i = 0; i < 30; ++i)
      std::ofstream(tree_ + "/g0/d" + std::to_string(i) + "/new" + std::to_string(round) + ".txt") << i;
    for (int i = 0; i < 30; ++i) {
      const std::string from = fileOf(tree_, (i * 1499 + 7 * round + 3) % files_);
      if (fs::exists(from)) fs::rename(from, from + ".r");
    }
    if (!platform::syncChangeJournal(L'C')) fail("no journal recorder runs");
    int64_t usn = 0;
    std::map<std::wstring, int64_t> volumes;
    BackupAllDbMgr::instance->getTaskDb()->getVolumeInfo(volumes, BA_VOLUME_SCANNED);
    usn = volumes[L"C:"];
    std::unique_ptr<BackupAllIncScan> scan(BackupAllIncScan::create(context_));
    Clock::time_point start = Clock::now();
    int rc = scan->incBackup(L"C:", &usn);
    double t = secondsSince(start);
    if (rc != 0) fail("incremental scan failed");
    return t;
  }

  // The floor of the database alone: as many file rows as the tree holds,
  // with a folder row for every 100, written into a fresh volume database in
  // the batches of a first walk (the ids as a listing of a tree made in one
  // go gives them: a folder's inode numbers side by side, in the scrambled
  // order of its directory, each with a sequence part of no order; no row
  // met before). The CPU time of the writing, all on the calling thread, in
  // `cpu`; the bytes it passed to write calls in `written`.
  double databaseOnly(double* cpu = nullptr, int64_t* written = nullptr) {
    const std::wstring path = dbFolder_ + L"\\floor_" + std::to_wstring(++floors_) + L".db";
    std::unique_ptr<BackupAllLocalDbImpl> db(new BackupAllLocalDbImpl(path, 10080));
    std::list<BATaskNode> batch;
    const std::set<int64_t> listing{1};
    auto idOf = [](uint64_t inode) {
      uint64_t v = inode * 0x9E3779B97F4A7C15ULL;  // a generation of no order
      return static_cast<int64_t>(platform::composeFileId(inode, v >> 40));
    };
    const int64_t writtenStart = bytesWritten();
    Clock::time_point start = Clock::now();
    const double threadStart = threadCpu();
    db->markExist(true);  // as a walk starts
    db->initIncInfo();
    const bool fresh = db->walkIsFresh();
    size_t stored = 0;
    size_t batchRows = BackupAllFullScanImpl::batchRowsAfter(0, fresh);
    for (int i = 0; i < files_; ++i) {
      BATaskNode node;
      const int64_t folder = idOf(50000000 + i / 100);
      if (i % 100 == 0) {
        node.localId = folder;
        node.localParent = 1;
        node.type = BA_NODE_FOLDER;
        node.path = L"C:\\Tree\\g" + std::to_wstring(i / 10000) + L"\\d" + std::to_wstring(i / 100 % 100);
        batch.push_back(node);
      }
      node.localId = idOf(1000 + i / 100 * 100 + i % 100 * 37 % 100);
      node.localParent = folder;
      node.type = BA_NODE_FILE;
      node.mtime = 132000000000000000LL + i;
      node.ctime = node.mtime;
      node.size = 6;
      node.path = L"f" + std::to_wstring(i % 100) + L".txt";
      batch.push_back(node);
      if (batch.size() > batchRows) {
        stored += batch.size();
        db->addNodes(batch, listing);
        db->walkStored(stored);
        batch.clear();
        batchRows = BackupAllFullScanImpl::batchRowsAfter(stored, fresh);
      }
    }
    if (!batch.empty()) db->addNodes(batch, listing);
    const double endStart = threadCpu();
    if (!fresh) db->deleteMarkNodes();  // as the writer ends
    db->markExist(false);
    if (cpu != nullptr) *cpu = threadCpu() - threadStart;
    lastRowsEndCpu_ = threadCpu() - endStart;
    const double t = secondsSince(start);
    if (written != nullptr) *written = bytesWritten() - writtenStart;
    return t;
  }

  // Only the listing the walk does: every folder read with the same reader
  // (names, ids, times and sizes), nothing kept.
  double listOnly() {
    Clock::time_point start = Clock::now();
    std::vector<std::wstring> folders{L"\\\\?\\C:\\Tree"};
    std::vector<platform::DirectoryEntry> entries;
    size_t seen = 0;
    while (!folders.empty()) {
      const std::wstring folder = folders.back();
      folders.pop_back();
      platform::DirectoryReader reader;
      if (!reader.open(folder)) fail("cannot list a folder");
      while (reader.readBatch(entries, 32 * 1024)) {
        for (const platform::DirectoryEntry& entry : entries) {
          if (entry.name == L"." || entry.name == L"..") continue;
          ++seen;
          if (entry.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) folders.push_back(folder + L"\\" + entry.name);
        }
      }
    }
    if (seen < static_cast<size_t>(files_)) fail("the listing missed files");
    return secondsSince(start);
  }

  // Removes the tree's rows (the roots stay), so that the next walk is a
  // first walk again.
  void emptyDatabase() {
    db()->markExist(true);
    db()->deleteMarkNodes();
    db()->markExist(false);
  }

  void grow(int files) {
    makeFiles(tree_, files_, files);
    files_ = files;
  }

  BackupAllLocalDb* db() { return BackupAllDbMgr::instance->getLocalDb(L"C:"); }
  const std::string& tree() const { return tree_; }
  int files() const { return files_; }
  double lastRowsEndCpu() const { return lastRowsEndCpu_; }

 private:
  double lastRowsEndCpu_ = 0;  // of the last databaseOnly: the walk's end (indexes, checkpoint)
  int files_;
  bool kept_;
  std::wstring dbFolder_;
  int floors_ = 0;
  std::string base_;
  std::string drive_;
  std::string tree_;
  UserContext* context_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  bool walksOnly = false;  // --walks: stop after the full walks (for a profiler)
  bool firstOnly = false;  // --first-walk: one find and one first walk (for a profiler)
  bool productMalloc = false;  // --program-malloc: the allocator set up as the program sets it up
  bool rowsOnly = false;   // --rows: only the rows alone into an empty database (no tree)
  bool grow = true;        // --no-grow: the incremental scans at this size only
  int rounds = 3;          // --rounds N: best of N
  bool dbOutside = false;  // --db-outside: the databases outside the walked volume
  std::string kept;        // --keep-tree DIR: the tree in DIR, kept for the next run (made again after one that
                           // changed it with the incremental scans)
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--walks") {
      walksOnly = true;
    } else if (arg == "--program-malloc") {
      productMalloc = true;
    } else if (arg == "--first-walk") {
      firstOnly = walksOnly = true;
    } else if (arg == "--rows") {
      rowsOnly = true;
    } else if (arg == "--no-grow") {
      grow = false;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--db-outside") {
      dbOutside = true;
    } else if (arg == "--keep-tree" && i + 1 < argc) {
      kept = argv[++i];
    } else {
      files = std::max(1000, std::atoi(argv[i]));
    }
  }
  if (productMalloc) {
    // The allocator as the program sets it up at its start (transboost's
    // runStart): one arena for every thread, blocks of a MiB and more
    // mapped on their own, up to 8 MiB kept free at the heap's top. By
    // default the benchmark keeps glibc's settings, as its earlier figures
    // did: each thread of the walk has an arena of its own, which grows a
    // page at a time (an mprotect call and a page fault each), most of what
    // the journal recorder's thread costs there; with one arena the threads
    // take turns at its lock instead.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
  }
  Bench bench(files, kept, dbOutside);
  if (rowsOnly) {
    double floor = 1e9, floorCpu = 1e9;
    int64_t floorBytes = INT64_MAX;
    for (int i = 0; i < rounds; ++i) {
      double cpu = 0;
      int64_t written = 0;
      floor = std::min(floor, bench.databaseOnly(&cpu, &written));
      floorCpu = std::min(floorCpu, cpu);
      floorBytes = std::min(floorBytes, written);
    }
    std::printf("rows alone into an empty database, %d rows, best of %d: %.3f s (cpu %.3f s, %.2f us a row, of "
                "which the end %.2f us in the last round; %.0f bytes written a row)\n",
                files, rounds, floor, floorCpu, floorCpu * 1e6 / files, bench.lastRowsEndCpu() * 1e6 / files,
                static_cast<double>(floorBytes) / files);
    return 0;
  }
  bench.setUp();
  std::fprintf(stderr, "tree ready\n");  // a profiler may attach from here

  timeFind(bench.tree());  // warms the page cache
  if (firstOnly) {
    double findCpu = 0;
    const double find = timeFind(bench.tree(), &findCpu);
    Bench::WalkCpu split;
    int64_t written = 0;
    const double walk = bench.walk(&split, &written);
    const double n = bench.files();
    std::printf("first walk, %d files: %.3f s against find -printf %.3f s (%.2f); cpu of all its threads %.3f s "
                "against %.3f s (%.2f): its own thread %.3f s, writer %.3f s (%.2f us a file), listers ahead %.3f s, helpers "
                "and recorder %.3f s; %.0f bytes written a file; page faults a file %.3f (walk %.3f, writer and "
                "listers %.3f, others %.3f)\n",
                bench.files(), walk, find, walk / find, split.all, findCpu, split.all / findCpu, split.walk,
                split.ended - split.listers, (split.ended - split.listers) * 1e6 / n, split.listers, split.others, written / n, split.faults / n, split.walkFaults / n,
                split.endedFaults / n, split.othersFaults / n);
    return 0;
  }
  // Rounds of find, a first walk (into a database emptied of the tree's rows;
  // the first round's is a new database) and a later full walk, which meets
  // every row again (the fall-back when the journal has a gap). Of each
  // walk the round with the least CPU gives the split of its CPU.
  double find = 1e9, findCpu = 1e9;
  double walk = 1e9, rewalk = 1e9;
  Bench::WalkCpu walkCpu, rewalkCpu;
  // The first round's first walk is the only one that is a first walk in
  // every way: its database is new, it starts the journal recorder (which
  // it feeds its listings) and fills the file-id index. In the later rounds
  // the recorder runs already and the index holds the ids.
  Bench::WalkCpu firstRoundCpu;
  walkCpu.all = rewalkCpu.all = 1e9;
  int64_t walkBytes = INT64_MAX, rewalkBytes = INT64_MAX;
  uint64_t rewalkVouched = 0;  // in the last round's later walk
  for (int i = 0; i < rounds; ++i) {
    double cpu = 0;
    Bench::WalkCpu split;
    int64_t written = 0;
    find = std::min(find, timeFind(bench.tree(), &cpu));
    findCpu = std::min(findCpu, cpu);
    if (i > 0) bench.emptyDatabase();
    walk = std::min(walk, bench.walk(&split, &written));
    if (split.all < walkCpu.all) walkCpu = split;
    if (i == 0) {
      walkBytes = written;  // into a new database, as a first walk writes
      firstRoundCpu = split;
    }
    const uint64_t vouchedBefore = platform::entriesWithKnownIds();
    rewalk = std::min(rewalk, bench.walk(&split, &written));
    rewalkVouched = platform::entriesWithKnownIds() - vouchedBefore;
    rewalkBytes = std::min(rewalkBytes, written);
    if (split.all < rewalkCpu.all) rewalkCpu = split;
  }
  double list = 1e9;
  double floor = 1e9, floorCpu = 1e9;
  int64_t floorBytes = INT64_MAX;
  for (int i = 0; i < rounds; ++i) {
    double cpu = 0;
    int64_t written = 0;
    list = std::min(list, bench.listOnly());
    floor = std::min(floor, bench.databaseOnly(&cpu, &written));
    floorCpu = std::min(floorCpu, cpu);
    floorBytes = std::min(floorBytes, written);
  }
  const double n = bench.files();
  std::printf("parts of a walk, %d files: listing alone %.3f s (%.2f times find); rows alone into an empty "
              "database %.3f s (cpu %.3f s, %.2f us a row; %.0f bytes written a row)\n",
              bench.files(), list, list / find, floor, floorCpu, floorCpu * 1e6 / n, floorBytes / n);
  std::printf("full walk, %d files, best of %d: first %.3f s (cpu of all its threads %.3f s), again %.3f s "
              "(cpu %.3f s); find -printf %.3f s (cpu %.3f s)\n",
              bench.files(), rounds, walk, walkCpu.all, rewalk, rewalkCpu.all, find, findCpu);
  auto printSplit = [&](const char* which, const Bench::WalkCpu& c) {
    std::printf("cpu of the %s walk: its own thread %.3f s (%.2f times find's cpu), writer %.3f s (%.2f us a "
                "file), listers ahead %.3f s, helpers and recorder %.3f s; page faults a file %.3f (walk %.3f, "
                "writer and listers %.3f, others %.3f)\n",
                which, c.walk, c.walk / findCpu, c.ended - c.listers, (c.ended - c.listers) * 1e6 / n, c.listers,
                c.others, c.faults / n,
                c.walkFaults / n, c.endedFaults / n, c.othersFaults / n);
  };
  printSplit("first", walkCpu);
  std::printf("cpu of the first round's first walk (a new database; it starts the recorder and fills the file-id "
              "index): all threads %.3f s (%.2f times find's cpu), its own thread %.3f s, writer %.3f s (%.2f us a "
              "file), listers ahead %.3f s, helpers and recorder %.3f s; page faults a file %.3f (walk %.3f, writer "
              "and listers %.3f, others %.3f)\n",
              firstRoundCpu.all, firstRoundCpu.all / findCpu, firstRoundCpu.walk,
              firstRoundCpu.ended - firstRoundCpu.listers, (firstRoundCpu.ended - firstRoundCpu.listers) * 1e6 / n,
              firstRoundCpu.listers, firstRoundCpu.others, firstRoundCpu.faults / n,
              firstRoundCpu.walkFaults / n, firstRoundCpu.endedFaults / n, firstRoundCpu.othersFaults / n);
  printSplit("later", rewalkCpu);
  std::printf("files of the later walk whose id their stored row vouched for (no handle read): %llu of %d\n",
              static_cast<unsigned long long>(rewalkVouched), bench.files());
  std::printf("written by the process (write calls): first walk %.1f MB (%.0f bytes a file; the first round's, "
              "into a new database), again %.1f MB (%.0f bytes a file)\n",
              walkBytes / 1e6, walkBytes / n, rewalkBytes / 1e6, rewalkBytes / n);
  std::printf("first walk / find -printf: wall %.2f (goal <= 2.0) %s, cpu of all threads %.2f (goal <= 3.0) %s\n",
              walk / find, walk / find <= 2.0 ? "met" : "MISSED", walkCpu.all / findCpu,
              walkCpu.all / findCpu <= 3.0 ? "met" : "MISSED");
  std::printf("later full walk / find -printf: wall %.2f (goal <= 1.5) %s, cpu of all threads %.2f\n", rewalk / find,
              rewalk / find <= 1.5 ? "met" : "MISSED", rewalkCpu.all / findCpu);
  if (walksOnly) {
    std::fprintf(stderr, "walks done\n");  // a profiler may stop here
    return 0;
  }

  bench.treeChanges();
  double inc = 1e9;
  for (int i = 0; i < rounds; ++i) inc = std::min(inc, bench.incremental(i));
  std::printf("incremental scan after 100 changes, %d files: %.3f s\n", bench.files(), inc);
  if (!grow) return 0;

  bench.grow(files * 3);
  bench.walk();
  double incLarge = 1e9;
  for (int i = 0; i < rounds; ++i) incLarge = std::min(incLarge, bench.incremental(10 + i));
  std::printf("incremental scan after 100 changes, %d files: %.3f s (%.2f times the smaller tree)\n", bench.files(),
              incLarge, incLarge / inc);
  return 0;
}
