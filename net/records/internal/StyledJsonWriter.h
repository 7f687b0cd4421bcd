#pragma once
// Writes a jsoncpp value in the styled layout of the request bodies: members
// and array elements indented by three blanks, members in byte order of
// their keys, an array of plain values on one line while it fits within a
// right margin of 74 columns, a newline at the end. In strings the quote,
// the backslash and control characters are escaped; every other byte,
// UTF-8 included, is written unchanged. Internal to VDNet.

#include <string>
#include <vector>

#include <json/value.h>

class StyledJsonWriter {
 public:
  // The styled text of root.
  std::string write(const Json::Value& root);

 private:
  void writeValue(const Json::Value& value);
  void writeArrayValue(const Json::Value& value);
  bool isMultilineArray(const Json::Value& value);
  void pushValue(const std::string& value);
  void writeIndent();
  void writeWithIndent(const std::string& value);
  void indent();
  void unindent();

  std::vector<std::string> childValues_;
  std::string document_;
  std::string indentString_;
  bool addChildValues_ = false;
};

// The quoted, escaped form of a string's bytes.
std::string quoteJsonString(const char* text, size_t length);
