// The creation of the local folders of a download and of the remote folders
// of an upload.
#include <cinttypes>

#include "common/context/FilterMgr.h"
#include "common/transfer/LocalFolder.h"
#include "common/transfer/RestFolder.h"
#include "common/transfer/internal/FolderOperationImpls.h"
#include "common/transfer/internal/RestClientLoan.h"
#include "common/transfer/internal/TransferOpSupport.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/rest/RestClient.h"

using namespace transferops;

namespace {

// A null filter passes every name, so both operations run unfiltered when the task was given no
// filter manager.
bool nameFiltered(FilterMgr* filter, const std::wstring& name) {
  return filter != nullptr && filter->isFiltered(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// LocalCreateFolder::Impl

LocalCreateFolder::Impl::Impl(UserContext* context_, TransTask* task_, const TaskManagers& managers_)
    : ITransmit(task_), taskRef(task_), context(context_), managers(managers_) {}

LocalCreateFolder::Impl::~Impl() = default;

// Every refusal is both recorded on the task and returned. The checks run before anything touches
// the disk, and `folder` stays null until they have passed, which is how complete() knows whether
// there is a local entry to describe.
int LocalCreateFolder::Impl::transmit() {
  const char kLogCategory[] = "LocalCreateFolder";
  setStatus(TRANSMIT_TRANSFERRING);
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  if (!detail) {
    setFirstError(taskRef, RC_INVALID_PARAM);
    return RC_INVALID_PARAM;
  }
  // The name comes from the server: it must name an entry of the parent.
  if (!isPlainEntryName(detail->name) || !staysUnder(detail->parent, detail->name)) {
    VD_LOG_AS("LocalCreateFolder::Impl::transmit", LEVEL_ERROR, RC_NAME_FILTERED, "refused the folder name %s in %s.",
              narrow(detail->name).c_str(), narrow(detail->parent).c_str());
    setFirstError(taskRef, RC_NAME_FILTERED);
    return RC_NAME_FILTERED;
  }
  if (nameFiltered(managers.filter, detail->name)) {
    setFirstError(taskRef, RC_NAME_FILTERED);
    return RC_NAME_FILTERED;
  }
  FileObjectId id = rootIdOf(managers.paths);
  // The full path is the parent, a backslash and the name: parent C:\a with name b gives C:\a\b.
  // This relies on the checks above having refused a name that leads out of the parent.
  id.setLocalPath(detail->parent + L"\\" + detail->name);
  id.setName(detail->name);
  folder = std::make_shared<LocalFolder>(id, context);
  // A folder already on disk skips create and still ends with 0, so a repeated download into the
  // same place does not fail here.
  if (!folder->isExist()) {
    int rc = folder->create();
    if (rc != 0) {
      VD_LOG_AS("LocalCreateFolder::Impl::transmit", LEVEL_ERROR, rc, "failed to create local folder of %s.",
                narrow(folder->localPath).c_str());
      setFirstError(taskRef, rc);
      return rc;
    }
  }
  return 0;
}

int LocalCreateFolder::Impl::complete() {
  setStatus(TRANSMIT_COMPLETED);
  FILE_DIR_INFO local;
  FILE_DIR_INFO remote;
  // When transmit stopped at a check there is no folder, and the observers get a default local
  // entry. The remote entry is left at its defaults in both cases.
  if (folder) local = folder->getInfo(FileInfoMaskAll);
  notifyAll(this, taskRef, local, remote);
  return 0;
}

// ---------------------------------------------------------------------------
// RestCreateFolder::Impl

namespace {
const char kLogCategory[] = "RestCreateFolder";
}  // namespace

RestCreateFolder::Impl::Impl(UserContext* context_, TransTask* task_, const TaskManagers& managers_)
    : ITransmit(task_), taskRef(task_), context(context_), managers(managers_) {}

RestCreateFolder::Impl::~Impl() = default;

int RestCreateFolder::Impl::transmit() {
  setStatus(TRANSMIT_TRANSFERRING);
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  if (!detail) {
    setFirstError(taskRef, RC_INVALID_PARAM);
    return RC_INVALID_PARAM;
  }
  if (nameFiltered(managers.filter, detail->name)) {
    setFirstError(taskRef, RC_NAME_FILTERED);
    return RC_NAME_FILTERED;
  }
  // For an upload the parent is the text of a server folder id, not a path; createDir refuses it
  // when it parses to -1.
  int rc = createDir(parseId(detail->parent), detail->name);
  // Success passes through here too, which is harmless because setFirstError ignores 0.
  setFirstError(taskRef, rc);
  return rc;
}

// Builds the remote folder object, asks the server to create it and falls back to takeOver when
// the name is already there. It only returns its result; recording it on the task is left to
// transmit.
int RestCreateFolder::Impl::createDir(int64_t parentId, const std::wstring& name) {
  if (parentId == -1 || name.empty()) return RC_INVALID_PARAM;
  // transmit has already filtered this name; testing again makes createDir refuse a filtered name
  // whoever calls it.
  if (nameFiltered(managers.filter, name)) return RC_NAME_FILTERED;
  std::shared_ptr<st_AsyncTransDetailNode> detail = detailOf(taskRef);
  FileObjectId id = rootIdOf(managers.paths);
  id.parentId = parentId;
  id.setName(name);
  // Without a detail row or a root node the owner is -1. takeOver searches with the owner held by
  // `folder`, so the create and the look-up concern the same user's space.
  id.ownerId = detail && detail->rootNode ? detail->rootNode->userId : -1;
  id.fileType = 0;
  folder = std::make_shared<RestFolder>(id, context);
  FILE_DIR_INFO placing;
  placing.parent = parentId;
  placing.name = name;
  placing.type = 0;
  // The mask names just the three fields filled in above, so the defaults of the others are not
  // passed off as real values.
  folder->setInfo(placing, FileInfoMaskParent | FileInfoMaskName | FileInfoMaskType);
  int rc = folder->create();
  // A success whose reply named no folder is no folder to put children in:
  // it is looked up like a name conflict.
  if (rc == 0 && folder->getInfo(FileInfoMaskId).id > 0) return 0;
  // For example, a create that returns 0 with id -1 and one that returns RC_NAME_CONFLICT both end
  // in takeOver, while any other code is logged and returned.
  if (rc == 0 || rc == RC_NAME_CONFLICT) return takeOver(parentId, name);
  VD_LOG_AS("RestCreateFolder::Impl::createDir", LEVEL_ERROR, rc, "failed to create remote directory of %s.",
            narrow(name).c_str());
  return rc;
}

// Adopts the folder the server already holds under this name, so an upload can continue into it.
// `folder` must have been set by createDir: its owner is used for the search and its info is
// overwritten with what was found.
int RestCreateFolder::Impl::takeOver(int64_t parentId, const std::wstring& name) {
  RestClientLoan client(managers.network, RestClient_Other);
  if (!client) return RC_NO_MEMORY;
  std::list<FileItem*> items;
  int rc = client->getFileInfoByParentAndName(folder->ownerId, parentId, narrow(name), items);
  // The list holds raw pointers that this function must delete. The guard does so on every return
  // path, so no item may be used after the function ends.
  struct Release {
    std::list<FileItem*>& list;
    ~Release() {
      for (FileItem* item : list) delete item;
    }
  } release{items};
  if (rc != 0 || items.empty()) {
    // An empty reply with rc 0 becomes RC_NAME_CONFLICT; otherwise a look-up that found nothing
    // would be returned as success.
    const int result = rc != 0 ? rc : RC_NAME_CONFLICT;
    VD_LOG_AS("RestCreateFolder::Impl::createDir", LEVEL_ERROR, result,
              "failed to find the same name as %s in %" PRId64 " failed.", narrow(name).c_str(), parentId);
    return result;
  }
  // All entries are examined before one is adopted: a single file of that name refuses the folder,
  // even if folders of the same name are listed too.
  for (FileItem* item : items) {
    if (item != nullptr && item->type == FILE_TYPE_FILE) {
      VD_LOG_AS("RestCreateFolder::Impl::createDir", LEVEL_ERROR, RC_NAME_CONFLICT,
                "create remote folder failed, the same name %s file is exist", narrow(name).c_str());
      return RC_NAME_CONFLICT;
    }
  }
  FileItem* last = items.back();
  // Children are created under this id, so an entry without a positive one is refused and `folder`
  // keeps its earlier info.
  if (last == nullptr || last->id <= 0) return RC_NAME_CONFLICT;
  folder->setInfo(fileItemToDirInfo(*last), FileInfoMaskAll);
  return 0;
}

int RestCreateFolder::Impl::complete() {
  setStatus(TRANSMIT_COMPLETED);
  FILE_DIR_INFO local;
  FILE_DIR_INFO remote;
  if (folder) remote = folder->getInfo(FileInfoMaskAll);
  notifyAll(this, taskRef, local, remote);
  return 0;
}
