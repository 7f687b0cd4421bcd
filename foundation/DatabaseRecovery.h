// Opening a module database so that a damaged file never stops the service
// for good. Every owner of a database file (the task tables, the local-edit
// database, the backup databases) opens it here and then creates the tables
// that are missing, as it does for a new file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CppSQLite3.h"

namespace dbrecovery {

// How `openDatabase` found the file.
enum class OpenResult {
  Existing,  // a readable database holding its tables, kept as it was
  Created,   // no file (or an empty one): a new database
  Replaced,  // damaged and nothing of it readable: moved aside, an empty database in its place
  Mended,    // damaged: moved aside, a new database in its place holding what could be read of it
};

// Opens `db` on the database at the Windows-form `path` (mapped to its native
// path). A new file is created readable by its owner only, and an existing
// one is restricted to its owner, as is the folder that holds it (see
// Utility::createServiceDirectories).
//
// An existing file must read as a database: its schema is readable, each
// table of `requiredTables` exists, and every page passes SQLite's page check
// ("PRAGMA quick_check", one read of each page, whatever the file's size). A
// file that does not (not a database, malformed, a required table missing)
// is closed and mended into a new database beside it ("<name>.damaged-mending"):
//  - first a page-for-page copy whose indexes are rebuilt ("REINDEX"); when
//    it then passes the page check (the damage was in indexes), every row is
//    kept;
//  - else the schema and every row that reads are copied table by table into
//    a new file, stepping over unreadable pages: every row that a lookup of
//    its rowid reads is kept; the log gives the rows kept and lost of each
//    table. The schema is read so too: a table whose entry a lookup reads is
//    mended even when a cell of the schema before it does not read (SQLite's
//    own read of the schema stops there; such tables are read from a copy of
//    the file whose page 1 holds the entries read, "<name>.damaged-schema",
//    removed with the mend), and so is every table whose entry SQLite's own
//    read knows, also when its rowid is out of order or another entry's;
//  - only a file of which no row reads leaves an empty database.
// The objects are made anew from the first statement of each schema entry's
// text, as SQLite reads a schema, and only when it creates the kind of
// object its entry names and nothing else: no other statement of the text,
// no query (CREATE TABLE ... AS SELECT), no ATTACH and no virtual table runs.
// The check and the mend do work linear in the file's size: each statement
// on the file gets a number of SQLite's steps in proportion to the size of
// the file and its log, and a file that takes more (its pages reached by
// many paths, so that a walk would go on for ever) is damaged; the few
// statements that may walk a whole tree get such an allowance once for the
// whole open (a count, REINDEX and SQLite's read of the schema less: in
// proportion to the cells of the file), and the mend's reads of rows (with
// a lookup of each cell of the file for each table whose read failed) share
// one allowance in proportion to the file's size. A file with a realistic
// number of tables takes a small part of it; in one crafted to cost more
// (thousands of tables over damaged trees) the mend ends there with what it
// read, and the log names the tables whose rows it did not all look at
// (their rows are then counted as lost, every other row that a lookup of
// its rowid reads is kept); a value read
// is no longer than the file and its log (a longer one does not read), and a
// file that says it has more pages than the file and its log hold is
// damaged (its pages are not copied).
// Then the damaged file is moved aside with the files SQLite keeps beside it,
// as "<name>.damaged-<UTC yyyymmdd-hhmmss>", and the mend takes its place.
//
// The stop given to `db` (CppSQLite3DB::setStop) ends the check and the mend
// at once: the open then throws SQLITE_INTERRUPT, `db` is closed, and the
// damaged file stays at its path with nothing beside it, to be mended at the
// next open. A mend complete when the damaged file had been moved aside (the
// process ended between the two) takes its place at the next open.
// An ERROR line names the file, the reason, the new name and, when rows are
// lost, says that `contents` (what the file held, e.g. "queued transfer
// tasks") is lost. Failures that say nothing about the file (busy, locked, out
// of memory, I/O, permissions) leave it alone and are thrown as they are.
//
// Throws CppSQLite3Exception when the database cannot be opened, or when a
// damaged file cannot be moved aside.
OpenResult openDatabase(CppSQLite3DB& db, const std::wstring& path, const std::vector<std::string>& requiredTables,
                        const char* contents);

// Returns true for the name of a file that `openDatabase` moved aside (or of
// one of its companions), so that clean-ups of a database folder keep it.
bool isSetAsideName(const std::wstring& name);

}  // namespace dbrecovery
