// Free functions the backup components share: the next scheduled run of a
// period, the file id of a path and the path of a file id, and small text
// helpers. They keep no state.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "extensions/VDExtensionsExport.h"

class SysConfigureMgr;
class UserContext;

namespace BackupAll {

// Size of the path buffer of formatPathBuffer, in characters.
constexpr size_t kPathBufferSize = 260;

// Computes into `next` the start of the next run (Unix seconds) for the
// period type (0 interval, 1 daily, 2 weekly, 3 monthly) and the period text
// ("[n_]hh:mm", local time; n is the weekday 0-6 or the day of the month);
// the interval type runs `interval` seconds from now (600 when not above 0).
VDEXTENSIONS_API void pasreNextRunTime(int periodType, const std::wstring& period, int64_t& next, int64_t interval);

// Moves `next` forward by whole periods (a day, a week, or to day `n` of the
// following month) until it is not before now. A time not before now stays.
VDEXTENSIONS_API void advanceRunTime(int periodType, int64_t& next, int n);

// The 64-bit file id of `path`; a bare drive ("C:") gives the volume root's
// id. -1 when the path cannot be read or the context's server settings keep
// files of its attributes out of backups.
VDEXTENSIONS_API int64_t getIdByPath(UserContext* context, const std::wstring& path);
// The same with the context's server settings, taken when the caller was
// made (null: no attribute keeps a file out).
VDEXTENSIONS_API int64_t getIdByPathWith(SysConfigureMgr* sys, const std::wstring& path);

// The full path ("C:\a\b") of the file whose id is `fileId` on the drive that
// `path` starts with; an empty text when the id cannot be resolved or its path
// on the volume is longer than 262 characters.
VDEXTENSIONS_API std::wstring getFullPathByFileId(int64_t fileId, const std::wstring& path);

// The ids in the container's order in decimal, separated by ","; empty for
// an empty container.
VDEXTENSIONS_API std::string joinIds(const std::list<int64_t>& ids);
VDEXTENSIONS_API std::string joinIds(const std::set<int64_t>& ids);

// The decimal number at the start of the text (leading white space skipped);
// 0 when the text does not start with one.
VDEXTENSIONS_API int toInt(const std::wstring& text);

// The text after the last "\" of a path (the whole text when there is none).
VDEXTENSIONS_API std::wstring lastComponent(const std::wstring& path);

// Formats into a buffer of kPathBufferSize characters; the number of
// characters written, -1 when the text does not fit or cannot be formatted.
VDEXTENSIONS_API int formatPathBuffer(wchar_t* buffer, const wchar_t* format, ...);

}  // namespace BackupAll
