/*
 * Keeps the records of local edits as rows of one SQLite table and reads them back into
 * LocalEditInfo objects. The public operations pair a fixed statement with its bound values;
 * changes go through write, queries through readInto, and both run inside check, which turns a
 * database exception into a result code. createTable comes first, since it opens the connection
 * that the rest share. The bound values and the column numbers depend on the column order in the
 * statements.
 */
#include "common/resources/LocalEditDbMgr.h"

#include "common/transfer/TransTableSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/DatabaseRecovery.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBind.h"

using sqlbind::SqlArgs;
using sqlbind::SqlRows;

namespace {

const char kLogCategory[] = "LOCALEDITDBMGR";

const wchar_t kDbName[] = L"localeditinfo_v2.db";
// A statement may wait this long, one minute, for a lock on the database, and the caller's mutex
// stays held meanwhile.
constexpr int kBusyTimeoutMs = 60000;

const char kTableExists[] = "select count(*) from sqlite_master where type='table' and name=?";
// Existing files carry exactly this schema text, tab runs included.
const char kCreateTable[] =
    "CREATE TABLE tb_localeditinfo (localpath VARCHAR NOT NULL,"
    "\t\t\t\t\t\t\t\tid INTEGER NOT NULL,"
    "\t\t\t\t\t\t\t\tparent INTEGER NOT NULL,"
    "\t\t\t\t\t\t\t\tname VARCHAR NOT NULL,"
    "\t\t\t\t\t\t\t\ttype SMALLINT NOT NULL,"
    "\t\t\t\t\t\t\t\tsize INTEGER NOT NULL,"
    "\t\t\t\t\t\t\t\tmtime INTEGER NOT NULL,"
    "\t\t\t\t\t\t\t\tctime INTEGER NOT NULL,"
    "\t\t\t\t\t\t\t\townerid INTEGER NOT NULL,"
    "\t\t\t\t\t\t\t\toptime VARCHAR NOT NULL,"
    "\t\t\t\t\t\t\t\tmodifytime INTEGER,"
    "\t\t\t\t\t\t\t\tconflict SMALLINT DEFAULT 0,"
    "\t\t\t\t\t\t\t\tstatus SMALLINT DEFAULT 0"
    "\t\t\t\t\t\t\t\t);";
// Neither index is unique, so rows with the same id and path can coexist; deletes and updates then
// change them all.
const char kCreateIndexId[] = "CREATE INDEX tb_local_idx1 ON tb_localeditinfo(id);";
const char kCreateIndexPath[] = "CREATE INDEX tb_local_idx2 ON tb_localeditinfo(localpath);";
const char kInsert[] =
    "INSERT INTO tb_localeditinfo (localpath, id, parent, name, type, size, mtime, ctime, ownerid, optime, status, "
    "modifytime, conflict) VALUES\t\t\t\t\t(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char kDelete[] = "DELETE FROM tb_localeditinfo WHERE id=? and localpath=?";
// The last placeholder takes LOCALEDIT_COMPLETE. A row at 4 therefore stays at 4 when a failed
// upload reports 5, while a row at 1 does change to 5.
const char kUpdate[] = "UPDATE tb_localeditinfo SET status=?, optime=? WHERE id=? and localpath=? and status<>?;";
const char kUpdateModifyTime[] = "UPDATE tb_localeditinfo SET modifytime=? WHERE id=? and localpath=?;";
const char kSelectOpen[] =
    "SELECT localpath, id, parent, name, type, size, mtime, ctime, ownerid, optime, status, modifytime, conflict"
    "\t\t\t\t\t\t\tFROM tb_localeditinfo WHERE status<?;";
const char kSelectAll[] =
    "SELECT localpath, id, parent, name, type, size, mtime, ctime, ownerid, optime, status, modifytime, conflict"
    "\t\t\t\t\t\t\tFROM tb_localeditinfo;";

// The class that the boundary's log lines name.
const char kScope[] = "LocalEditDbMgr";

}  // namespace

LocalEditDbMgr::LocalEditDbMgr() { db_.setBusyTimeout(kBusyTimeoutMs); }

LocalEditDbMgr::~LocalEditDbMgr() {
  transtables::closeQuietly({kLogCategory, kScope, "~LocalEditDbMgr", __LINE__}, db_);
}

