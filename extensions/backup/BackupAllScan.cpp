#include "extensions/backup/BackupAllScan.h"

BackupAllScan::~BackupAllScan() = default;

BackupAllScan* BackupAllScan::create(UserContext* context) { return new BackupAllScanImpl(context); }

BackupAllScanImpl::BackupAllScanImpl(UserContext* context) : context_(context), taskDb_(nullptr), filter_(nullptr) {}

BackupAllScanImpl::~BackupAllScanImpl() { stop(false); }

int BackupAllScanImpl::start() { return 0; }

int BackupAllScanImpl::stop(bool) { return 0; }

bool BackupAllScanImpl::isRunning() { return running_.load(); }

int BackupAllScanImpl::refreshFilter() { return 0; }
