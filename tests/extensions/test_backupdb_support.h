// Helpers of the backup database tests: a private drive C: in a temporary
// folder, a database file on it, and a direct connection to that file for
// setting rows up and checking them behind the database objects' backs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupAllNodes.h"
#include "foundation/CppSQLite3.h"
#include "foundation/Utility.h"
#include "tests/support/RawDb.h"
#include "tests/support/TestSupport.h"

namespace backuptest {

// A connection of its own to a database file.
using vendrel::test::RawDb;

// A node record in one line.
inline BATaskNode node(int64_t id, int64_t parent, int type, const std::wstring& path, int64_t mtime = 100,
                       int64_t size = 0, int opType = 0) {
  BATaskNode n;
  n.localId = id;
  n.localParent = parent;
  n.type = type;
  n.path = path;
  n.mtime = mtime;
  n.size = size;
  n.opType = opType;
  return n;
}

// Drive C: in a temporary folder with the volume database "local_C.db" in
// its folder "data".
class LocalDbTest {
 public:
  LocalDbTest() : drives_("C") { std::filesystem::create_directories(drives_.root('C') + "/data"); }

  std::wstring dbPath() const { return L"C:\\data\\local_C.db"; }
  std::string nativeDbPath() const { return drives_.root('C') + "/data/local_C.db"; }
  std::string nativeRoot() const { return drives_.root('C'); }

  BackupAllLocalDbImpl& db() {
    if (!db_) db_.reset(new BackupAllLocalDbImpl(dbPath(), 10080));
    return *db_;
  }
  void reopen() { db_.reset(); }
  RawDb& raw() {
    if (!raw_) raw_.reset(new RawDb(nativeDbPath()));
    return *raw_;
  }

  // Inserts one row with every column given.
  void insertRow(int64_t id, int64_t parent, int type, const std::string& path, int64_t mtime, int opType,
                 int64_t remoteId = -1, int error = 0, int64_t size = 0) {
    db();
    raw().exec(
        "INSERT INTO tb_LocalInfo(local_id,local_parent,size,type,path,mtime,op_type,remote_id,error_code) "
        "VALUES(" +
        std::to_string(id) + "," + std::to_string(parent) + "," + std::to_string(size) + "," + std::to_string(type) +
        ",'" + Utility::replaceAll(path, "'", "''") + "'," + std::to_string(mtime) + "," + std::to_string(opType) +
        "," + std::to_string(remoteId) + "," + std::to_string(error) + ")");
  }

  // The journal's change of the row of `changed`'s id: the row read as the
  // journal reads it, then written.
  int journal(const BATaskNode& changed, int takenBack) {
    BATaskNode seen;
    const int rc = changed.type == BA_NODE_FILE ? db().getNodeByNode(changed, seen)
                                                : db().getNodeById(changed.localId, seen);
    return rc != 0 ? rc : db().recordChange(changed, seen, takenBack);
  }

  long long count(const std::string& where) { return raw().scalar("SELECT COUNT(1) FROM tb_LocalInfo WHERE " + where); }

 private:
  vendrel::test::TestDrives drives_;
  std::unique_ptr<BackupAllLocalDbImpl> db_;
  std::unique_ptr<RawDb> raw_;
};

}  // namespace backuptest
