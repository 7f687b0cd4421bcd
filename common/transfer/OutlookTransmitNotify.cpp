/*
 * Turns a finished upload into a stored share link in one pass. notify drops transfers that are
 * incomplete, failed or cancelled, then calls the injected ShareLinkFetch with the remote id and
 * writes the link into the row keyed by the task root's groupId. It returns at the first failure,
 * so the table is touched only with a fetched link.
 */
#include "common/transfer/OutlookTransmitNotify.h"

#include <utility>

#include "common/transfer/ITransmit.h"
#include "common/transfer/OutlookTable.h"
#include "common/transfer/TransTask.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/Records.h"

namespace {
const char kLogCategory[] = "OutlookTransmitNotify";
}  // namespace

OutlookTransmitNotify::OutlookTransmitNotify(UserContext* context, TransTableMgr* tables, OutlookTable* outlookTable,
                                             ShareLinkFetch shareLink)
    : context_(context), tables_(tables), outlookTable_(outlookTable), shareLink_(std::move(shareLink)) {
  (void)context_;
  (void)tables_;
}

int OutlookTransmitNotify::notify(ITransmit* transmit, const FILE_DIR_INFO&, const FILE_DIR_INFO& remote) {
  if (transmit == nullptr || transmit->getStatus() != TRANSMIT_COMPLETED) {
    return RC_OK;
  }
  TransTask* task = transmit->getTransTask();
  if (task == nullptr || task->IsError() || task->IsCancel()) {
    return RC_OK;
  }
  if (outlookTable_ == nullptr || remote.id == -1) {
    return RC_INVALID_PARAM;
  }
  // Calling an empty std::function throws std::bad_function_call, so it is tested first.
  if (!shareLink_) {
    VD_LOG(LEVEL_ERROR, RC_NO_MEMORY, "no share manager for the link of %lld.", static_cast<long long>(remote.id));
    return RC_NO_MEMORY;
  }
  ShareLinkNode link;
  const int rc = shareLink_(remote.id, link);
  if (rc != RC_OK) {
    VD_LOG(LEVEL_ERROR, rc, "get share link of %lld failed.", static_cast<long long>(remote.id));
    return rc;
  }
  std::shared_ptr<st_AsyncTransDetailNode>& detail = task->getDetailNode();
  if (!detail || !detail->rootNode) {
    return RC_NO_MEMORY;
  }
  // The result is 0 even when no row has this group, so it does not prove that a link was stored.
  return outlookTable_->updateShareLink(detail->rootNode->groupId, Utility::utf8ToWide(link.url));
}
