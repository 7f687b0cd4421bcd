/*
 * Builds compact JSON in one growing string: free functions quote and escape text, and a writer
 * class places the commas and colons. Each key, value or opening bracket first passes through
 * separate(), which decides from a stack of flags whether a comma is due, and then appends its own
 * text. Opening calls push a flag and closing calls pop it, so they must pair up, and inside an
 * object each value must follow its key.
 */
#include "rpchelpers/JsonTextWriter.h"

#include <charconv>
#include <cstring>

namespace {

const char kHex[] = "0123456789abcdef";

// The escape of a byte that JSON does not allow as it is; false for the
// bytes copied unchanged.
inline bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void appendEscape(std::string& out, unsigned char c) {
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
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
      out.append(u, sizeof u);
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, const char* utf8, size_t size) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (!needsEscape(c)) continue;
    // Unescaped bytes are copied as a run: for a"b the quote at index 1 appends a, then its
    // escape, and start becomes 2 for the final run b.
    out.append(utf8 + start, i - start);
    appendEscape(out, c);
    start = i + 1;
  }
  out.append(utf8 + start, size - start);
  out.push_back('"');
}

void appendJsonString(std::string& out, const std::string& utf8) { appendJsonString(out, utf8.data(), utf8.size()); }

void appendJsonWide(std::string& out, const wchar_t* text, size_t size, WideForm form) {
  out.push_back('"');
  // Characters are encoded into a buffer on the stack, appended in runs; the
  // longest form of one is 6 bytes (a control character's escape).
  char buffer[256];
  char* const begin = buffer;
  // While p is at most begin + 250, the 6 bytes up to the end hold any one character, so one flush
  // test per character is enough.
  char* const last = buffer + sizeof buffer - 6;
  char* p = begin;
  for (size_t i = 0; i < size; ++i) {
    if (p > last) {
      out.append(begin, static_cast<size_t>(p - begin));
      p = begin;
    }
    uint32_t cp = static_cast<uint32_t>(text[i]);
    if (cp == 0) break;
    if (cp < 0x80) {
      // The form is applied before escaping, so a backslash turned into a slash is not doubled.
      if (form == WideForm::Slashed && cp == '\\') {
        cp = '/';
      } else if (form == WideForm::UpperAscii && cp >= 'a' && cp <= 'z') {
        cp -= 'a' - 'A';
      }
      const unsigned char c = static_cast<unsigned char>(cp);
      if (!needsEscape(c)) {
        *p++ = static_cast<char>(c);
        continue;
      }
      *p++ = '\\';
      switch (c) {
        case '"':
        case '\\':
          *p++ = static_cast<char>(c);
          break;
        case '\b':
          *p++ = 'b';
          break;
        case '\f':
          *p++ = 'f';
          break;
        case '\n':
          *p++ = 'n';
          break;
        case '\r':
          *p++ = 'r';
          break;
        case '\t':
          *p++ = 't';
          break;
        default:
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 0x0f];
      }
      continue;
    }
    // Replaced before encoding, since the branches below would otherwise write invalid UTF-8. In
    // the two-byte branch U+00E9 becomes 0xC3 0xA9.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  out.append(begin, static_cast<size_t>(p - begin));
  out.push_back('"');
}

// In {"a":1,"b":2} key a clears the object's flag, its value consumes afterKey_, and key b finds
// the flag false and writes the comma. At top level there is no flag and so no comma.
void JsonTextWriter::separate() {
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
  // The separator belongs to the enclosing scope, so it is written before the new flag is pushed.
  separate();
  text_.push_back('{');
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
  if (!firstInScope_.empty()) firstInScope_.pop_back();
  return *this;
}

JsonTextWriter& JsonTextWriter::key(const char* name) {
  separate();
  appendJsonString(text_, name, std::strlen(name));
  text_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonTextWriter& JsonTextWriter::value(const std::string& utf8) {
  separate();
  appendJsonString(text_, utf8);
  return *this;
}

JsonTextWriter& JsonTextWriter::value(const std::wstring& text) {
  return value(text.data(), text.size(), WideForm::AsIs);
}

JsonTextWriter& JsonTextWriter::value(const wchar_t* text, size_t size, WideForm form) {
  separate();
  appendJsonWide(text_, text, size, form);
  return *this;
}

JsonTextWriter& JsonTextWriter::value(const char* utf8) {
  separate();
  // A null pointer is written as an empty string, not as null.
  appendJsonString(text_, utf8 != nullptr ? utf8 : "", utf8 != nullptr ? std::strlen(utf8) : 0);
  return *this;
}

JsonTextWriter& JsonTextWriter::value(int64_t number) {
  separate();
  // The longest int64_t, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  text_.append(digits, static_cast<size_t>(end - digits));
  return *this;
}

JsonTextWriter& JsonTextWriter::raw(const std::string& json) {
  separate();
  text_ += json;
  return *this;
}

std::string JsonTextWriter::take() {
  std::string out;
  out.swap(text_);
  // The scope flags go too, so the next text starts at top level even if this one was left
  // unclosed.
  firstInScope_.clear();
  afterKey_ = false;
  return out;
}
