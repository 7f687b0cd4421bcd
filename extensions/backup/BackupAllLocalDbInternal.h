// Shared by the source files of the per-volume database: the category of its
// failure lines and the boundary of its operations.
#pragma once

#include <string>

#include "extensions/backup/BackupAllLocalDbImpl.h"
#include "extensions/backup/BackupSql.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBoundary.h"
#include "foundation/SqlTransaction.h"

// Failure lines go to this category, without the drive suffix.
constexpr char kLocalDbCategory[] = "BackupAllLocalDb";

#define LD_FUNCTION(name) "BackupAllLocalDbImpl::" name

// The notes of uploads the journal took back (see kMaxTakenBackUploads): one
// per folder and name, the newest kept.
constexpr char kForgetTakenBack[] = "DELETE FROM tb_TakenBackInfo WHERE folder_id=? AND name=?";
constexpr char kNoteTakenBack[] = "INSERT INTO tb_TakenBackInfo(folder_id,name,local_id) VALUES(?,?,?)";
constexpr char kTrimTakenBack[] =
    "DELETE FROM tb_TakenBackInfo WHERE rowid<=(SELECT MAX(rowid) FROM tb_TakenBackInfo)-?";
constexpr char kAnyTakenBack[] = "SELECT 1 FROM tb_TakenBackInfo LIMIT 1";
constexpr char kSelectTakenBack[] = "SELECT local_id FROM tb_TakenBackInfo WHERE folder_id=? AND name=?";
// Every note with the server folder of its folder (-1: none).
constexpr char kSelectTakenBackNotes[] =
    "SELECT t.folder_id, IFNULL((SELECT f.remote_id FROM tb_LocalInfo f WHERE f.local_id=t.folder_id AND f.type=0 "
    "LIMIT 1),-1), t.name, t.local_id FROM tb_TakenBackInfo t";
constexpr char kForgetTakenBackNote[] = "DELETE FROM tb_TakenBackInfo WHERE folder_id=? AND name=? AND local_id=?";

// The server objects set aside to a free name, until settled: the last
// row each was set aside for counts.
constexpr char kNoteSetAside[] = "INSERT OR REPLACE INTO tb_SetAsideInfo(remote_id, local_id, type) VALUES(?,?,?)";
constexpr char kSelectSetAside[] = "SELECT remote_id, local_id, type FROM tb_SetAsideInfo";
constexpr char kForgetSetAside[] = "DELETE FROM tb_SetAsideInfo WHERE remote_id=?";

template <typename Result>
Result BackupAllLocalDbImpl::runOr(Result failure, const sqlboundary::Body<Result>& body, const char* operation,
                                   int line) {
  locking::MutexLock guard(mutex_);
  return sqlboundary::run("BackupAllLocalDbImpl", operation, line, kLocalDbCategory, failure, body);
}
