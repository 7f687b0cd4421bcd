#pragma once
// Helpers shared by the body writers. Internal to VDNet.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "net/records/DataBuffer.h"
#include "net/records/Records.h"

namespace bodytext {

// A signed 64-bit JSON integer.
inline Json::Value integer(int64_t value) { return Json::Value(static_cast<Json::Int64>(value)); }

// An unsigned 32-bit JSON integer (the limit of a PageParam).
inline Json::Value unsignedInteger(unsigned int value) { return Json::Value(static_cast<Json::UInt>(value)); }

// A JSON string holding the bytes of text unchanged.
inline Json::Value text(const std::string& value) { return Json::Value(value); }

// A FILETIME sent as milliseconds since 1970 (0 when negative).
Json::Value time(int64_t filetime);

// text without its leading and trailing white space (global locale).
std::string trimmed(const std::string& text);

// Every id in decimal, separated by ","; "" for no id.
std::string idListText(const std::vector<int64_t>& ids);

// Key under which an order entry carries its field.
enum class OrderFieldKey { Field, Filed };

// The "order" array of a PageParam: one {"direction", field key} object per
// entry, in list order; an empty array for an empty list.
Json::Value orderArray(const PageParam& page, OrderFieldKey key = OrderFieldKey::Field);

// An "order" array of exactly one {"direction", "field"} object.
Json::Value singleOrderArray(const std::string& field, const std::string& direction);

// The "thumbnail" array of a PageParam: one {"height", "width"} object per
// entry, in list order; an empty array for an empty list.
Json::Value thumbnailArray(const PageParam& page);

// An array of JSON integers, one per id in order.
Json::Value integerArray(const std::vector<int64_t>& ids);

// An array of objects, one per value in order, each holding the value as a
// JSON integer under `key`.
template <typename Values>
Json::Value integerObjectArray(const char* key, const Values& values) {
  Json::Value array(Json::arrayValue);
  for (int64_t value : values) {
    Json::Value entry(Json::objectValue);
    entry[key] = integer(value);
    array.append(entry);
  }
  return array;
}

// Writes root in the styled layout and hands the text to out; returns 0 or
// -9201.
int finish(const Json::Value& root, DATA_BUFFER_STRU& out);

}  // namespace bodytext
