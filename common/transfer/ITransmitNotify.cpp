/*
 * Gives the observer interface neutral defaults, so a subclass overrides only the calls it needs.
 * The defaults keep no state and report success.
 */
#include "common/transfer/ITransmitNotify.h"

ITransmitNotify::ITransmitNotify() = default;
ITransmitNotify::ITransmitNotify(const ITransmitNotify&) = default;
ITransmitNotify& ITransmitNotify::operator=(const ITransmitNotify&) = default;
ITransmitNotify::~ITransmitNotify() = default;

int ITransmitNotify::notify(ITransmit*, const FILE_DIR_INFO&, const FILE_DIR_INFO&) { return 0; }

int ITransmitNotify::batchPreuploadNotify(const std::shared_ptr<st_AsyncTransDetailNode>&, const std::list<UploadUrl>&,
                                          const std::vector<FileItem>&, const std::list<FailedInfo>&) {
  return 0;
}

void ITransmitNotify::notifyProgress(ITransmit*, int64_t, int64_t, int64_t) {}

// An observer that does not track which file lies at a path must not stop an upload, hence true.
bool ITransmitNotify::ownsFileAt(const std::wstring&, int64_t, const std::wstring&) { return true; }

void ITransmitNotify::notifyReplaced(const std::shared_ptr<st_AsyncTransDetailNode>&) {}
