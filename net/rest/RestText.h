#pragma once
// Text helpers of the REST exchange: the "Date" header value, the encoding of
// header names and values, the encoding of texts placed in URLs and a bounded
// formatter.
#include <cstddef>
#include <string>

#include "net/VDNetExport.h"

// The current time in UTC as HTTP date text ("%a, %d %b %Y %H:%M:%S GMT", C
// locale); "Thu, 03 Nov 2011 02:27:39 GMT" when the formatting yields nothing.
VDNET_API std::string currentHttpDate();

// Percent-encodes a header name or value byte by byte: letters, digits and
// "-_.!~*'()/" stay, white space becomes "%20", every other byte "%XX" with
// upper-case hex digits. An empty text gives an empty text.
VDNET_API std::string encodeHeaderText(const std::string& text);

// Percent-encodes a text that goes into one URL path segment or one query
// value: only letters, digits and "-._~" stay, every other byte (including
// "/", "&", "=", "+", "%", blanks and UTF-8 bytes) becomes "%XX" with
// upper-case hex digits. Ids are written as plain decimal and need no encoding.
VDNET_API std::string encodeUrlComponent(const std::string& text);

// The same for a wide text, which is first converted to UTF-8.
VDNET_API std::string encodeUrlComponent(const std::wstring& text);

// Formats into `buffer` of `size` bytes, writing at most `count` characters and
// a terminating zero. Returns the number of characters written, or -1 when the
// formatter fails or the text had to be cut (the buffer then holds the cut text,
// or an empty text when not even that fits).
VDNET_API int boundedFormat(char* buffer, size_t size, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Registers a text that must never appear in a log line (a built-in credential
// or token read from the settings). Empty texts are ignored.
void registerLogSecret(const std::string& secret);

// Returns `text` with every registered secret replaced by "***".
std::string maskLogSecrets(const std::string& text);
