/*
 * Parses JSON text with JsonCpp and copies single typed members out of an object, leaving the
 * output untouched when the type does not fit.
 */
#include "rpchelpers/JsonArgs.h"

#include <memory>

#include <json/reader.h>

#include "foundation/Utility.h"

namespace jsonargs {

bool parse(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

bool readInt(const Json::Value& object, const char* key, int& out) {
  // On a const value, operator[] yields a null value for a missing key instead of adding it, so
  // absence fails the type test below.
  const Json::Value& v = object[key];
  if (!v.isInt()) return false;
  out = v.asInt();
  return true;
}

bool readInt64(const Json::Value& object, const char* key, int64_t& out) {
  const Json::Value& v = object[key];
  if (!v.isInt64()) return false;
  out = v.asInt64();
  return true;
}

bool readString(const Json::Value& object, const char* key, std::string& out) {
  const Json::Value& v = object[key];
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

bool readWString(const Json::Value& object, const char* key, std::wstring& out) {
  std::string text;
  if (!readString(object, key, text)) return false;
  out = Utility::utf8ToWide(text);
  return true;
}

}  // namespace jsonargs
