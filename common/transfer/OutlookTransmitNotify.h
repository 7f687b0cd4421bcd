// The observer of mail-client attachment uploads (task type 16): once such an
// upload has finished, it asks the server for a share link of the uploaded
// file and stores the link in the attachment table for the mail client.
#pragma once

#include <cstdint>
#include <functional>

#include "common/transfer/ITransmitNotify.h"

class OutlookTable;
class ShareLinkNode;
class TransTableMgr;
class UserContext;

// Asks the server for the share link of a node: 0 and the link, or the
// request's failure (the context's share manager, as the assembly gives it).
using ShareLinkFetch = std::function<int(int64_t nodeId, ShareLinkNode& link)>;

class OutlookTransmitNotify : public ITransmitNotify {
 public:
  // Keeps the three pointers (owns none of them) and the share-link request.
  OutlookTransmitNotify(UserContext* context, TransTableMgr* tables, OutlookTable* outlookTable,
                        ShareLinkFetch shareLink);

  // 0 when the upload did not finish (failed, cancelled or not complete);
  // -1000 without a table or a remote id; else the share-link request's
  // failure or the table's result.
  int notify(ITransmit* transmit, const FILE_DIR_INFO& local, const FILE_DIR_INFO& remote) override;

 private:
  UserContext* context_;
  TransTableMgr* tables_;
  OutlookTable* outlookTable_;
  ShareLinkFetch shareLink_;
};
