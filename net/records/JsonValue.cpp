#include "net/records/JsonValue.h"

#include <cstring>
#include <exception>

#include <json/reader.h>

#include "foundation/ResultCodes.h"

// A null value.
JsonValue::JsonValue() : Json::Value() {}

// Parses the buffer's zero-terminated text when it holds any.
JsonValue::JsonValue(const DATA_BUFFER_STRU& in) : Json::Value() {
  if (in.data == nullptr || in.length <= 0) {
    return;
  }
  const char* begin = in.data;
  // The text runs to its terminating zero, but never past the block when
  // its capacity is known (also when length claims more than it holds).
  const char* end;
  if (in.size > 0) {
    const size_t limit = static_cast<size_t>(in.size);
    const void* zero = std::memchr(begin, '\0', limit);
    end = zero != nullptr ? static_cast<const char*>(zero) : begin + limit;
  } else {
    end = begin + std::strlen(begin);
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
  try {
    // The result is not checked: whatever was built before an error stays.
    reader.parse(begin, end, *this);
  } catch (const std::exception&) {
    // Nesting beyond the parser's depth limit: keep what was built.
  }
#pragma GCC diagnostic pop
}

// A copy of value.
JsonValue::JsonValue(const Json::Value& value) : Json::Value(value) {}

// The named member of this object, added as null when missing (the way
// jsoncpp's member access by name works); null when this value is not an
// object or the member is null.
const Json::Value* JsonValue::member(const std::string& name) {
  if (isNull() || !isObject()) {
    return nullptr;
  }
  const Json::Value& value = (*this)[name];
  return value.isNull() ? nullptr : &value;
}

// Stores a boolean member, else false.
int JsonValue::getBool(const std::string& name, bool& out) {
  const Json::Value* value = member(name);
  out = (value != nullptr && value->isBool()) ? value->asBool() : false;
  return 0;
}

// Stores a member that fits a signed 64-bit integer, else 0.
int JsonValue::getInt64(const std::string& name, int64_t& out) {
  const Json::Value* value = member(name);
  out = (value != nullptr && value->isInt64()) ? static_cast<int64_t>(value->asInt64()) : 0;
  return 0;
}

// Stores a member that fits an unsigned 64-bit integer, else 0.
int JsonValue::getUInt64(const std::string& name, int64_t& out) {
  const Json::Value* value = member(name);
  out = (value != nullptr && value->isUInt64()) ? static_cast<int64_t>(value->asUInt64()) : 0;
  return 0;
}

// Stores a member that fits a signed 32-bit integer, else 0.
int JsonValue::getInt(const std::string& name, int& out) {
  const Json::Value* value = member(name);
  out = (value != nullptr && value->isInt()) ? value->asInt() : 0;
  return 0;
}

// Stores a string member, else "".
int JsonValue::getString(const std::string& name, std::string& out) {
  const Json::Value* value = member(name);
  if (value != nullptr && value->isString()) {
    out = value->asString();
  } else {
    out.clear();
  }
  return 0;
}

// Stores a string member and returns 0; else stores "" and returns -1003.
int JsonValue::getStringChecked(const std::string& name, std::string& out) {
  const Json::Value* value = member(name);
  if (value != nullptr && value->isString()) {
    out = value->asString();
    return 0;
  }
  out.clear();
  return RC_REPLY_MEMBER_MISSING;
}

namespace {

// Stores a copy of `value` when there is one and `isKind` holds for it, else
// a null value. Returns 0.
int copyOfKind(const Json::Value* value, bool (Json::Value::*isKind)() const, Json::Value& out) {
  if (value != nullptr && (value->*isKind)()) {
    out = *value;
  } else {
    out = Json::Value();
  }
  return 0;
}

}  // namespace

// Stores a copy of an object member, else a null value.
int JsonValue::getObject(const std::string& name, Json::Value& out) {
  return copyOfKind(member(name), &Json::Value::isObject, out);
}

// Stores a copy of an array member, else a null value.
int JsonValue::getArray(const std::string& name, Json::Value& out) {
  return copyOfKind(member(name), &Json::Value::isArray, out);
}
