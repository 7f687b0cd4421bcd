"""The table-boundary check on small trees: an operation that writes its own
handler, or takes its connection's lock outside the boundary helpers, fails
the check with file and line, and so does a connection of the common module
whose source does not use the helpers; a table that keeps the rule passes,
and a source outside the common module that does not use the helpers is not
read. The backup's databases are held to their own boundary helper the same
way, and a class of the backup without a connection is not read."""

import os
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "check_table_boundary.py")

TABLE = """\
#include "common/transfer/TransTableSql.h"
class Table::Impl {
  int run(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(),
          int line = __builtin_LINE()) EXCLUDES(mutex_);
  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
};

int Table::Impl::run(const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock lock(mutex_);
  return transtables::runOperation({kLogCategory, kScope, operation, line}, body);
}

// A handler belongs in the boundary: catch (const CppSQLite3Exception& e)
int Table::Impl::deleteNodes() {
%s
}
"""

THROUGH_THE_BOUNDARY = """\
  return run([&]() REQUIRES(mutex_) {
    transtables::execute(db_, kDeleteNodes);
    return RC_OK;
  });"""

OWN_HANDLERS = """\
  locking::MutexLock lock(mutex_);
  try {
    transtables::execute(db_, kDeleteNodes);
    return RC_OK;
  } catch (const CppSQLite3Exception& e) {
    return RC_SQLITE_ERROR;
  } catch (const std::bad_alloc&) {
    return RC_NO_MEMORY;
  }"""

NO_HANDLER = """\
  locking::MutexLock lock(mutex_);
  transtables::execute(db_, kDeleteNodes);
  return RC_OK;"""


def make_tree(tmp_path, sources):
    for name, text in sources.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def run(root):
    return subprocess.run([sys.executable, SCRIPT, str(root)], capture_output=True, text=True)


def test_a_table_that_runs_its_operations_through_its_boundary_passes(tmp_path):
    root = make_tree(tmp_path, {
        "common/transfer/GoodTable.cpp": TABLE % THROUGH_THE_BOUNDARY,
        # outside the common module and not a task table: its handlers are
        # not this check's business
        "extensions/other/Other.cpp": TABLE.replace('#include "common/transfer/TransTableSql.h"\n', "")
        % OWN_HANDLERS,
        # the helpers themselves hold the handlers
        "common/transfer/TransTableSql.cpp": '#include "common/transfer/TransTableSql.h"\n' + OWN_HANDLERS,
    })
    result = run(root)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 of 1 table sources pass" in result.stdout


def test_handlers_written_out_by_hand_fail_with_file_and_line(tmp_path):
    root = make_tree(tmp_path, {
        "common/transfer/GoodTable.cpp": TABLE % THROUGH_THE_BOUNDARY,
        "common/transfer/BadTable.cpp": TABLE % OWN_HANDLERS,
    })
    result = run(root)
    assert result.returncode == 1, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    assert "common/transfer/BadTable.cpp:16: the connection's lock mutex_ taken outside" in result.stdout
    assert [line for line in lines if "a handler written out by hand" in line] == [
        "common/transfer/BadTable.cpp:20: a handler written out by hand; run the operation through its "
        "table's boundary (run, write, readInto)",
        "common/transfer/BadTable.cpp:22: a handler written out by hand; run the operation through its "
        "table's boundary (run, write, readInto)",
    ]
    assert "GoodTable" not in result.stdout
    assert "1 of 2 table sources pass" in result.stdout


