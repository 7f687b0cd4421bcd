// The seam between a transfer's byte stream and the REST client's streamed
// transfers: the stream interface the remote file hands to an upload or a
// download, the two body adapters in the form the REST client calls, and the
// continue callback that stops the transfer of a cancelled or failed task.
#pragma once

#include <cstdint>

#include "common/VDCommonExport.h"

// The bytes of one transfer window: an upload reads the next bytes from it,
// a download hands it the bytes received.
class VDCOMMON_API TransferStream {
 public:
  virtual ~TransferStream();
  // Places up to `length` bytes in `target`; returns the count, 0 when the
  // window is complete, or 268435456 (the request's read-abort value) on a
  // failure.
  virtual int read(unsigned length, char* target) = 0;
  // Takes `length` bytes; returns `length`, or 0 on a failure or when the
  // window is already complete (the request then stops).
  virtual int write(const char* source, unsigned length) = 0;
};

// Body read adapter: `record` is the request's body record whose data field
// holds the TransferStream (passed as void*). A record without a stream gives 0.
VDCOMMON_API int transferBodyRead(void* buffer, unsigned capacity, void* record);

// Body write adapter, the same for a download's reply bytes.
VDCOMMON_API int transferBodyWrite(const void* bytes, unsigned count, void* record);

// Progress callback of a transfer: `task` is the TransTask (as void*) whose
// transfer runs; the four counters are ignored. -100 when the task is null,
// cancelled or failed, else 0; a non-zero answer stops the request.
VDCOMMON_API int transferContinueCallback(void* task, int64_t downloadTotal, int64_t downloadNow, int64_t uploadTotal,
                                          int64_t uploadNow);
