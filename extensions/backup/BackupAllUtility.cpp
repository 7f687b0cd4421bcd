/*
 * Works out when a scheduled backup runs next and translates between paths and file ids, with the
 * text helpers both need. A schedule is first placed in the current day, week or month in local
 * time, then advanceRunTime moves it on while it lies in the past. Path lookups go through the
 * platform layer and log their failures, returning -1 for an id or an empty text for a path.
 * Nothing is kept between calls; the time comes from the platform clock.
 */
#include "extensions/backup/BackupAllUtility.h"

#include <cstdarg>
#include <cwchar>
#include <ctime>
#include <sstream>
#include <vector>

#include "common/context/UserContext.h"
#include "extensions/backup/BackupContextAccess.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "platform/FileIdIndex.h"
#include "platform/LastError.h"
#include "platform/Path.h"

namespace {

const char kLogCategory[] = "BackupAllUtility";

// The largest path on a volume, in UTF-16 units, that a file-name query
// answers (a 528-byte buffer: a 4-byte length, then the name).
constexpr size_t kMaxNameUnits = (528 - 4) / 2;

// The status a file-name query reports when the name does not fit.
constexpr int kStatusBufferOverflow = static_cast<int>(0x80000005u);

int64_t nowSeconds() { return platform::fileTimeToUnixSeconds(platform::currentClock().nowFileTime()); }

struct tm localOf(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm out {};
  platform::localtimeLocked(&t, &out);
  return out;
}

// Setting tm_isdst to -1 lets the conversion decide whether daylight saving applies on the
// resulting date. The caller's structure is normalised too, so day 32 of a 31-day month becomes
// day 1 of the next.
int64_t toSeconds(struct tm& local) {
  local.tm_isdst = -1;
  return static_cast<int64_t>(platform::mktimeLocked(&local));
}

// The last day of the month of `local`.
int lastDayOfMonth(const struct tm& local) {
  struct tm probe = local;
  probe.tm_mon += 1;
  probe.tm_mday = 0;  // day 0 of the next month: the last day of this one
  // At noon, a daylight saving shift of an hour cannot push the result onto a neighbouring day.
  probe.tm_hour = 12;
  probe.tm_isdst = -1;
  platform::mktimeLocked(&probe);
  return probe.tm_mday;
}

// Day `n` of the month of `local` at its time of day, or the month's last day
// when it has fewer days (or `n` names no day).
int64_t dayOfMonth(struct tm local, int n) {
  int last = lastDayOfMonth(local);
  local.tm_mday = (n >= 1 && n < last) ? n : last;
  return toSeconds(local);
}

// Counts as UTF-16 does even where wchar_t is 32 bits wide: a character above 0xFFFF takes two
// units, so a letter followed by an emoji such as U+1F600 counts 3.
size_t utf16Units(const std::wstring& text) {
  size_t units = 0;
  for (wchar_t c : text) units += (static_cast<uint32_t>(c) > 0xFFFF) ? 2 : 1;
  return units;
}

std::string narrow(const std::wstring& text) { return Utility::wideToAnsi(text); }

// The ids in the container's order in decimal, separated by ",".
template <class Ids>
std::string joinIdsInOrder(const Ids& ids) {
  std::ostringstream out;
  bool first = true;
  for (int64_t id : ids) {
    if (!first) out << ",";
    out << id;
    first = false;
  }
  return out.str();
}

}  // namespace

