// Conversions of one instant between FILETIME, Unix milliseconds and Unix
// seconds, and its local date-time text.
#include "foundation/TimeValue.h"

#include <cwchar>

#include "platform/Clock.h"

namespace {

// The span from 1601-01-01, where FILETIME starts, to 1970-01-01, in seconds, milliseconds and
// 100-nanosecond ticks. The three must stay equal, since the constructor adds one and subtracts
// another.
constexpr int64_t kEpochSeconds = 11644473600LL;
constexpr int64_t kEpochMilliseconds = 11644473600000LL;
constexpr int64_t kEpochFileTime = 116444736000000000LL;

// Two's-complement wrapping arithmetic: out-of-range values wrap as the
// 64-bit registers do, without undefined behaviour.
int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace

TimeValue::TimeValue(int64_t value, int kind) {
  switch (kind) {
    case UnixSeconds:
      unixSeconds_ = value;
      fileTime_ = wrapMul(wrapAdd(value, kEpochSeconds), 10000000);
      // Derived from the FILETIME form, so both agree even after a wrap: 1 second gives 10000000
      // ticks past 1970, hence 1000.
      unixMilliseconds_ = wrapAdd(fileTime_, -kEpochFileTime) / 10000;
      break;
    case FileTime:
      fileTime_ = value;
      // Division truncates toward zero, so one tick before 1970 gives 0, not -1.
      unixSeconds_ = wrapAdd(value, -kEpochFileTime) / 10000000;
      unixMilliseconds_ = wrapAdd(value, -kEpochFileTime) / 10000;
      break;
    case UnixMilliseconds:
      unixMilliseconds_ = value;
      fileTime_ = wrapMul(wrapAdd(value, kEpochMilliseconds), 10000);
      // Drops the fraction: 1500 ms is 15000000 ticks, which gives 1.
      unixSeconds_ = wrapAdd(fileTime_, -kEpochFileTime) / 10000000;
      break;
    default:
      break;
  }
}

// Clamps only what is returned; the Unix forms keep their negative values.
int64_t TimeValue::fileTime() const { return fileTime_ < 0 ? 0 : fileTime_; }

std::wstring TimeValue::toString() const {
  platform::SystemTime utc, local;
  if (!platform::fileTimeToSystemTime(fileTime(), utc)) return std::wstring();
  if (!platform::utcToLocal(utc, local)) return std::wstring();
  wchar_t buf[30];
  int n;
  if (lcid_ == 2052) {
    n = std::swprintf(buf, 30, L"%d-%02d-%02d %02d:%02d:%02d", local.year, local.month, local.day, local.hour,
                      local.minute, local.second);
  } else {
    n = std::swprintf(buf, 30, L"%02d/%02d/%d %02d:%02d:%02d", local.month, local.day, local.year, local.hour,
                      local.minute, local.second);
  }
  // swprintf returns a negative value when the text does not fit, so past this check n is the
  // exact length.
  if (n < 0) return std::wstring();
  return std::wstring(buf, static_cast<size_t>(n));
}
