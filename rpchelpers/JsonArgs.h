// Readers of the JSON arguments of the UI's RPC methods. A key counts only
// when its value has the JSON type of the field: a number with an integral
// value inside the field's range (5.0 counts, "5" and true do not) for
// integers, a string for texts; otherwise the field keeps its default.
//
// Reading a key of a value that is neither an object nor null throws
// Json::LogicError (a std::exception): the RPC layer answers it with an
// application exception, as it does for a top-level array.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace jsonargs {

// Parses `text`; false when it is not JSON.
bool parse(const std::string& text, Json::Value& root);

// Each reads object[key] into `out` when it has the right type; true then.
bool readInt(const Json::Value& object, const char* key, int& out);
bool readInt64(const Json::Value& object, const char* key, int64_t& out);
bool readString(const Json::Value& object, const char* key, std::string& out);  // UTF-8 as sent
bool readWString(const Json::Value& object, const char* key, std::wstring& out);

}  // namespace jsonargs
