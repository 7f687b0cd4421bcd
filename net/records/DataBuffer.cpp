#include "net/records/DataBuffer.h"

#include <cstdlib>
#include <cstring>

#include "foundation/ResultCodes.h"

// Sets every field to null or 0.
DATA_BUFFER_STRU::DATA_BUFFER_STRU() : data(nullptr), size(0), length(0), file(nullptr), freeFunc(nullptr) {}

// Frees the block when the buffer owns one, then clears data, size and length.
DATA_BUFFER_STRU::~DATA_BUFFER_STRU() {
  if (freeFunc != nullptr && data != nullptr) {
    freeFunc(data);
    data = nullptr;
    size = 0;
    length = 0;
  }
}

// Allocates size zero-filled bytes; leaves the buffer empty on failure.
Malloc_Buffer::Malloc_Buffer(int size) {
  if (size < 0) {
    return;
  }
  // calloc: one zero-filled block; a request for 0 bytes still yields a block.
  void* block = std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1);
  if (block == nullptr) {
    return;
  }
  data = static_cast<char*>(block);
  this->size = size;
  length = 0;
  freeFunc = std::free;
}

// Copies text and its terminating zero into a new malloc block held by out.
// Returns 0, or -9201 when the block cannot be allocated.
int stringToDataBuffer(const std::string& text, DATA_BUFFER_STRU& out) {
  const size_t bytes = text.size() + 1;
  void* block = std::calloc(bytes, 1);
  if (block == nullptr) {
    out.data = nullptr;
    return RC_NO_MEMORY;
  }
  std::memcpy(block, text.data(), text.size());
  out.data = static_cast<char*>(block);
  out.size = static_cast<int64_t>(bytes);
  out.freeFunc = std::free;
  return 0;
}
