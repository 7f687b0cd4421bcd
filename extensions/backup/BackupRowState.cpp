// The catalogues of the volume database's statements: those that change a
// row's op_type, and those that name rows by file id.
#include "extensions/backup/BackupRowState.h"

std::vector<BackupRowStatement> backupRowStatements() {
  std::vector<BackupRowStatement> all = backupNodesRowStatements();
  for (const BackupRowStatement& statement : backupUploadRowStatements()) all.push_back(statement);
  return all;
}

std::vector<BackupIdStatement> backupIdStatements() {
  std::vector<BackupIdStatement> all = backupNodesIdStatements();
  for (const BackupIdStatement& statement : backupUploadIdStatements()) all.push_back(statement);
  return all;
}
