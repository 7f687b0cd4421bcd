// The damage check and the mend of a module database against its size: a
// database of about 1 GiB (rows and an index like the backup's volume
// database) is opened through dbrecovery::openDatabase, which reads every
// page once; then one page in the middle of its table is overwritten and the
// next open mends it. A plain read of the file is the yardstick.
//
// Then the same as the backup does it: the volume database's totals read
// over every row (BackupAllLocalDbImpl's initTotalInfo), and a stop
// (SqlStop) raised a few seconds into the page check, into the mend and into
// the totals of the damaged file: the time from the stop to the end of the
// work. The mend after the stopped one keeps the same rows.
//
//   vendrel-bench-dbcheck [MiB] [folder]     (default 1024 MiB in /tmp)
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupAllMgr.h"
#include "foundation/CppSQLite3.h"
#include "foundation/DatabaseRecovery.h"
#include "platform/Clock.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double readWhole(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
  }
  return secondsSince(start);
}

// Runs `work` and raises `stop` `afterMs` into it; returns the seconds from
// the stop to the end of the work (negative when the work ended first).
template <typename Work>
double stoppedAfter(SqlStop& stop, uint32_t afterMs, Work work) {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  std::chrono::steady_clock::time_point raisedAt{};
  std::thread stopper([&] {
    std::unique_lock<std::mutex> guard(lock);
    const auto start = std::chrono::steady_clock::now();
    while (!finished && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(afterMs)) {
      platform::currentClock().waitFor(done, guard, 50, [&] { return finished; });
    }
    if (finished) return;
    raisedAt = std::chrono::steady_clock::now();
    stop.raise();
  });
  work();
  const auto end = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> guard(lock);
    finished = true;
  }
  done.notify_all();
  stopper.join();
  if (raisedAt == std::chrono::steady_clock::time_point{}) return -1;
  return std::chrono::duration<double>(end - raisedAt).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::string base = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const std::string folder = base + "/vendrel-bench-dbcheck";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder + "/data");
  ::setenv("VENDREL_DRIVES", ("C=" + folder).c_str(), 1);
  const std::string native = folder + "/data/local_C.db";
  const std::wstring path = L"C:\\data\\local_C.db";

  // About 300 bytes of table and 150 of index per row.
  const long long rows = mib * 1024 * 1024 / 450;
  {
    CppSQLite3DB db;
    db.open(native.c_str());
    db.execDML("PRAGMA journal_mode=WAL");
    db.execDML(
        "CREATE TABLE tb_LocalInfo (local_id INTEGER NOT NULL, local_parent INTEGER NOT NULL, size INTEGER NOT NULL, "
        "path VARCHAR NOT NULL, mtime INTEGER NOT NULL, remote_id INTEGER DEFAULT -1)");
    db.execDML("CREATE INDEX tb_local_idx4 ON tb_LocalInfo(path)");
    db.execDML(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                ") INSERT INTO tb_LocalInfo SELECT i, i / 100, i * 7, printf('folder %06d\\file %08d %s', i / 100, i, "
                "substr(hex(zeroblob(80)), 1, 100)), i, i FROM n")
                   .c_str());
    db.execDML("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const double megabytes = std::filesystem::file_size(native) / 1048576.0;
  const double read = readWhole(native);

  auto start = std::chrono::steady_clock::now();
  {
    CppSQLite3DB db;
    if (dbrecovery::openDatabase(db, path, {"tb_LocalInfo"}, "rows") != dbrecovery::OpenResult::Existing) return 1;
  }
  const double check = secondsSince(start);

  long long page = 0;
  long long pageSize = 0;
  {
    CppSQLite3DB db;
    db.open(native.c_str());
    pageSize = db.execQuery("PRAGMA page_size").getInt64Field(0);
    page = db.execQuery("SELECT pageno FROM dbstat WHERE name='tb_LocalInfo' AND pagetype='leaf' LIMIT 1 OFFSET 1000")
               .getInt64Field(0);
  }
  {
    std::fstream file(native, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * pageSize);
    const std::string garbage(static_cast<size_t>(pageSize), '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  start = std::chrono::steady_clock::now();
  long long kept = 0;
  {
    CppSQLite3DB db;
    const dbrecovery::OpenResult result = dbrecovery::openDatabase(db, path, {"tb_LocalInfo"}, "rows");
    kept = db.execQuery("SELECT count(*) FROM tb_LocalInfo").getInt64Field(0);
    if (result != dbrecovery::OpenResult::Mended) return 1;
  }
  const double mend = secondsSince(start);

  std::printf("database %.0f MiB, %lld rows, page size %lld\n", megabytes, rows, pageSize);
  std::printf("%-34s %8s %10s\n", "operation", "seconds", "MiB/s");
  std::printf("%-34s %8.2f %10.0f\n", "plain read of the file", read, megabytes / read);
  std::printf("%-34s %8.2f %10.0f\n", "open with the page check", check, megabytes / check);
  std::printf("%-34s %8.2f %10.0f   %lld rows kept, %lld lost\n", "open of the damaged file (mend)", mend,
              megabytes / mend, kept, rows - kept);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder + "/data");

  // The backup's volume database with its own schema and indexes.
  { BackupAllLocalDbImpl made(path, 10080); }
  const long long volumeRows = mib * 1024 * 1024 / 330;
  {
    CppSQLite3DB db;
    db.open(native.c_str());
    db.execDML("PRAGMA journal_mode=WAL");
    db.execDML(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(volumeRows) +
                ") INSERT INTO tb_LocalInfo (local_id, local_parent, size, type, path, mtime, op_type, remote_id, "
                "error_code, ctime) SELECT i, i / 100, i * 7, 1, printf('C:\\Users\\someone\\folder %06d\\file "
                "%08d %s.docx', i / 100, i, substr(hex(zeroblob(20)), 1, 30)), 1700000000 + i, 0, 5000000 + i, 0, "
                "1700000000 + i FROM n")
                   .c_str());
    db.execDML("PRAGMA wal_checkpoint(TRUNCATE)");
    pageSize = db.execQuery("PRAGMA page_size").getInt64Field(0);
    page = db.execQuery("SELECT pageno FROM dbstat WHERE name='tb_LocalInfo' AND pagetype='leaf' LIMIT 1 OFFSET 1000")
               .getInt64Field(0);
  }
  const double volumeMegabytes = std::filesystem::file_size(native) / 1048576.0;
  BackupAllTaskInfo info;
  start = std::chrono::steady_clock::now();
  double totals = 0;
  double volumeCheck = 0;
  double volumeMend = 0;
  {
    BackupAllLocalDbImpl db(path, 10080);
    volumeCheck = secondsSince(start);
    start = std::chrono::steady_clock::now();
    db.getTotalInfo(info, true);
    totals = secondsSince(start);
  }
  {
    std::fstream file(native, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * pageSize);
    const std::string garbage(static_cast<size_t>(pageSize), '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  SqlStop duringCheck;
  const double checkStop = stoppedAfter(duringCheck, 300, [&] { BackupAllLocalDbImpl db(path, 10080, &duringCheck); });
  SqlStop duringMend;
  const double mendStop = stoppedAfter(duringMend, static_cast<uint32_t>(volumeCheck * 1000) + 3000,
                                       [&] { BackupAllLocalDbImpl db(path, 10080, &duringMend); });
  start = std::chrono::steady_clock::now();
  double totalsStop = 0;
  {
    BackupAllLocalDbImpl db(path, 10080);
    volumeMend = secondsSince(start);
  }
  {
    CppSQLite3DB db;
    db.open(native.c_str());
    kept = db.execQuery("SELECT count(*) FROM tb_LocalInfo").getInt64Field(0);
  }
  {
    SqlStop duringTotals;
    BackupAllLocalDbImpl db(path, 10080, &duringTotals);
    totalsStop = stoppedAfter(duringTotals, 1000, [&] { db.getTotalInfo(info, true); });
  }

  std::printf("\nbackup volume database %.0f MiB, %lld rows, 4 indexes\n", volumeMegabytes, volumeRows);
  std::printf("%-34s %8s\n", "operation", "seconds");
  std::printf("%-34s %8.2f\n", "open with the page check", volumeCheck);
  std::printf("%-34s %8.2f\n", "totals (initTotalInfo)", totals);
  std::printf("%-34s %8.2f   %lld rows kept, %lld lost\n", "open of the damaged file (mend)", volumeMend, kept,
              volumeRows - kept);
  std::printf("%-34s %8.2f   (stop raised 0.3 s in)\n", "stop during the page check", checkStop);
  std::printf("%-34s %8.2f   (stop raised %.1f s in)\n", "stop during the mend", mendStop, volumeCheck + 3);
  std::printf("%-34s %8.2f   (stop raised 1 s in)\n", "stop during the totals", totalsStop);
  std::filesystem::remove_all(folder);
  return 0;
}
