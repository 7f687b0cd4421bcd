// Helpers shared by the source files of the transfer-task manager.
#pragma once

#include <cinttypes>
#include <list>
#include <memory>
#include <string>

#include "common/VDCommonExport.h"
#include "common/transfer/TransTaskRecords.h"
#include "foundation/Utility.h"

class ITransmitNotify;
class TransTableMgr;
class TransTaskScheduler;
class UserContext;

namespace asynctasks {

// The category of every log line of the manager.
constexpr char kLogCategory[] = "AsyncTaskMgr";

inline std::string narrow(const std::wstring& text) { return Utility::wideToUtf8(text); }


// A waiting root record in `owner`'s name.
std::shared_ptr<st_AsyncTransRootNode> newRoot(UserContext* owner, const std::wstring& group, int type);

// The first detail row of a folder group: the root's folder itself, still to
// be listed.
std::shared_ptr<st_AsyncTransDetailNode> folderRow(const std::shared_ptr<st_AsyncTransRootNode>& root);

// Adds the rows of one call of AsyncTaskMgr::addAsyncUploadTasks to the
// group's detail table, replacing the rows of sources it holds already
// (their tasks are held and ended through `scheduler` when it runs). A
// replaced row that was for another server folder or name, with no result
// yet, is told to `observer` (ITransmitNotify::notifyReplaced).
VDCOMMON_API int addUploadRows(TransTableMgr* tables, TransTaskScheduler* scheduler, const std::wstring& group,
                               const std::list<std::shared_ptr<st_AsyncUploadTaskParam>>& params,
                               ITransmitNotify* observer = nullptr);

// The file a download writes before it is complete, beside its target; and
// its name in earlier builds (see TransDataTable::legacyUniqueId).
std::wstring downloadTemporaryPath(const std::wstring& group, const std::wstring& source,
                                   const std::wstring& targetFolder);
std::wstring legacyDownloadTemporaryPath(const std::wstring& group, const std::wstring& source,
                                         const std::wstring& targetFolder);

}  // namespace asynctasks

// Returns -1000 from the calling operation for a group id that could not come
// from a caller of ours. An empty id is left to the operation, which finds
// no table for it.
#define ASYNC_REFUSE_BAD_GROUP(group)                                                                   \
  do {                                                                                                  \
    if (!(group).empty() && !AsyncTaskMgrImpl::isValidGroupId(group)) {                                 \
      VD_LOG(LEVEL_ERROR, RC_INVALID_PARAM, "invalid group id %s.", asynctasks::narrow(group).c_str()); \
      return RC_INVALID_PARAM;                                                                          \
    }                                                                                                   \
  } while (0)
