// A small writer of compact JSON text for the RPC replies: members in the
// order they are written, no white space, every string escaped as RFC 8259
// asks (the quote, the backslash and the control characters; everything
// else, non-ASCII included, is copied as UTF-8). Ordinary text therefore
// comes out byte for byte as written, while a name holding a quote or a
// backslash can no longer break the reply or add members to it.
//
// Wide text is encoded straight into the reply (no temporary string per
// value), the way Utility::wideToUtf8 does: it ends at the first NUL, and a
// surrogate or a value beyond U+10FFFF becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Appends `utf8` to `out` as a JSON string, quotes included.
void appendJsonString(std::string& out, const std::string& utf8);
void appendJsonString(std::string& out, const char* utf8, size_t size);

// How a wide value is changed on its way into the reply.
enum class WideForm {
  AsIs,
  Slashed,     // every "\" written as "/"
  UpperAscii,  // a-z written as A-Z
};

// Appends the first `size` characters of `text` to `out` as a JSON string in
// UTF-8, quotes included.
void appendJsonWide(std::string& out, const wchar_t* text, size_t size, WideForm form = WideForm::AsIs);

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
  // The first `size` characters of `text`, written as UTF-8 in `form`.
  JsonTextWriter& value(const wchar_t* text, size_t size, WideForm form);
  // Text that is already JSON (a string with its quotes, a number), copied.
  JsonTextWriter& raw(const std::string& json);

  // key(name) followed by value(v).
  template <class T>
  JsonTextWriter& member(const char* name, const T& v) {
    key(name);
    return value(v);
  }

  // Room for `bytes` more of text, so that a long reply grows only once.
  void reserve(size_t bytes) { text_.reserve(text_.size() + bytes); }

  const std::string& text() const { return text_; }
  // Hands the text over; the writer is empty afterwards.
  std::string take();

 private:
  // Writes the separator that goes before a new element of the current
  // array or a new member of the current object.
  void separate();

  std::string text_;
  std::vector<bool> firstInScope_;  // one flag per open object or array
  bool afterKey_ = false;
};
