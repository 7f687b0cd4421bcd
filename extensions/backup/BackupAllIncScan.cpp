#include "extensions/backup/BackupAllIncScan.h"

BackupAllIncScan::~BackupAllIncScan() = default;

BackupAllIncScan* BackupAllIncScan::create(UserContext* context) { return new BackupAllIncScanImpl(context); }

BackupAllIncScanImpl::BackupAllIncScanImpl(UserContext* context) : context_(context) {}

BackupAllIncScanImpl::~BackupAllIncScanImpl() = default;

int BackupAllIncScanImpl::incBackup(const std::wstring&, int64_t*) { return -1; }

int BackupAllIncScanImpl::addIncNodes(std::list<BATaskBaseNode>&, std::set<int64_t>&) { return 0; }

int BackupAllIncScanImpl::updateLocal(BATaskBaseNode&, const std::set<int64_t>&) { return 0; }

void BackupAllIncScanImpl::sortParentsFirst(std::list<BATaskBaseNode>& nodes, std::list<BATaskBaseNode>& ordered) {
  ordered.splice(ordered.end(), nodes);
}
