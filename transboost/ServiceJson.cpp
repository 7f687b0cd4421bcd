/*
 * One template does the escaping for both overloads, walking the text character by character and
 * leaving the surrounding quotes to the caller.
 */
#include "transboost/ServiceJson.h"

#include <cstdio>

namespace transboost {

namespace {

template <typename Text>
Text escape(const Text& value) {
  Text out;
  out.reserve(value.size());
  for (auto c : value) {
    switch (c) {
      case '"':
        out += static_cast<decltype(c)>('\\');
        out += c;
        break;
      case '\\':
        out += static_cast<decltype(c)>('\\');
        out += c;
        break;
      default:
        if (static_cast<unsigned long>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
          for (const char* p = code; *p != 0; ++p) out += static_cast<decltype(c)>(*p);
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

std::wstring jsonText(const std::wstring& value) { return escape(value); }

std::string jsonText(const std::string& value) { return escape(value); }

}  // namespace transboost
