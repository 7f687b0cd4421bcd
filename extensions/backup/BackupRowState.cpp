// The statements of the volume database that change a row's op_type.
#include "extensions/backup/BackupRowState.h"

std::vector<BackupRowStatement> backupRowStatements() {
  std::vector<BackupRowStatement> all = backupNodesRowStatements();
  for (const BackupRowStatement& statement : backupUploadRowStatements()) all.push_back(statement);
  return all;
}
