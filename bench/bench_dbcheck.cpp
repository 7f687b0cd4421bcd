// The damage check and the mend of a module database against its size: a
// database of about 1 GiB (rows and an index like the backup's volume
// database) is opened through dbrecovery::openDatabase, which reads every
// page once; then one page in the middle of its table is overwritten and the
// next open mends it. A plain read of the file is the yardstick.
//
//   vendrel-bench-dbcheck [MiB] [folder]     (default 1024 MiB in /tmp)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/CppSQLite3.h"
#include "foundation/DatabaseRecovery.h"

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
  return 0;
}
