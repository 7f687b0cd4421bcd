// UTF-8 <-> UTF-32 conversion, case mappings and the natural-order and
// case-insensitive comparisons.
#include "platform/Text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Returns the number of bytes of a well-formed sequence at `s` (at most `n`
// bytes available) and its value in `cp`; 0 when the bytes at `s` are not a
// well-formed sequence. `bad` receives how many bytes to skip then (the
// maximal valid prefix, at least 1).
size_t decodeOne(const unsigned char* s, size_t n, char32_t& cp, size_t& bad) {
  unsigned char b0 = s[0];
  bad = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if (i >= n || s[i] == 0) return 0;
    unsigned char b = s[i];
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    bad = i + 1;
  }
  return len;
}

void encodeOne(char32_t cp, std::string& out) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The C.UTF-8 locale for Unicode case mappings, made once (null when the
// system has none; then only ASCII letters change case).
locale_t unicodeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool isDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

std::wstring utf8ToWide(const char* text, size_t length) {
  std::wstring out;
  if (text == nullptr) return out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  out.reserve(length);
  while (i < length && s[i] != 0) {
    if (s[i] < 0x80) {  // ASCII, the common case, needs no decoding
      out.push_back(static_cast<wchar_t>(s[i++]));
      continue;
    }
    char32_t cp = 0;
    size_t bad = 1;
    size_t n = decodeOne(s + i, length - i, cp, bad);
    if (n == 0) {
      out.push_back(static_cast<wchar_t>(kReplacement));
      i += bad;
    } else {
      out.push_back(static_cast<wchar_t>(cp));
      i += n;
    }
  }
  return out;
}

std::string wideToUtf8(const wchar_t* text, size_t length) {
  std::string out;
  if (text == nullptr) return out;
  out.reserve(length);
  for (size_t i = 0; i < length && text[i] != 0; ++i) {
    encodeOne(static_cast<char32_t>(static_cast<uint32_t>(text[i])), out);
  }
  return out;
}

wchar_t toLowerChar(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c + (L'a' - L'A');
  if (c < 0x80) return c;
  locale_t loc = unicodeLocale();
  return loc ? static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
}

wchar_t toUpperChar(wchar_t c) {
  if (c >= L'a' && c <= L'z') return c - (L'a' - L'A');
  if (c < 0x80) return c;
  locale_t loc = unicodeLocale();
  return loc ? static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc)) : c;
}

int compareNoCase(const wchar_t* a, const wchar_t* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  for (;; ++a, ++b) {
    wchar_t ca = toLowerChar(*a), cb = toLowerChar(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

int compareLogical(const wchar_t* a, const wchar_t* b) {
  if (a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  while (*a != 0 && *b != 0) {
    if (isDigit(*a) && isDigit(*b)) {
      // Compare the digit runs by value: skip leading zeros, then the longer
      // run is the larger number, else the first differing digit decides.
      while (*a == L'0' && isDigit(a[1])) ++a;
      while (*b == L'0' && isDigit(b[1])) ++b;
      size_t la = 0, lb = 0;
      while (isDigit(a[la])) ++la;
      while (isDigit(b[lb])) ++lb;
      if (la != lb) return la < lb ? -1 : 1;
      for (size_t i = 0; i < la; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
      }
      a += la;
      b += lb;
      continue;
    }
    wchar_t ca = toLowerChar(*a), cb = toLowerChar(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++a;
    ++b;
  }
  if (*a == 0 && *b == 0) return 0;
  return *a == 0 ? -1 : 1;
}

}  // namespace platform
