// A small writer of compact JSON text for the RPC replies: members in the
// order they are written, no white space, every string escaped as RFC 8259
// asks (the quote, the backslash and the control characters; everything
// else, non-ASCII included, is copied as UTF-8). Ordinary text therefore
// comes out byte for byte as written, while a name holding a quote or a
// backslash can no longer break the reply or add members to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Appends `utf8` to `out` as a JSON string, quotes included.
void appendJsonString(std::string& out, const std::string& utf8);

class JsonTextWriter {
 public:
  JsonTextWriter& beginObject();
  JsonTextWriter& endObject();
  JsonTextWriter& beginArray();
  JsonTextWriter& endArray();
  // The name of the next member of the current object.
  JsonTextWriter& key(const char* name);

  JsonTextWriter& value(const std::string& utf8);
  JsonTextWriter& value(const std::wstring& text);  // written as UTF-8
  JsonTextWriter& value(const char* utf8);
  JsonTextWriter& value(int64_t number);
  JsonTextWriter& value(int number) { return value(static_cast<int64_t>(number)); }

  // key(name) followed by value(v).
  template <class T>
  JsonTextWriter& member(const char* name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& text() const { return text_; }

 private:
  // Writes the separator that goes before a new element of the current
  // array or a new member of the current object.
  void separate();

  std::string text_;
  std::vector<bool> firstInScope_;  // one flag per open object or array
  bool afterKey_ = false;
};
