// Text conversions and comparisons that stand in for the Windows code-page
// and string functions. wchar_t text is UTF-32 here; the "ANSI code page" is
// UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Converts UTF-8 text to wide text. Conversion stops at the first NUL byte
// or after `length` bytes; malformed sequences become U+FFFD.
std::wstring utf8ToWide(const char* text, size_t length);

// Converts wide text to UTF-8. Conversion stops at the first NUL or after
// `length` characters; values that are not Unicode scalar values (surrogates,
// above U+10FFFF) become U+FFFD.
std::string wideToUtf8(const wchar_t* text, size_t length);

// Natural-order comparison (the StrCmpLogicalW stand-in): letters are
// compared without regard to case, runs of digits by their numeric value.
// Returns <0, 0 or >0. A null pointer sorts before any text.
int compareLogical(const wchar_t* a, const wchar_t* b);

// Case-insensitive comparison (the StrCmpIW stand-in), by simple Unicode
// lower-case mapping. Returns <0, 0 or >0.
int compareNoCase(const wchar_t* a, const wchar_t* b);

// StrCmpIW under its own name: compareNoCase on code points.
inline int StrCmpIW(const wchar_t* a, const wchar_t* b) { return compareNoCase(a, b); }

// Simple Unicode case mappings of one character.
wchar_t toLowerChar(wchar_t c);
wchar_t toUpperChar(wchar_t c);

}  // namespace platform
