// Small helpers shared by the transfer operations of this folder.
#pragma once

#include <cstdint>
#include <cwchar>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/FileObjectId.h"
#include "common/context/PathMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/Fingerprint.h"
#include "common/transfer/RetryCodes.h"
#include "common/transfer/TransTask.h"
#include "common/transfer/TransTaskRecords.h"
#include "foundation/Utility.h"
#include "net/rest/Configure.h"

class FilterMgr;
class ITransmit;
class ITransmitNotify;
struct FILE_DIR_INFO;

namespace transferops {

// Files above this size use four part or block threads.
constexpr int64_t kMultiThreadFileSize = 104857600;

inline std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }

// A signed decimal id; -1 when the text is not one.
inline int64_t parseId(const std::wstring& text) {
  if (text.empty()) return -1;
  wchar_t* end = nullptr;
  long long value = std::wcstoll(text.c_str(), &end, 10);
  if (end == nullptr || *end != L'\0') return -1;
  return static_cast<int64_t>(value);
}

// A copy of the configuration (defaults without a configuration manager).
inline Configure configureOf(ConfigureMgr* manager) {
  return manager != nullptr ? manager->getConfigureCopy() : Configure();
}

// Part sizes and the multi-thread speed threshold of a transfer: the
// configured value, or the default when none is set.
inline int64_t minPartSizeOf(const Configure& c) { return c.minPartSize > 0 ? c.minPartSize : 5242880; }
inline int64_t maxPartSizeOf(const Configure& c) { return c.maxPartSize > 0 ? c.maxPartSize : 524288000; }
inline int64_t multiThreadLimitOf(const Configure& c) {
  return c.multiThreadsSpeedLimit > 0 ? c.multiThreadsSpeedLimit : 1048576;
}
// The leading-block sizes of a file's MD5 fingerprint (LowMD5Size and
// MiddleMD5Size): every path that fingerprints a file uses these, so that
// the digests of one file agree.
inline int lowMD5SizeOf(const Configure& c) { return c.lowMD5Size > 0 ? c.lowMD5Size : kDefaultLowMD5Size; }
inline int middleMD5SizeOf(const Configure& c) {
  return c.middleMD5Size > 0 ? c.middleMD5Size : kDefaultMiddleMD5Size;
}

// The identifier record of the root of a path manager, or a default one.
inline FileObjectId rootIdOf(PathMgr* paths) { return paths != nullptr ? paths->getRootPath() : FileObjectId(); }

// The task's detail record and its root record (either may be null).
inline std::shared_ptr<st_AsyncTransDetailNode> detailOf(TransTask* task) {
  return task != nullptr ? task->getDetailNode() : nullptr;
}

// True when the path is a UNC path (a backslash as its second character).
// Joins the part or block threads of an operation, if any, and drops them.
inline void joinThreads(std::unique_ptr<std::vector<std::thread>>& threads) {
  if (!threads) return;
  for (std::thread& thread : *threads) {
    if (thread.joinable()) thread.join();
  }
  threads.reset();
}

inline bool isUncPath(const std::wstring& path) { return path.size() > 1 && path[1] == L'\\'; }

// True when the native form of `parent` + "\" + `name` lies directly in the
// native form of `parent`.
bool staysUnder(const std::wstring& parent, const std::wstring& name);

// The filter verdict on a local path: 0 for a drive root or without a filter
// manager, else the first refusal (filtered name, refused content, bad name).
int checkLocalFilters(FilterMgr* filter, const std::wstring& path);

// Calls every observer of the operation with the two entries; a refusal
// becomes the task's error. Then runs the steps the observers held back
// until all of them had the result (TransTask::afterObserversKnow).
void notifyAll(ITransmit* operation, TransTask* task, const FILE_DIR_INFO& local, const FILE_DIR_INFO& remote);

// Whether every observer in `observers` takes the file now at `localPath`
// for the one the upload of `name` into `remoteParentId` is for.
bool observersOwnFileAt(const std::list<std::shared_ptr<ITransmitNotify>>& observers, const std::wstring& localPath,
                        int64_t remoteParentId, const std::wstring& name);

}  // namespace transferops
