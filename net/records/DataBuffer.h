#pragma once
// The text buffer that carries request bodies and server replies.

#include <cstdint>
#include <cstdio>
#include <string>

#include "net/VDNetExport.h"

// A heap buffer: data is the block (or null), size its capacity in bytes,
// length the bytes in use (received bytes of a reply, or the read position
// of a body being sent), file a C stream that a reply is written into (null
// otherwise; the buffer never opens or closes it) and freeFunc the function
// that frees data (null when the buffer does not own data).
// Buffers are passed by reference and never copied.
struct VDNET_API DATA_BUFFER_STRU {
  char* data;
  int64_t size;
  int64_t length;
  FILE* file;
  void (*freeFunc)(void*);

  // Sets every field to null or 0.
  DATA_BUFFER_STRU();
  // Frees data through freeFunc when both are set and then clears data,
  // size and length; does nothing otherwise.
  virtual ~DATA_BUFFER_STRU();

  DATA_BUFFER_STRU(const DATA_BUFFER_STRU&) = delete;
  DATA_BUFFER_STRU& operator=(const DATA_BUFFER_STRU&) = delete;
};

// A DATA_BUFFER_STRU that owns a zero-filled malloc block of a given size.
struct VDNET_API Malloc_Buffer : public DATA_BUFFER_STRU {
  // Allocates size zero bytes with free as freeFunc; when the allocation
  // fails the buffer stays empty (data null, size 0).
  explicit Malloc_Buffer(int size);
};

// Hands text to a fresh buffer: data becomes a zero-filled malloc block of
// the text's length plus one holding the text and its terminating zero, size
// that length plus one and freeFunc free; length is left as it was. Returns
// 0, or -9201 when the block cannot be allocated (data stays null). A block
// already held by out is not released, so callers pass a fresh buffer.
VDNET_API int stringToDataBuffer(const std::string& text, DATA_BUFFER_STRU& out);