int LocalEditDbMgr::check(const std::function<int()>& body, const char* operation, int line) {
  return transtables::runCheck({kLogCategory, kScope, operation, line}, RC_SQLITE_ERROR, body);
}

// Operation and line are handed on explicitly; with check's own defaults the log would name this
// helper instead of the public operation.
int LocalEditDbMgr::write(const char* sql, const SqlArgs& args, Logged logged, const char* operation, int line) {
  return check(
      [&] {
        if (logged == Logged::kYes) {
          return transtables::executeLogged(db_, {kLogCategory, kScope, operation, line}, sql, args);
        }
        sqlbind::execute(db_, sql, args);
        return RC_OK;
      },
      operation, line);
}

int LocalEditDbMgr::readInto(const char* sql, const SqlArgs& args, std::vector<LocalEditInfo>& infos,
                             const char* operation, int line) {
  return check(
      [&] {
        // Records are appended as they are read, so after a failure midway the vector still holds
        // the rows read before it.
        for (SqlRows rows(db_, sql, args); !rows.eof(); rows.next()) {
          LocalEditInfo info;
          // The numbers follow the column list shared by both SELECT statements, not the table's
          // schema, where status comes last.
          info.localPath = rows.text(0);
          info.id = rows.integer64(1);
          info.parentId = rows.integer64(2);
          info.name = rows.text(3);
          info.type = rows.integer(4);
          info.size = rows.integer64(5);
          info.mtime = rows.integer64(6);
          info.ctime = rows.integer64(7);
          info.ownerId = rows.integer64(8);
          info.opTime = rows.text(9);
          info.status = static_cast<LOCALlEDITSTATUS>(rows.integer(10));
          info.modifyTime = rows.integer64(11);
          info.conflict = rows.integer(12) != 0;
          // The grace counter retry has no column, so a record read back starts with the default
          // of 50.
          infos.push_back(std::move(info));
        }
        return RC_OK;
      },
      operation, line);
}

void LocalEditDbMgr::createTable(const std::wstring& folder) {
  if (folder.empty()) return;
  // The result is dropped, so a caller learns of a failed opening only from later operations.
  check([&] {
    dbrecovery::openDatabase(db_, folder + L"\\" + kDbName, {"tb_localeditinfo"}, "records of files in local editing");
    SqlRows exists(db_, kTableExists, {"tb_localeditinfo"});
    if (!exists.eof() && exists.integer(0) > 0) return RC_OK;
    sqlbind::execute(db_, kCreateTable);
    sqlbind::execute(db_, kCreateIndexId);
    sqlbind::execute(db_, kCreateIndexPath);
    return RC_OK;
  });
}

int LocalEditDbMgr::addLocalEdit(const LocalEditInfo& info) {
  // Status, modifytime and conflict are values 11 to 13, as in kInsert. Nothing looks for an
  // existing row, so adding a record twice stores two.
  return write(kInsert, {info.localPath, info.id, info.parentId, info.name, info.type, info.size, info.mtime,
                         info.ctime, info.ownerId, info.opTime, static_cast<int>(info.status), info.modifyTime,
                         info.conflict ? 1 : 0});
}

int LocalEditDbMgr::deleteNode(const LocalEditInfo& info) {
  return write(kDelete, {info.id, info.localPath}, Logged::kYes);
}

int LocalEditDbMgr::updateLocalEdit(const LocalEditInfo& info) {
  return write(kUpdate, {static_cast<int>(info.status), info.opTime, info.id, info.localPath,
                         static_cast<int>(LOCALEDIT_COMPLETE)});
}

int LocalEditDbMgr::updateModifyTime(const LocalEditInfo& info) {
  // No status condition here: LocalEditMgr calls this right after updateLocalEdit has set the row
  // to 4, and the new baseline must still be stored.
  return write(kUpdateModifyTime, {info.modifyTime, info.id, info.localPath});
}

int LocalEditDbMgr::getLocalEditInfo(std::vector<LocalEditInfo>& infos) {
  // With 4 bound, rows at 0 and 1 are returned; 4 and 5 are left out.
  return readInto(kSelectOpen, {static_cast<int>(LOCALEDIT_COMPLETE)}, infos);
}

int LocalEditDbMgr::getAllLocalEditInfo(std::vector<LocalEditInfo>& infos) { return readInto(kSelectAll, {}, infos); }
