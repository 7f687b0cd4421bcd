// libFuzzer target: every reply reader over arbitrary reply texts. The text
// sits in a block of exactly its length (no terminating zero), so a reader
// that reads past the reply is caught by AddressSanitizer; an exception that
// escapes a reader ends the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../net/test_parse_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto readers = parsetest::allReaders();
  for (const auto& reader : readers) {
    DATA_BUFFER_STRU reply;
    if (size > 0) {
      reply.data = static_cast<char*>(std::malloc(size));
      std::memcpy(reply.data, data, size);
      reply.size = static_cast<int64_t>(size);
      reply.length = reply.size;
      reply.freeFunc = std::free;
    }
    reader.second(reply);
  }
  return 0;
}