namespace BackupAll {

void pasreNextRunTime(int periodType, const std::wstring& period, int64_t& next, int64_t interval) {
  const int64_t now = nowSeconds();
  if (periodType == 0) {
    next = now + (interval <= 0 ? 600 : interval);
    return;
  }
  // Any other type leaves `next` as the caller passed it.
  if (periodType < 1 || periodType > 3) return;

  int n = 0;
  std::wstring timeText = period;
  // "3_08:30" splits into n = 3 and the time "08:30"; without an underscore n stays 0 and the
  // whole text is the time.
  size_t underscore = period.find(L'_');
  if (underscore != std::wstring::npos) {
    std::wstring prefix = period.substr(0, underscore);
    n = toInt(prefix.empty() ? L"0" : prefix);
    timeText = period.substr(underscore + 1);
  }
  VD_LOG_AS("BackupAll::pasreNextRunTime", LEVEL_TRACE, RC_OK, "backup period:%s", narrow(timeText).c_str());

  std::vector<std::wstring> pieces;
  Utility::splitW(timeText, pieces, L":");
  // A missing hour or minute counts as 0, as does one that is not a number.
  int hour = pieces.empty() ? 0 : toInt(pieces[0]);
  int minute = pieces.size() < 2 ? 0 : toInt(pieces[1]);

  struct tm local = localOf(now);
  if (periodType == 1 && hour < local.tm_hour && minute < local.tm_min) {
    local.tm_mday += 1;
  }
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = 0;

  if (periodType == 2) {
    // Gives the wanted weekday of the current week, which may be past: on a Wednesday (3) with n =
    // 1 the day moves back by 2 to Monday, and advanceRunTime then adds a week. A day below 1 is
    // normalised in toSeconds.
    local.tm_mday += n - local.tm_wday;
  } else if (periodType == 3) {
    struct tm wanted = local;
    wanted.tm_mday = n;
    wanted.tm_isdst = -1;
    platform::mktimeLocked(&wanted);
    // Normalising reveals a day the month lacks: day 31 in April turns into 1 May, the month
    // differs, and 30 April is taken instead. Day 0 falls into the previous month and also ends on
    // the last day.
    if (wanted.tm_mon != local.tm_mon || wanted.tm_year != local.tm_year) {
      local.tm_mday = lastDayOfMonth(local);
    } else {
      local = wanted;
    }
  }
  next = toSeconds(local);
  // A start already past moves on here: a daily 09:45 seen at 10:30 is still today's at this point
  // and becomes tomorrow's.
  advanceRunTime(periodType, next, n);
}

void advanceRunTime(int periodType, int64_t& next, int n) {
  const int64_t now = nowSeconds();
  if (next >= now || periodType < 1 || periodType > 3) return;
  while (next < now) {
    if (periodType == 1) {
      next += 86400;
    } else if (periodType == 2) {
      next += 604800;
    } else {
      struct tm local = localOf(next);
      // The day goes back to 1 before the month is raised; otherwise 31 January would become 31
      // February and normalise into March, skipping a month.
      local.tm_mday = 1;
      local.tm_mon += 1;
      local.tm_isdst = -1;
      platform::mktimeLocked(&local);  // the first of the following month, normalised
      // Uses the wanted day `n`, not the day of the last result, so a shortened month leaves no
      // trace: for n = 31, 28 February is followed by 31 March.
      next = dayOfMonth(local, n);
    }
  }
}

int64_t getIdByPath(UserContext* context, const std::wstring& path) {
  return getIdByPathWith(context != nullptr ? context->getSysConfigureMgr() : nullptr, path);
}

int64_t getIdByPathWith(SysConfigureMgr* sys, const std::wstring& path) {
  // Anything shorter than three characters, an empty path included, counts as the bare drive.
  if (path.size() < 3) return static_cast<int64_t>(platform::kVolumeRootFileId);
  platform::FileInformation info;
  if (!platform::fileIdOfPath(L"\\\\?\\" + path, &info)) {
    VD_LOG_AS("BackupAll::getIdByPath", LEVEL_ERROR, static_cast<int>(platform::GetLastError()),
              "get id failed, open handle failed. path:%s", narrow(path).c_str());
    return -1;
  }
  if (backupctx::isBackupDisableAttr(sys, info.attributes)) {
    VD_LOG_AS("BackupAll::getIdByPath", LEVEL_ERROR, -1, "isBackupDisableAttr. path:%s", narrow(path).c_str());
    return -1;
  }
  return static_cast<int64_t>(info.fileId);
}

std::wstring getFullPathByFileId(int64_t fileId, const std::wstring& path) {
  wchar_t volume[kPathBufferSize] = {0};
  if (path.empty() || formatPathBuffer(volume, L"\\\\.\\%lc:", static_cast<wint_t>(path[0])) < 0 ||
      platform::GetDriveTypeW(std::wstring(1, path[0]) + L":\\") == platform::DRIVE_NO_ROOT_DIR) {
    // Makes sure the log line and the caller see an error code even when the failed check set
    // none.
    if (platform::GetLastError() == 0) platform::SetLastError(platform::ERROR_PATH_NOT_FOUND);
    VD_LOG_AS("BackupAll::getFullPathByFileId", LEVEL_ERROR, static_cast<int>(platform::GetLastError()),
              "open volume failed.");
    return std::wstring();
  }
  std::wstring onVolume;
  if (!platform::pathOfFileId(path[0], static_cast<uint64_t>(fileId), onVolume)) {
    VD_LOG_AS("BackupAll::getFullPathByFileId", LEVEL_ERROR, static_cast<int>(platform::GetLastError()),
              "NtCreatefile failed.");
    return std::wstring();
  }
  // The limit is (528 - 4) / 2 = 262 units, counted without the drive letter and colon; 262 still
  // passes, 263 fails.
  if (utf16Units(onVolume) > kMaxNameUnits) {
    VD_LOG_AS("BackupAll::getFullPathByFileId", LEVEL_ERROR, kStatusBufferOverflow, "NtQueryInformationFile failed.");
    return std::wstring();
  }
  return std::wstring(1, path[0]) + L":" + onVolume;
}

std::string joinIds(const std::list<int64_t>& ids) { return joinIdsInOrder(ids); }

std::string joinIds(const std::set<int64_t>& ids) { return joinIdsInOrder(ids); }

int toInt(const std::wstring& text) {
  std::wistringstream in(text);
  int value = 0;
  // Extraction also fails for a number outside the range of int, so that gives 0 as well; "12ab"
  // gives 12.
  if (!(in >> value)) return 0;
  return value;
}

int formatPathBuffer(wchar_t* buffer, const wchar_t* format, ...) {
  if (buffer == nullptr || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  // The terminating null needs a place too, so at most 259 characters fit. On failure the buffer
  // is emptied, so no partial path is left in it.
  int written = vswprintf(buffer, kPathBufferSize, format, args);
  va_end(args);
  if (written < 0) buffer[0] = L'\0';
  return written < 0 ? -1 : written;
}

std::wstring lastComponent(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  // A path ending in "\" gives an empty text.
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace BackupAll
