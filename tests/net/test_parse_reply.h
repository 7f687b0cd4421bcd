// Reply buffers for the reader tests. A Reply holds its text in a heap block
// of exactly the text's length, with no terminating zero, the way a reply
// that fills its receive buffer arrives: a reader that reads past `length`
// is caught by AddressSanitizer.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "net/records/DataBuffer.h"
#include "net/records/JsonParser.h"

namespace parsetest {

// FILETIME of 1970-01-01 00:00 UTC.
constexpr int64_t kEpoch = 116444736000000000LL;

// FILETIME of `ms` milliseconds since 1970.
constexpr int64_t ft(int64_t ms) { return (ms + 11644473600000LL) * 10000LL; }

class Reply : public DATA_BUFFER_STRU {
 public:
  explicit Reply(const std::string& text) {
    if (text.empty()) return;  // no data at all
    data = static_cast<char*>(std::malloc(text.size()));
    std::memcpy(data, text.data(), text.size());
    size = static_cast<int64_t>(text.size());
    length = size;
    freeFunc = std::free;
  }
};

}  // namespace parsetest
