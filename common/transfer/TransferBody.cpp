// The body adapters and the continue callback of streamed transfers.
#include "common/transfer/TransferBody.h"

#include "common/transfer/TransTask.h"
#include "foundation/ResultCodes.h"
#include "net/records/DataBuffer.h"

namespace {

TransferStream* streamOf(void* record) {
  if (record == nullptr) return nullptr;
  // The cast back from `void*` adjusts no address, so whoever fills `data` must store a pointer
  // already converted to TransferStream*. A pointer to a derived class with another layout would
  // call through the wrong table.
  DATA_BUFFER_STRU* body = static_cast<DATA_BUFFER_STRU*>(record);
  return static_cast<TransferStream*>(static_cast<void*>(body->data));
}

}  // namespace

TransferStream::~TransferStream() = default;

int transferBodyRead(void* buffer, unsigned capacity, void* record) {
  TransferStream* stream = streamOf(record);
  // Without a stream the answer is 0, which an upload takes as a completed window, not as the
  // read-abort value.
  if (stream == nullptr) return 0;
  return stream->read(capacity, static_cast<char*>(buffer));
}

int transferBodyWrite(const void* bytes, unsigned count, void* record) {
  TransferStream* stream = streamOf(record);
  // For any non-zero `count`, 0 differs from the bytes offered, so the request stops as on a
  // failed write.
  if (stream == nullptr) return 0;
  return stream->write(static_cast<const char*>(bytes), count);
}

int transferContinueCallback(void* task, int64_t, int64_t, int64_t, int64_t) {
  TransTask* transTask = static_cast<TransTask*>(task);
  if (transTask == nullptr || transTask->IsCancel() || transTask->IsError()) return RC_STOPPED_BY_TASK;
  return 0;
}
