// The clock of the system: wall time as FILETIME, local-time conversions, a
// monotonic millisecond tick (GetTickCount), sleeps and timed waits. Tick,
// sleeps and timed waits go through one replaceable Clock so that tests can
// move time instead of waiting (see platform/ManualClock.h).
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/WinTypes.h"

namespace platform {

// Calendar fields of a time, as the Windows SYSTEMTIME holds them.
struct SystemTime {
  int year = 0;
  int month = 0;      // 1..12
  int dayOfWeek = 0;  // 0 = Sunday
  int day = 0;        // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

// The replaceable source of time.
class Clock {
 public:
  virtual ~Clock();

  // Current UTC time as FILETIME.
  virtual int64_t nowFileTime() = 0;

  // Monotonic milliseconds since an arbitrary start.
  virtual uint64_t tickMs() = 0;

  // Blocks the calling thread for `ms` milliseconds of this clock.
  virtual void sleepMs(uint32_t ms) = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until `pred` is true
  // or `ms` milliseconds of this clock have passed. Returns pred().
  virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                       const std::function<bool()>& pred) = 0;
};

// The clock is one per process (VD_PROCESS_WIDE): a clock installed by a test
// reaches the code of every module.

// The clock in use: the system clock unless a test installed another one.
VD_PROCESS_WIDE Clock& currentClock();

// Installs `c` as the clock (null restores the system clock). The caller
// keeps ownership and uninstalls it before destroying it.
VD_PROCESS_WIDE void setClock(Clock* c);

// The real system clock.
Clock& systemClock();

// GetTickCount / GetTickCount64 stand-ins (the clock's monotonic tick).
DWORD GetTickCount();
uint64_t GetTickCount64();

// Sleep stand-in: blocks for `ms` milliseconds of the clock.
void Sleep(DWORD ms);

// Current UTC time as FILETIME (GetSystemTimeAsFileTime).
int64_t getSystemTimeAsFileTime();

// Current UTC and local calendar times (GetSystemTime, GetLocalTime).
SystemTime getSystemTime();
SystemTime getLocalTime();

// FILETIME <-> UTC calendar fields. fileTimeToSystemTime fails for negative
// values; systemTimeToFileTime fails for fields out of range or before 1601.
bool fileTimeToSystemTime(int64_t fileTime, SystemTime& out);
bool systemTimeToFileTime(const SystemTime& in, int64_t& fileTime);

// UTC calendar fields -> local calendar fields of the current time zone (TZ,
// through localtime_r), and back (mktime). False when the time cannot be
// represented.
bool utcToLocal(const SystemTime& utc, SystemTime& local);
bool localToUtc(const SystemTime& local, SystemTime& utc);

// tzset, localtime_r and mktime of the C library, under the one lock that every
// use of its time-zone state in this process takes (tzset included): glibc
// rereads TZ and rebuilds that state under a lock of its own, which
// ThreadSanitizer cannot see, so two threads converting times at once would
// look like a race. Code outside this file converts local times through
// these two.
void tzsetLocked();
struct tm* localtimeLocked(const time_t* seconds, struct tm* out);
time_t mktimeLocked(struct tm* local);

// FILETIME <-> Unix seconds helpers (integer division truncates).
inline int64_t unixSecondsToFileTime(int64_t seconds) {
  return seconds * FILETIME_TICKS_PER_SECOND + FILETIME_UNIX_EPOCH;
}
inline int64_t fileTimeToUnixSeconds(int64_t fileTime) {
  return (fileTime - FILETIME_UNIX_EPOCH) / FILETIME_TICKS_PER_SECOND;
}

}  // namespace platform