def test_the_lock_without_the_boundary_fails(tmp_path):
    root = make_tree(tmp_path, {"common/transfer/BadTable.cpp": TABLE % NO_HANDLER})
    result = run(root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "common/transfer/BadTable.cpp:16: the connection's lock mutex_ taken outside" in result.stdout


def test_a_tree_without_table_sources_fails(tmp_path):
    root = make_tree(tmp_path, {"common/transfer/Plain.cpp": "int x;\n"})
    result = run(root)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "0 of 0 table sources pass" in result.stdout


# A manager of the common module with its connection in its header and its
# operations in the source beside it, whose own lock (if any) is its owner's.
MANAGER_HEADER = """\
#pragma once
#include "foundation/CppSQLite3.h"
class EditDb {
 public:
  int addRow();

 private:
  CppSQLite3DB db_;
};
"""

MANAGER_SOURCE = """\
#include "common/resources/EditDb.h"
%s
int EditDb::addRow() {
%s
}
"""

MANAGER_THROUGH_THE_BOUNDARY = """\
  return transtables::runCheck({kLogCategory, kScope, "addRow", __LINE__}, RC_SQLITE_ERROR, [&] {
    transtables::execute(db_, kInsert);
    return RC_OK;
  });"""

MANAGER_OWN_HANDLER = """\
  try {
    sqlbind::execute(db_, kInsert);
    return RC_OK;
  } catch (const CppSQLite3Exception&) {
    return RC_SQLITE_ERROR;
  }"""


def test_a_connection_of_the_common_module_goes_through_the_helpers(tmp_path):
    helpers = '#include "common/transfer/TransTableSql.h"'
    cases = {
        "through the boundary": (helpers, MANAGER_THROUGH_THE_BOUNDARY, 0, []),
        # the helpers included, a handler written out anyway
        "own handler": (helpers, MANAGER_OWN_HANDLER, 1, [
            "common/resources/EditDb.cpp:7: a handler written out by hand; run the operation through its "
            "table's boundary (run, write, readInto)"]),
        # the helpers left out, so that the handler rule would not read it
        "helpers left out": ("", MANAGER_OWN_HANDLER, 1, [
            "common/resources/EditDb.h:8: a database connection whose operations do not go through the "
            "tables' boundary: common/resources/EditDb.cpp does not include common/transfer/TransTableSql.h; "
            "run them through its helpers"]),
    }
    for name, (include, body, code, problems) in cases.items():
        root = tmp_path / name.replace(" ", "_")
        make_tree(root, {
            "common/transfer/GoodTable.cpp": TABLE % THROUGH_THE_BOUNDARY,
            "common/resources/EditDb.h": MANAGER_HEADER,
            "common/resources/EditDb.cpp": MANAGER_SOURCE % (include, body),
        })
        result = run(root)
        assert result.returncode == code, name + ": " + result.stdout + result.stderr
        found = [line for line in result.stdout.splitlines() if not line.startswith("table boundary:")]
        assert found == problems, name


# A database of the backup: its connection and lock in its header, its
# boundary helper and operations in the source beside it.
BACKUP_HEADER = """\
#pragma once
#include "foundation/CppSQLite3.h"
class VDEXTENSIONS_API LogDb {
 public:
  int addLog(int end);

 private:
  int run(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(),
          int line = __builtin_LINE()) EXCLUDES(mutex_);
  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
};
"""

BACKUP_SOURCE = """\
#include "extensions/backup/LogDb.h"
#include "foundation/SqlBoundary.h"

int LogDb::run(const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock guard(mutex_);
  return sqlboundary::run("LogDb", operation, line, kLogCategory, -1, body);
}

int LogDb::addLog(int end) {
%s
}
"""

BACKUP_THROUGH_THE_BOUNDARY = """\
  return run([&]() REQUIRES(mutex_) {
    backupsql::execute(db_, kInsert, {end});
    return 0;
  });"""

BACKUP_OWN_HANDLER = """\
  return run([&]() REQUIRES(mutex_) {
    try {
      backupsql::execute(db_, kInsert, {end});
    } catch (const CppSQLite3Exception&) {
    }
    return 0;
  });"""

BACKUP_OWN_LOCK = """\
  locking::MutexLock guard(mutex_);
  backupsql::execute(db_, kInsert, {end});
  return 0;"""

# Beside the databases: a class of the backup without a connection, whose
# lock and handlers are its own business.
BACKUP_OTHER = """\
#include "extensions/backup/LogDb.h"
class Scan {
  locking::Mutex mutex_;
};
int Scan::step() {
  locking::MutexLock guard(mutex_);
  try {
    return log_->addLog(1);
  } catch (const CppSQLite3Exception&) {
    return -1;
  }
}
"""


def test_a_backup_database_reaches_its_connection_through_its_boundary_only(tmp_path):
    handler = ("extensions/backup/LogDb.cpp:13: a handler written out by hand; run the operation through its "
               "database's boundary (run, write, readInto)")
    lock = ("extensions/backup/LogDb.cpp:10: the connection's lock mutex_ taken outside the database's boundary "
            "helper; call run, write or readInto instead")
    cases = {
        "through the boundary": (BACKUP_THROUGH_THE_BOUNDARY, 0, [], "2 of 2 database files pass"),
        "own handler": (BACKUP_OWN_HANDLER, 1, [handler], "1 of 2 database files pass"),
        "own lock": (BACKUP_OWN_LOCK, 1, [lock], "1 of 2 database files pass"),
    }
    for name, (body, code, problems, summary) in cases.items():
        root = tmp_path / name.replace(" ", "_")
        make_tree(root, {
            "common/transfer/GoodTable.cpp": TABLE % THROUGH_THE_BOUNDARY,
            "extensions/backup/LogDb.h": BACKUP_HEADER,
            "extensions/backup/LogDb.cpp": BACKUP_SOURCE % body,
            "extensions/backup/Scan.cpp": BACKUP_OTHER,
        })
        result = run(root)
        assert result.returncode == code, name + ": " + result.stdout + result.stderr
        lines = result.stdout.splitlines()
        assert [line for line in lines if ": " in line and not line.startswith(("table", "backup"))] == problems, name
        assert "backup databases: " + summary in result.stdout, name
