#include "extensions/backup/BackupAllMgr.h"

BackupAllMgr* BackupAllMgr::instance_ = nullptr;

BackupAllMgr::BackupAllMgr() = default;

BackupAllMgr::BackupAllMgr(const BackupAllMgr&) = default;

BackupAllMgr::~BackupAllMgr() = default;
