// The system clock, the replaceable clock hook and calendar conversions.
#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/ThreadAnnotations.h"

namespace platform {

namespace {

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerDay = 864000000000LL;
constexpr int64_t kDays1601To1970 = 134774;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Date of a day count since 1970-01-01.
void civilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

int weekdayFromDays(int64_t z) { return static_cast<int>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6); }

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Unix seconds of calendar fields taken as UTC.
int64_t toUnixSeconds(const SystemTime& t) {
  return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

void fromUnixSeconds(int64_t secs, int ms, SystemTime& out) {
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  civilFromDays(days, out.year, out.month, out.day);
  out.dayOfWeek = weekdayFromDays(days);
  out.hour = static_cast<int>(rem / 3600);
  out.minute = static_cast<int>(rem % 3600 / 60);
  out.second = static_cast<int>(rem % 60);
  out.milliseconds = ms;
}

bool validFields(const SystemTime& t) {
  return t.year >= 1601 && t.year <= 30827 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= daysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
         t.second >= 0 && t.second <= 59 && t.milliseconds >= 0 && t.milliseconds <= 999;
}

class SystemClock : public Clock {
 public:
  int64_t nowFileTime() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * FILETIME_TICKS_PER_SECOND + ts.tv_nsec / 100 + FILETIME_UNIX_EPOCH;
  }

  uint64_t tickMs() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }

  void sleepMs(uint32_t ms) override {
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
  }

  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               const std::function<bool()>& pred) override {
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
};

std::atomic<Clock*> gClock{nullptr};

}  // namespace

Clock::~Clock() = default;

Clock& systemClock() {
  static SystemClock* c = new SystemClock();  // lives until exit
  return *c;
}

Clock& currentClock() {
  Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : systemClock();
}

void setClock(Clock* c) { gClock.store(c, std::memory_order_release); }

DWORD GetTickCount() { return static_cast<DWORD>(currentClock().tickMs()); }

uint64_t GetTickCount64() { return currentClock().tickMs(); }

void Sleep(DWORD ms) { currentClock().sleepMs(ms); }

int64_t getSystemTimeAsFileTime() { return currentClock().nowFileTime(); }

SystemTime getSystemTime() {
  SystemTime t;
  fileTimeToSystemTime(getSystemTimeAsFileTime(), t);
  return t;
}

SystemTime getLocalTime() {
  SystemTime utc, local;
  fileTimeToSystemTime(getSystemTimeAsFileTime(), utc);
  if (!utcToLocal(utc, local)) return utc;
  return local;
}

bool fileTimeToSystemTime(int64_t fileTime, SystemTime& out) {
  if (fileTime < 0) return false;
  int64_t days = fileTime / kTicksPerDay;
  int64_t rem = fileTime % kTicksPerDay;
  int64_t unixDays = days - kDays1601To1970;
  civilFromDays(unixDays, out.year, out.month, out.day);
  out.dayOfWeek = weekdayFromDays(unixDays);
  int64_t ms = rem / kTicksPerMs;
  out.hour = static_cast<int>(ms / 3600000);
  out.minute = static_cast<int>(ms / 60000 % 60);
  out.second = static_cast<int>(ms / 1000 % 60);
  out.milliseconds = static_cast<int>(ms % 1000);
  return true;
}

bool systemTimeToFileTime(const SystemTime& in, int64_t& fileTime) {
  if (!validFields(in)) return false;
  int64_t days = daysFromCivil(in.year, in.month, in.day) + kDays1601To1970;
  int64_t ms = ((static_cast<int64_t>(in.hour) * 60 + in.minute) * 60 + in.second) * 1000 + in.milliseconds;
  fileTime = days * kTicksPerDay + ms * kTicksPerMs;
  return true;
}

// Every module links its own copy of this layer, yet the C library's
// time-zone state is one per process: the slot of its lock is a unique
// symbol that the dynamic linker binds to one object across the modules.
struct __attribute__((visibility("default"))) SharedTimeZoneLock {
  static inline std::atomic<void*> pointer{nullptr};
};

namespace {

// Taken around every call of the C library that reads or rebuilds its
// time-zone state (tzset, localtime_r, mktime).
locking::Mutex& timeZoneLock() {
  void* current = SharedTimeZoneLock::pointer.load(std::memory_order_acquire);
  if (current == nullptr) {
    locking::Mutex* fresh = new locking::Mutex();  // lives until the process ends
    if (SharedTimeZoneLock::pointer.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
      current = fresh;
    } else {
      delete fresh;
    }
  }
  return *static_cast<locking::Mutex*>(current);
}

// tzset() looks at the zone's file on every call; calls that come in a
// burst (a listing of thousands of entries, each time converted) would queue
// on the lock behind it. The zone is read again when TZ changed, else at
// most once a second, so a change of the machine's zone shows within a
// second. Called with the lock held.
void refreshTimeZone() {
  static bool read = false;
  static bool hadTz = false;
  static std::string lastTz;
  static std::chrono::steady_clock::time_point lastRead;
  const char* tz = getenv("TZ");
  const auto now = std::chrono::steady_clock::now();
  if (read && (tz != nullptr) == hadTz && (tz == nullptr || lastTz == tz) &&
      now - lastRead < std::chrono::seconds(1)) {
    return;
  }
  tzset();
  read = true;
  hadTz = tz != nullptr;
  lastTz = tz != nullptr ? tz : "";
  lastRead = now;
}

}  // namespace

bool utcToLocal(const SystemTime& utc, SystemTime& local) {
  if (!validFields(utc)) return false;
  time_t t = static_cast<time_t>(toUnixSeconds(utc));
  struct tm tm;
  {
    locking::MutexLock guard(timeZoneLock());
    refreshTimeZone();
    if (localtime_r(&t, &tm) == nullptr) return false;
  }
  local.year = tm.tm_year + 1900;
  local.month = tm.tm_mon + 1;
  local.day = tm.tm_mday;
  local.dayOfWeek = tm.tm_wday;
  local.hour = tm.tm_hour;
  local.minute = tm.tm_min;
  local.second = tm.tm_sec;
  local.milliseconds = utc.milliseconds;
  return true;
}

bool localToUtc(const SystemTime& local, SystemTime& utc) {
  if (!validFields(local)) return false;
  struct tm tm = {};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  tm.tm_isdst = -1;
  time_t t;
  {
    locking::MutexLock guard(timeZoneLock());
    refreshTimeZone();
    errno = 0;
    t = mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno != 0) return false;
  }
  fromUnixSeconds(static_cast<int64_t>(t), local.milliseconds, utc);
  return true;
}

void tzsetLocked() {
  locking::MutexLock guard(timeZoneLock());
  tzset();
}

struct tm* localtimeLocked(const time_t* seconds, struct tm* out) {
  locking::MutexLock guard(timeZoneLock());
  return localtime_r(seconds, out);
}

time_t mktimeLocked(struct tm* local) {
  locking::MutexLock guard(timeZoneLock());
  return mktime(local);
}

}  // namespace platform
