// The state of a row of a volume database (tb_LocalInfo.op_type) in one
// place: each bit, what it means, and which writers may set it and which may
// clear it. Every statement that changes op_type is listed with the writers
// that run it (backupRowStatements); a test reads each statement's op_type
// expression and fails when it can set or clear a bit that one of its
// writers does not own here.
//
// A row's first value is written by whoever makes the row (the walk, the
// journal, or the uploader for the folders above a selected one); the table
// governs the changes of an existing row's value.
//
// A writer that decides what to write from the row as it read it writes
// only that row, and only while it is still as read: in the statement
// itself (a change judged against the row as it is written), under the
// database's lock with the read (the walk), or by comparing the row with
// what was read (the journal, which reads the row again when another writer
// changed it in between; the uploader failing a row that made no progress,
// which leaves a changed row to its next pass). The bits the uploader hands
// back are only those it changed.
#pragma once

#include <vector>

#include "extensions/VDExtensionsExport.h"
#include "extensions/backup/BackupAllNodes.h"

// The writers of a row's op_type.
enum BackupRowWriter : unsigned {
  // The full walk: the unseen mark of every row it has not met yet.
  BA_WRITER_WALK = 0x1,
  // The change journal (and a walk that meets a row changed): new content,
  // a new name or place, the upload of a file renamed while it was queued.
  BA_WRITER_JOURNAL = 0x2,
  // The user's selection: the excluded bit, the check of what was selected
  // again, uploads withdrawn from an excluded file.
  BA_WRITER_SELECTION = 0x4,
  // The uploader queueing uploads in the transfer engine (pending ->
  // uploading), or handing them back when the engine refused them.
  BA_WRITER_QUEUE = 0x8,
  // The uploader's result: what it did for a row (the work done is cleared,
  // work it found still to do is set), and the engine's result of an upload.
  BA_WRITER_RESULT = 0x10,
  // A run's start: uploads of an earlier run that are no longer in the
  // engine are pending again.
  BA_WRITER_RUN_START = 0x20,
  // A run's end: uploads left in the engine with an error are pending again.
  BA_WRITER_RUN_END = 0x40,
};

// One bit of op_type with the writers that may set and clear it.
struct BackupRowBit {
  int bit;
  const char* meaning;
  unsigned setBy;
  unsigned clearedBy;
};

// Every bit of a row's op_type. The work bits (8 and up) are recorded by the
// writers that see a change (the journal, the selection's check) and cleared
// by the uploader's result, which may also record work it learns of on the
// server (an upload to do again, a name to take again, a child to move
// along, the name and place a late upload's server object is to take). The
// journal only adds the work it saw change, and takes back an
// upload queued under a name the file no longer has (from uploading to
// pending): work the uploader did while the journal was read is never
// recorded again, nor an uploading mark it cleared set again. The uploading bit
// (4) is the queue's: set when an upload enters the engine, cleared with
// the engine's result or when the upload is known gone (the run's start and
// end, an upload withdrawn by the selection). The run's start and end never
// clear work: an upload they take back from the engine is pending again.
// The excluded bit (1) is the selection's and the unseen bit (2) the walk's
// alone.
constexpr unsigned kBackupWorkSetters = BA_WRITER_JOURNAL | BA_WRITER_RESULT;
constexpr unsigned kBackupWorkClearers = BA_WRITER_RESULT;
constexpr BackupRowBit kBackupRowBits[] = {
    {BA_OP_EXCLUDED, "outside the selection", BA_WRITER_SELECTION, BA_WRITER_SELECTION},
    {BA_OP_UNSEEN, "not yet met again by the running full walk", BA_WRITER_WALK, BA_WRITER_WALK},
    {BA_OP_UPLOADING, "its upload is in the transfer engine", BA_WRITER_QUEUE | BA_WRITER_RESULT,
     BA_WRITER_QUEUE | BA_WRITER_RESULT | BA_WRITER_JOURNAL | BA_WRITER_SELECTION | BA_WRITER_RUN_START |
         BA_WRITER_RUN_END},
    {BA_OP_UPLOAD, "its content is to be uploaded",
     kBackupWorkSetters | BA_WRITER_QUEUE | BA_WRITER_SELECTION | BA_WRITER_RUN_START | BA_WRITER_RUN_END,
     kBackupWorkClearers | BA_WRITER_QUEUE},
    {BA_OP_FOLDER, "its server folder is to be made", kBackupWorkSetters, kBackupWorkClearers},
    {BA_OP_RENAME, "its server object is to take the new name", kBackupWorkSetters, kBackupWorkClearers},
    {BA_OP_MOVE, "its server object is to be moved", kBackupWorkSetters, kBackupWorkClearers},
    {BA_OP_CHECK, "its server object is to be verified", kBackupWorkSetters | BA_WRITER_SELECTION,
     kBackupWorkClearers},
};

// A statement that changes op_type, with the writers that run it and the
// bits that a value bound into its op_type expression ("?") may carry.
struct BackupRowStatement {
  unsigned writers;
  const char* name;
  const char* sql;
  int boundBits;
};

// Every statement of the volume database that changes op_type.
VDEXTENSIONS_API std::vector<BackupRowStatement> backupRowStatements();

// A statement of the volume database that names rows by file id
// (`local_id=?`, or a list of ids where its "%s" goes).
struct BackupIdStatement {
  const char* name;
  const char* sql;
};

// Every statement of the volume database that names rows by file id. Each
// finds them through the index by file id alone: beside the id, a condition
// on another indexed column (a name, a folder) is written so that the
// planner cannot take that column's index ("+path=?"). A name such as
// "index.html" is in thousands of folders, and a statement that took the
// index by name looked at each of them.
VDEXTENSIONS_API std::vector<BackupIdStatement> backupIdStatements();

// The two halves of the volume database each list their own.
std::vector<BackupRowStatement> backupNodesRowStatements();
std::vector<BackupRowStatement> backupUploadRowStatements();
std::vector<BackupIdStatement> backupNodesIdStatements();
std::vector<BackupIdStatement> backupUploadIdStatements();
