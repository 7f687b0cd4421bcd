/*
 * Builds JSON text by appending to one string, while a stack of flags, one per open object or
 * array, decides where commas go. Keys, values and openings pass through separate() first;
 * closings do not. Callers must pair begin and end calls and write a key before each member's
 * value.
 */
#include "transboost/helpers/JsonTextWriter.h"

#include "foundation/Utility.h"

void appendJsonString(std::string& out, const std::string& utf8) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and caught by the
  // control-character test below.
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void JsonTextWriter::separate() {
  // The key has already placed the comma: in {"a":1,"b":2} it comes from key("b"), none from the
  // 2.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (firstInScope_.empty()) return;
  if (firstInScope_.back()) {
    firstInScope_.back() = false;
  } else {
    text_.push_back(',');
  }
}

JsonTextWriter& JsonTextWriter::beginObject() {
  separate();
  text_.push_back('{');
  // Pushed after separate(), which must judge the comma by the enclosing scope.
  firstInScope_.push_back(true);
  return *this;
}

JsonTextWriter& JsonTextWriter::endObject() {
  text_.push_back('}');
  if (!firstInScope_.empty()) firstInScope_.pop_back();
  return *this;
}

JsonTextWriter& JsonTextWriter::beginArray() {
  separate();
  text_.push_back('[');
  firstInScope_.push_back(true);
  return *this;
}

JsonTextWriter& JsonTextWriter::endArray() {
  text_.push_back(']');
  // Uncovers the parent's flag, cleared when this array opened, so the next sibling gets a comma.
  if (!firstInScope_.empty()) firstInScope_.pop_back();
  return *this;
}

JsonTextWriter& JsonTextWriter::key(const char* name) {
  separate();
  appendJsonString(text_, name);
  text_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonTextWriter& JsonTextWriter::value(const std::string& utf8) {
  separate();
  appendJsonString(text_, utf8);
  return *this;
}

JsonTextWriter& JsonTextWriter::value(const std::wstring& text) { return value(Utility::wideToUtf8(text)); }

// A null pointer is written as an empty string, "".
JsonTextWriter& JsonTextWriter::value(const char* utf8) { return value(std::string(utf8 != nullptr ? utf8 : "")); }

JsonTextWriter& JsonTextWriter::value(int64_t number) {
  separate();
  text_ += std::to_string(number);
  return *this;
}
