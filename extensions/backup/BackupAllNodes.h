// The node records of the backup's volume databases and the meaning of their
// op_type bits.
#pragma once

#include <cstdint>
#include <string>

#include "extensions/VDExtensionsExport.h"
#include "foundation/ResultCodes.h"

// Bits of a node's op_type: what is still to be done for it, and marks.
enum BackupOpType {
  BA_OP_NONE = 0,         // backed up, nothing pending
  BA_OP_EXCLUDED = 0x1,   // outside the selection
  BA_OP_UNSEEN = 0x2,     // not yet met again by the running full scan
  BA_OP_UPLOADING = 0x4,  // its upload is queued in the transfer engine
  BA_OP_UPLOAD = 0x8,     // its content must be uploaded
  BA_OP_FOLDER = 0x10,    // its remote folder must be created
  BA_OP_RENAME = 0x20,    // its remote object must take the new name
  BA_OP_MOVE = 0x40,      // its remote object must be moved
  BA_OP_CHECK = 0x80,     // its remote object is to be verified
};

// The failed nodes, in one place for every count and list of them: a node
// has failed when its error is none of "no error", "set aside" and the
// missing server folders that a later pass makes (-9520, -9021), while its
// row is in the selection and not waiting for the running walk (op_type bits
// 1 and 2 clear). A file or folder that was not found here (2, 3) has
// failed too: its work is left undone until a walk or the journal meets it
// again. The failed count, the failed list and the progress of a folder read
// exactly these rows.
#define BACKUP_FAILED_ROWS "error_code NOT IN(0,-9412,-9520,-9021) AND (op_type&3)=0"

inline bool isBackupFailureCode(int errorCode) {
  return errorCode != 0 && errorCode != RC_BACKUP_SET_ASIDE && errorCode != RC_NO_SUCH_PARENT &&
         errorCode != RC_PARENT_MISSING;
}

inline bool isBackupFailure(int errorCode, int opType) {
  return isBackupFailureCode(errorCode) && (opType & (BA_OP_EXCLUDED | BA_OP_UNSEEN)) == 0;
}

// Node types of the type column.
enum BackupNodeType {
  BA_NODE_FOLDER = 0,
  BA_NODE_FILE = 1,
};

// One node as the change-journal reader produces it.
struct VDEXTENSIONS_API BATaskBaseNode {
  int64_t localId = -1;
  int64_t localParent = -1;
  int type = 0;
  std::wstring path;  // a folder's full path, a file's name
  int64_t mtime = 0;  // last-write time (FILETIME)
  int64_t size = 0;
  int opType = 0;
  // The change time (FILETIME): it moves on every write and no caller can set
  // it back, so a rewrite that keeps the size and the last-write time is
  // still seen. 0 when unknown.
  int64_t ctime = 0;
};

// One row of a volume database: a base node, its server id and its error.
struct VDEXTENSIONS_API BATaskNode : BATaskBaseNode {
  int64_t remoteId = -1;
  int errorCode = 0;
};

// A file row still marked unseen after a full scan.
struct VDEXTENSIONS_API BAExistFile {
  int64_t localParent = 0;
  std::wstring path;
  int64_t mtime = 0;
  int opType = 0;  // 16 when the row never reached the server, else its op_type
};

// A folder row still marked unseen after a full scan.
struct VDEXTENSIONS_API BAExistFolder {
  int64_t localParent = 0;
  std::wstring name;
  int opType = 0;
};
