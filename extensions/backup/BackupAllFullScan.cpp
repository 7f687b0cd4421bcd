#include "extensions/backup/BackupAllFullScan.h"

BackupAllFullScan::~BackupAllFullScan() = default;

BackupAllFullScan* BackupAllFullScan::create(UserContext* context) { return new BackupAllFullScanImpl(context); }

BackupAllFullScanImpl::BackupAllFullScanImpl(UserContext* context) : context_(context), filter_(nullptr) {}

BackupAllFullScanImpl::~BackupAllFullScanImpl() = default;

void BackupAllFullScanImpl::backupDisk(const std::wstring&, int64_t*, int64_t*) {}
