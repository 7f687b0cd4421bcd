// Private helpers of the reply readers: bounded reply text, exception-free
// parsing and member access, typed reads and time conversion.

#include "net/records/internal/JsonParserRead.h"

#include "foundation/ExceptionText.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonValue.h"

#include <cstring>
#include <exception>
#include <new>

namespace {

const char kLogCategory[] = "JsonParser";

}  // namespace

namespace vdparse {

// Being noexcept, it must swallow a failed allocation while it builds the line, since an escaping
// exception would end the program.
void logReaderFault() noexcept {
  try {
    VD_LOG_AS("JsonParser::read", LEVEL_ERROR, RC_FAILED, "reader failed: %s",
              foundation::currentExceptionText().c_str());
  } catch (const std::bad_alloc&) {
    // No room for the line either.
  }
}

// The static lives until program exit, so member and element can return references to it.
const Json::Value& nullValue() {
  static const Json::Value null;
  return null;
}

// Checks for an object first, so calls chain over missing levels. The result points into `v` and
// must not outlive it.
const Json::Value& member(const Json::Value& v, const char* key) {
  if (!v.isObject()) return nullValue();
  const Json::Value* found = v.find(key, key + std::strlen(key));
  return found ? *found : nullValue();
}

// An object also has a size in jsoncpp, so without the array test loops would index into it.
Json::ArrayIndex count(const Json::Value& v) { return v.isArray() ? v.size() : 0; }

const Json::Value& element(const Json::Value& v, Json::ArrayIndex i) {
  if (!v.isArray() || i >= v.size()) return nullValue();
  return v[i];
}

// Whole numbers only: 5.0 reads as 5, while 5.5 and the text "5" read as 0.
int64_t readInt64(const Json::Value& v) { return v.isInt64() ? static_cast<int64_t>(v.asInt64()) : 0; }

// Unlike readInt64, a negative number reads as 0.
int64_t readUInt64(const Json::Value& v) { return v.isUInt64() ? static_cast<int64_t>(v.asUInt64()) : 0; }

// A number beyond 32 bits, such as 3000000000, gives 0 and is not truncated.
int readInt(const Json::Value& v) { return v.isInt() ? v.asInt() : 0; }

bool readBool(const Json::Value& v) { return v.isBool() ? v.asBool() : false; }

std::string readString(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// Looser than readInt64: 5.9 gives 5 and true gives 1, but text still gives 0.
int64_t readRawInt64(const Json::Value& v) {
  switch (v.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      try {
        return static_cast<int64_t>(v.asInt64());
      } catch (const std::exception&) {
        return 0;  // out of the signed 64-bit range
      }
    default:
      return 0;
  }
}

// Looser than readString: the number 7 gives "7"; null, arrays and objects give "".
std::string readRawText(const Json::Value& v) {
  switch (v.type()) {
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      try {
        return v.asString();
      } catch (const std::exception&) {
        return std::string();
      }
    default:
      return std::string();
  }
}

// Shifts the epoch from 1970 to 1601, then turns milliseconds into 100 ns ticks: 0 gives
// 116444736000000000.
int64_t fileTimeFromMs(int64_t ms) {
  // Unsigned arithmetic wraps exactly like the 64-bit registers of the
  // original clients, without signed overflow.
  const uint64_t t = (static_cast<uint64_t>(ms) + 11644473600000ULL) * 10000ULL;
  return static_cast<int64_t>(t);
}

// Times before 1601 become 0: -11644473600001 ms would give -10000.
int64_t fileTimeFromMsNonNegative(int64_t ms) {
  const int64_t t = fileTimeFromMs(ms);
  return t < 0 ? 0 : t;
}

std::string replyText(const DATA_BUFFER_STRU& in) {
  if (!in.data) return std::string();
  // Length 0 with size 64 gives a bound of 64; length 100 with size 64 is cut to 64 below.
  int64_t bound = in.length > 0 ? in.length : in.size;
  if (in.length > 0 && in.size > 0 && in.size < bound) bound = in.size;
  if (bound <= 0) return std::string();
  const void* zero = std::memchr(in.data, 0, static_cast<size_t>(bound));
  const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - in.data) : static_cast<size_t>(bound);
  return std::string(in.data, n);
}

// On false, `root` may hold the part read before the error.
bool parseText(const std::string& text, Json::Value& root) {
  try {
    Json::Reader reader;
    return reader.parse(text.data(), text.data() + text.size(), root);
  } catch (const std::exception&) {
    return false;  // nesting beyond the reader's limit
  }
}

Json::Value parseReply(const DATA_BUFFER_STRU& in, Json::Value start) {
  Json::Value root(std::move(start));
  // The result is dropped, so callers see a bad reply only as default values.
  parseText(replyText(in), root);
  return root;
}

// Stricter than parseReply: without a positive length the reply is null, with no fallback to
// `size`.
Json::Value replyValue(const DATA_BUFFER_STRU& in) {
  if (!in.data || in.length <= 0) return Json::Value();
  return parseReply(in);
}

}  // namespace vdparse
