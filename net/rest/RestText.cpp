/*
 * Prepares text for HTTP requests and for the log. The two encoders walk their input byte by byte
 * and differ in which bytes they keep and in how they treat white space. The masking functions
 * share one process-wide set of secrets behind a lock, and a secret is masked only in texts
 * processed after its registration.
 */
#include "net/rest/RestText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"

std::string currentHttpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm parts;
  char text[128] = {0};
  if (gmtime_r(&now, &parts) != nullptr && parts.tm_wday >= 0 && parts.tm_wday < 7 && parts.tm_mon >= 0 &&
      parts.tm_mon < 12) {
    // Day and month names are spelled out here so that the process locale
    // never changes them (strftime's %a and %b follow LC_TIME).
    snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
             kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  }
  // The buffer starts zeroed, so an empty text means that the time could not be converted; the
  // fixed date keeps the result well formed.
  if (text[0] == '\0') return "Thu, 03 Nov 2011 02:27:39 GMT";
  return text;
}

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Appends "%" and the two upper-case hex digits of `byte`.
void appendPercentByte(std::string& out, unsigned char byte) {
  out.push_back('%');
  // The byte must be unsigned, or values from 0x80 up could give a negative index. For "/" (0x2F)
  // the digits are "2" and "F".
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string encodeHeaderText(const std::string& text) {
  static const std::string kKept = "-_.!~*'()/";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAsciiAlnum(c) || (c != 0 && kKept.find(static_cast<char>(c)) != std::string::npos)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      // All six white space characters become a blank, so a tab gives "%20" and not "%09".
      out += "%20";
    } else {
      appendPercentByte(out, c);
    }
  }
  return out;
}

std::string encodeUrlComponent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      appendPercentByte(out, c);
    }
  }
  return out;
}

std::string encodeUrlComponent(const std::wstring& text) { return encodeUrlComponent(Utility::wideToUtf8(text)); }

// Formats into a string first, to learn the full length before touching the buffer. With "abcdef",
// size 8 and count 3 leave "abc", while size 4 and count 8 leave an empty text; both return -1.
int boundedFormat(char* buffer, size_t size, size_t count, const char* format, ...) {
  if (buffer == nullptr || size == 0 || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  std::string text;
  // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
  // second pass.
  va_list probe;
  va_copy(probe, args);
  int needed = vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (needed >= 0) {
    text.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(args);
  if (needed < 0) {
    buffer[0] = '\0';
    return -1;
  }
  // Leaves room for the terminating zero even when count is size or more.
  size_t limit = count < size ? count : size - 1;
  if (text.size() <= limit) {
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<int>(text.size());
  }
  if (count < size) {
    // Cut to `count` characters, as a counted formatter does.
    memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
  } else {
    buffer[0] = '\0';
  }
  return -1;
}

namespace {

locking::Mutex& logSecretLock() {
  static locking::Mutex lock;
  return lock;
}

std::set<std::string>& logSecrets() {
  static std::set<std::string> secrets;
  return secrets;
}

}  // namespace

void registerLogSecret(const std::string& secret) {
  // An empty secret would match at every position and keep the loop in maskLogSecrets from ending.
  if (secret.empty()) return;
  locking::MutexLock guard(logSecretLock());
  logSecrets().insert(secret);
}

std::string maskLogSecrets(const std::string& text) {
  locking::MutexLock guard(logSecretLock());
  std::string out = text;
  for (const std::string& secret : logSecrets()) {
    size_t at = 0;
    while ((at = out.find(secret, at)) != std::string::npos) {
      out.replace(at, secret.size(), "***");
      // Steps over the mask just written; otherwise a secret such as "*" would be found in it
      // again without end.
      at += 3;
    }
  }
  return out;
}
