#pragma once
// Private helpers of the reply readers (JsonParser*.cpp). Not installed and not
// exported: the readers use them to look members up without ever throwing,
// whatever JSON type the server sent, and to read a reply buffer strictly
// within its bounds.

#include <json/json.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>

struct DATA_BUFFER_STRU;

namespace vdparse {

// The shared null value handed out for every missing member or element.
const Json::Value& nullValue();

// Returns the member `key` of an object, or the null value when `v` is not an
// object or has no such member. Never adds a member.
const Json::Value& member(const Json::Value& v, const char* key);
const Json::Value& member(const Json::Value&& v, const char* key) = delete;

// Returns the number of elements of `v` when it is an array, else 0.
Json::ArrayIndex count(const Json::Value& v);

// Returns element `i` of an array, or the null value when `v` is not an array
// or `i` is past its end.
const Json::Value& element(const Json::Value& v, Json::ArrayIndex i);
const Json::Value& element(const Json::Value&& v, Json::ArrayIndex i) = delete;

// Typed reads with the zero value for a missing member or another JSON type.
int64_t readInt64(const Json::Value& v);       // isInt64, else 0
int64_t readUInt64(const Json::Value& v);      // isUInt64, held signed, else 0
int readInt(const Json::Value& v);             // isInt, else 0
bool readBool(const Json::Value& v);           // a JSON boolean, else false
std::string readString(const Json::Value& v);  // a JSON string, else ""

// Reads without a type test: a number converted (a real truncated, a boolean
// 0 or 1); 0 for null and for anything that cannot be converted.
int64_t readRawInt64(const Json::Value& v);
// The value in its text form (numbers and booleans as text); "" for null, an
// array, an object or anything that cannot be converted.
std::string readRawText(const Json::Value& v);

// Milliseconds since 1970 to FILETIME, computed with 64-bit wrap-around as the
// server's clients always have (no undefined overflow).
int64_t fileTimeFromMs(int64_t ms);
// The same, with a negative result stored as 0.
int64_t fileTimeFromMsNonNegative(int64_t ms);

// The reply's text: the bytes of `data` up to the first zero byte, never past
// the bytes the buffer holds (`length`, or the capacity `size` for a buffer
// whose `length` is 0). Empty when `data` is null.
std::string replyText(const DATA_BUFFER_STRU& in);

// Parses `text` with jsoncpp's Json::Reader (default features) into `root`,
// which keeps its start value when nothing is read. The parse result is
// returned; nothing is thrown (a nesting too deep counts as a failed parse).
bool parseText(const std::string& text, Json::Value& root);

// Parses the reply's text into a value that starts null (or as `start`),
// whatever the buffer's `length` says (the readers that parse on their own).
Json::Value parseReply(const DATA_BUFFER_STRU& in, Json::Value start = Json::Value());

// The parsed reply as the getter-based readers see it: null when the buffer
// has no `data` or a `length` of 0, else the parsed text.
Json::Value replyValue(const DATA_BUFFER_STRU& in);

}  // namespace vdparse

namespace vdparse {

// For a guard's handler: logs the exception being handled, by type and text
// (a reader that throws anything but an allocation failure is at fault).
void logReaderFault() noexcept;

// Runs a reader's body and turns any exception into `fallback`, so that
// nothing escapes to the caller: an allocation failure, the one a reader can
// meet, silently; anything else is logged as what it is.
template <typename R, typename Body>
R guard(R fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return fallback;
  } catch (...) {
    logReaderFault();
    return fallback;
  }
}

// Runs a reader's body that returns nothing, with the handlers of guard.
template <typename Body>
void guardVoid(Body&& body) noexcept {
  try {
    body();
  } catch (const std::bad_alloc&) {
  } catch (...) {
    logReaderFault();
  }
}

}  // namespace vdparse
