#pragma once
// The local-edit database of one user context: "localeditinfo_v2.db" in the
// context's data folder, table tb_localeditinfo, one row per edit. Owned and
// used only by LocalEditMgr, which holds its mutex around every call; the
// object has no lock of its own. Every operation reaches the database
// through one boundary (check, write, readInto), where the wrapper's
// exception is logged and becomes -9300.
#include <functional>
#include <string>
#include <vector>

#include "common/VDCommonExport.h"
#include "common/resources/LocalEditInfo.h"
#include "foundation/CppSQLite3.h"
#include "foundation/SqlBind.h"

class VDCOMMON_API LocalEditDbMgr {
 public:
  LocalEditDbMgr();
  virtual ~LocalEditDbMgr();  // closes the connection
  LocalEditDbMgr(const LocalEditDbMgr&) = delete;
  LocalEditDbMgr& operator=(const LocalEditDbMgr&) = delete;

  // Opens the database in `folder` (created when missing) and creates the
  // table and its indexes unless the table exists. An empty folder opens
  // nothing, and every later operation then fails.
  void createTable(const std::wstring& folder);

  // Inserts one row for `info`. 0, or -9300 on failure.
  int addLocalEdit(const LocalEditInfo& info);

  // Deletes the rows with the id and local path of `info`. 0, or -9300.
  int deleteNode(const LocalEditInfo& info);

  // Writes status and operation time of `info` into its rows (same id and
  // local path) that are not complete (status 4) yet. 0, or -9300.
  int updateLocalEdit(const LocalEditInfo& info);

  // Writes the baseline (modifyTime) of `info` into its rows (same id and
  // local path), whatever their status: a restart compares the copy with
  // it. 0, or -9300.
  int updateModifyTime(const LocalEditInfo& info);

  // Appends a record for each row whose status is below 4 (the vector is
  // not cleared first). 0, or -9300.
  int getLocalEditInfo(std::vector<LocalEditInfo>& infos);

  // Appends a record for every row, whatever its status (the clean-up of the
  // edit cache at start needs the copies of queued uploads too). 0, or -9300.
  int getAllLocalEditInfo(std::vector<LocalEditInfo>& infos);

 private:
  // Whether write logs the statement with the rows it changed.
  enum class Logged { kNo, kYes };

  // The boundary of every operation: runs `body` and returns what it
  // returns; the wrapper's exception is logged under the calling
  // operation's name and line and gives -9300. Other exceptions are faults
  // and pass on.
  int check(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(),
            int line = __builtin_LINE());
  // Runs one changing statement through the boundary; 0, or -9300.
  int write(const char* sql, const sqlbind::SqlArgs& args, Logged logged = Logged::kNo,
            const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE());
  // Appends a record for each row of the query through the boundary; 0, or
  // -9300.
  int readInto(const char* sql, const sqlbind::SqlArgs& args, std::vector<LocalEditInfo>& infos,
               const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE());

  CppSQLite3DB db_;
};
