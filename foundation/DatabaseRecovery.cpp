#include "foundation/DatabaseRecovery.h"

#include <sqlite3.h>

#include <cstdio>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/SqlBind.h"
#include "foundation/ServiceFolders.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/OwnerOnlyFile.h"

namespace {

const char kLogCategory[] = "DatabaseRecovery";

const char kSetAsideMarker[] = ".damaged-";

// The files SQLite keeps beside a database. A log left behind would be read
// into the new database of the same name, so they go with it.
const wchar_t* const kCompanionSuffixes[] = {L"-wal", L"-shm", L"-journal"};

const char kSelectTables[] = "SELECT name FROM sqlite_master WHERE type='table'";
const char kQuickCheck[] = "PRAGMA quick_check(1)";

// Thrown inside the check for a file that holds no usable database.
struct Damaged {
  std::string reason;
};

// True for SQLite codes that say the file's content is not a database:
// other failures (busy, locked, I/O, permissions, memory) are left to the
// owner and never cost a file.
bool isDamageCode(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }

// Throws Damaged when the open database does not read as one holding
// `tables`; SQLite failures that are not about the content are rethrown.
void checkDatabase(CppSQLite3DB& db, int64_t size, const std::vector<std::string>& tables) {
  try {
    std::vector<std::string> present;
    for (sqlbind::SqlRows rows(db, kSelectTables); !rows.eof(); rows.next()) {
      present.push_back(rows.utf8(0));
    }
    for (const std::string& table : tables) {
      bool found = false;
      for (const std::string& name : present) found = found || name == table;
      if (!found) throw Damaged{"table " + table + " is missing"};
    }
    if (size <= dbrecovery::kPageCheckLimitBytes) {
      sqlbind::SqlRows rows(db, kQuickCheck);
      const std::string verdict = rows.eof() ? std::string("no answer") : rows.utf8(0);
      if (verdict != "ok") throw Damaged{"page check failed: " + verdict};
      return;
    }
    for (const std::string& table : tables) {
      // Table names come from the owners' own schema texts, never from input.
      sqlbind::SqlRows rows(db, "SELECT * FROM \"" + table + "\" LIMIT 1");
    }
  } catch (const CppSQLite3Exception& e) {
    if (!isDamageCode(e.errorCode())) throw;
    throw Damaged{e.errorMessage() != nullptr ? e.errorMessage() : "unreadable"};
  }
}

// The name a damaged file is moved to: the time of the move, and a number
// after it when that name is taken.
std::wstring setAsidePath(const std::wstring& path) {
  const platform::SystemTime t = platform::getSystemTime();
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  const std::wstring base = path + Utility::utf8ToWide(kSetAsideMarker) + Utility::utf8ToWide(stamp);
  std::wstring candidate = base;
  for (int n = 2; Utility::pathExists(candidate) || Utility::pathExists(candidate + L"-wal"); ++n) {
    candidate = base + L"-" + std::to_wstring(n);
  }
  return candidate;
}

// Moves the database at `path` and its companions to `target`; a companion
// that cannot move is deleted, as it must not meet the new database. Returns
// 0 or the Windows code of the failure that keeps the damaged file in place.
int moveAside(const std::wstring& path, const std::wstring& target) {
  const int rc = Utility::moveFile(path, target);
  if (rc != 0) return rc;
  for (const wchar_t* suffix : kCompanionSuffixes) {
    const std::wstring companion = path + suffix;
    if (!Utility::pathExists(companion)) continue;
    if (Utility::moveFile(companion, target + suffix) != 0) {
      const int removed = Utility::deleteFileOrEmptyDir(companion);
      if (removed != 0) return removed;
    }
  }
  return 0;
}

// Creates a missing file with mode 0600 and restricts an existing one, so
// that SQLite (which gives its log files the database's mode) keeps to it.
void keepToOwner(const std::wstring& path, bool exists) {
  const bool done = exists ? platform::restrictFileToOwnerW(path) : platform::createOwnerOnlyFileW(path);
  if (!done) {
    VD_LOG(LEVEL_WARNING, static_cast<int>(platform::GetLastError()), "cannot restrict database %s to its owner.",
           narrow(path).c_str());
  }
}

}  // namespace

namespace dbrecovery {

OpenResult openDatabase(CppSQLite3DB& db, const std::wstring& path, const std::vector<std::string>& requiredTables,
                        const char* contents) {
  const char* what = contents != nullptr ? contents : "data";
  // The folder is the owner's alone; a missing one is not made here (the
  // open below fails and its owner reports it).
  const std::wstring folder = Utility::getParentPath(path);
  if (Utility::isDirectory(folder)) Utility::createServiceDirectories(folder);
  const int64_t size = Utility::getFileSize(path);
  keepToOwner(path, size >= 0);
  sqlbind::openDatabase(db, path);
  if (size <= 0) {
    if (size == 0) {
      VD_LOG(LEVEL_WARNING, RC_OK, "database %s is an empty file: its tables are created afresh.",
             narrow(path).c_str());
    }
    return OpenResult::Created;
  }

  std::string reason;
  try {
    checkDatabase(db, size, requiredTables);
    return OpenResult::Existing;
  } catch (const Damaged& damaged) {
    reason = damaged.reason;
  }

  db.close();
  const std::wstring target = setAsidePath(path);
  const int moved = moveAside(path, target);
  if (moved != 0) {
    VD_LOG(LEVEL_ERROR, moved, "database %s cannot be read as a database (%s) and cannot be moved aside to %s.",
           narrow(path).c_str(), reason.c_str(), narrow(target).c_str());
    throw CppSQLite3Exception(SQLITE_CANTOPEN, "damaged database cannot be moved aside", false);
  }
  VD_LOG(LEVEL_ERROR, RC_SQLITE_ERROR,
         "database %s cannot be read as a database (%s): moved aside to %s and created afresh; the %s it held are "
         "lost.",
         narrow(path).c_str(), reason.c_str(), narrow(target).c_str(), what);
  keepToOwner(path, false);
  sqlbind::openDatabase(db, path);
  return OpenResult::Replaced;
}

bool isSetAsideName(const std::wstring& name) {
  return name.find(Utility::utf8ToWide(kSetAsideMarker)) != std::wstring::npos;
}

}  // namespace dbrecovery
