// Completion bookkeeping of the transfer operations.
#include "common/transfer/CommonTransmitNotify.h"

#include <atomic>
#include <cinttypes>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/context/NotifyMgr.h"
#include "common/transfer/Fingerprint.h"
#include "common/transfer/ITransmit.h"
#include "common/transfer/LocalFile.h"
#include "common/transfer/LocalMemoryFile.h"
#include "common/transfer/TaskManagers.h"
#include "common/transfer/TransCompleteTable.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableMgr.h"
#include "common/transfer/internal/RestClientLoan.h"
#include "common/transfer/internal/TransferOpSupport.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/rest/RestClient.h"

using namespace transferops;

namespace {

const char kLogCategory[] = "CommonTransmitNotify";
// Rows listed, and files announced, per batch request.
constexpr int kBatchCount = 50;
// How long the batch's upload addresses stay valid (milliseconds).
constexpr int64_t kBatchTokenTimeout = 36000000;
constexpr uint32_t kProgressInterval = 1000;

std::string utf8(const std::wstring& text) { return Utility::wideToUtf8(text); }
std::wstring utf16(const std::string& text) { return Utility::utf8ToWide(text); }

// The local path that notifications 204 and 205 carry.
std::wstring notifiedPath(const st_AsyncTransRootNode& root) {
  return root.type == ATT_Download ? root.parent + L"\\" + root.name : root.source;
}

// The rows of one batch request, by the UTF-8 name announced for them.
struct SentRow {
  std::shared_ptr<st_AsyncTransDetailNode> row;
  BatchPreUploadFile file;
};
using SentRows = std::map<std::string, SentRow>;

}  // namespace

class CommonTransmitNotify::Impl {
 public:
  Impl(const TaskManagers& managers_, TransTableMgr* tables_)
      : managers(managers_),
        notifier(managers_.notify),
        tables(tables_),
        lastProgressTick(0) {}

  int notify(ITransmit* transmit, const FILE_DIR_INFO& local, const FILE_DIR_INFO& remote);
  void notifyProgress(ITransmit* transmit, int64_t transferred, int64_t increment, int64_t sizeIncrement);

 private:
  int doSuccess(ITransmit* transmit, const FILE_DIR_INFO& remote);
  int doFailed(TransTask* task, const std::shared_ptr<st_AsyncTransDetailNode>& detail);
  int batchPreUpload(const std::shared_ptr<st_AsyncTransDetailNode>& parent, ITransmit* transmit);
  int checkFile(const std::wstring& path);
  int fileUploadHandler(const std::shared_ptr<st_AsyncTransDetailNode>& parent, const SentRows& files,
                        const std::list<UploadUrl>& urls, std::set<std::string>& handled);
  // Picks the rows the server held already (`sources`, `sizes` bytes); the
  // caller deletes them once the observers had the reply.
  int flashUploadHandler(const SentRows& files, const std::vector<FileItem>& uploaded, std::set<std::string>& handled,
                         std::list<std::wstring>& sources, int64_t& sizes);
  int failedHandler(const std::shared_ptr<st_AsyncTransDetailNode>& parent, const SentRows& files,
                    std::list<FailedInfo>& failed, std::list<FailedInfo>& refusedHere, std::set<std::string>& handled);
  int batchPreuploadErrorHandler(const std::shared_ptr<st_AsyncTransDetailNode>& parent);

  std::shared_ptr<TransDetailTable> detailTable(const std::wstring& groupId) {
    return tables != nullptr ? tables->getDetailTable(groupId, true) : nullptr;
  }
  void post(int code, const std::wstring& p1, const std::wstring& p2, const std::wstring& p3 = std::wstring(),
            const std::wstring& p4 = std::wstring()) {
    if (notifier != nullptr) notifier->notify(NOTIFY_PARAM(code, p1, p2, p3, p4, L"", L"", L""));
  }

  // The engine context's managers, taken when the task was queued; each may
  // be null (nothing posted, filtered or sent).
  const TaskManagers managers;
  NotifyMgr* notifier;
  TransTableMgr* tables;
  std::atomic<uint32_t> lastProgressTick;
};

// ---------------------------------------------------------------------------

CommonTransmitNotify::CommonTransmitNotify(UserContext* context, TransTableMgr* tables)
    : CommonTransmitNotify(tables, TaskManagers::of(context)) {}

CommonTransmitNotify::CommonTransmitNotify(TransTableMgr* tables, const TaskManagers& managers)
    : impl_(std::make_shared<Impl>(managers, tables)) {}

CommonTransmitNotify::~CommonTransmitNotify() = default;

int CommonTransmitNotify::notify(ITransmit* transmit, const FILE_DIR_INFO& local, const FILE_DIR_INFO& remote) {
  return impl_ ? impl_->notify(transmit, local, remote) : RC_NO_MEMORY;
}

void CommonTransmitNotify::notifyProgress(ITransmit* transmit, int64_t transferred, int64_t increment,
                                          int64_t sizeIncrement) {
  if (impl_) impl_->notifyProgress(transmit, transferred, increment, sizeIncrement);
}

// ---------------------------------------------------------------------------

namespace {

// Whether the task's success starts its batch (the file uploaded is its
// folder's virtual parent).
bool carriesBatch(TransTask* task, const st_AsyncTransDetailNode& detail) {
  return !task->IsError() && detail.fileType == 1 && detail.statusEx == DETAIL_STATUSEX_VIRTUAL_PARENT;
}

}  // namespace

int CommonTransmitNotify::Impl::notify(ITransmit* transmit, const FILE_DIR_INFO&, const FILE_DIR_INFO& remote) {
  if (transmit == nullptr || transmit->getStatus() != TRANSMIT_COMPLETED) return 0;
  TransTask* task = transmit->getTransTask();
  if (task == nullptr || task->IsCancel()) return 0;
  std::shared_ptr<st_AsyncTransDetailNode> detail = task->getDetailNode();
  if (!detail || !detail->rootNode) return 0;
  // From here the row is settled by this result, and every observer after
  // this one must have the result too: a cancel that comes later (a pause,
  // a restart, a re-add of the source) no longer turns it into none. A
  // batch's carrier seals once its batch is done, so that a cancel still
  // ends a long batch.
  if (!carriesBatch(task, *detail) && !task->SealOutcome()) return 0;
  if (!task->IsError()) {
    int rc = doSuccess(transmit, remote);
    if (rc == 0) return 0;
    setFirstError(task, rc);
  }
  return doFailed(task, detail);
}

int CommonTransmitNotify::Impl::doFailed(TransTask* task, const std::shared_ptr<st_AsyncTransDetailNode>& detail) {
  const st_AsyncTransRootNode& root = *detail->rootNode;
  const int code = task->GetErrorCode();
  if (root.fileType == 1) {
    TransRootTable* rootTable = tables != nullptr ? tables->getRootTable(root.type) : nullptr;
    if (rootTable != nullptr) rootTable->updateStatusAndErrorCode(root.groupId, ATS_Failed, code);
    post(NOTIFY_TRANS_FAILED, root.groupId, std::to_wstring(root.type), notifiedPath(root));
    return 0;
  }
  std::shared_ptr<TransDetailTable> table = detailTable(root.groupId);
  if (!table) return 0;
  table->updateStatusAndErrorCode(detail->source, ATS_Failed, code);
  if (detail->statusEx == DETAIL_STATUSEX_VIRTUAL_PARENT) table->setNextVirtualParent(detail);
  return 0;
}

int CommonTransmitNotify::Impl::doSuccess(ITransmit* transmit, const FILE_DIR_INFO& remote) {
  TransTask* task = transmit->getTransTask();
  std::shared_ptr<st_AsyncTransDetailNode> detail = task->getDetailNode();
  const st_AsyncTransRootNode& root = *detail->rootNode;
  if (detail->fileType != 1) {
    std::shared_ptr<TransDetailTable> table = detailTable(root.groupId);
    if (!table) return RC_FAILED;
    if (root.type == ATT_Download) {
      int rc = table->updateParentAndStatus(detail->source, detail->parent + L"\\" + detail->name);
      if (rc != 0) {
        VD_LOG_AS("CommonTransmitNotify::Impl::doSuccess", LEVEL_ERROR, rc, "update parent information failed, %s.",
                  utf8(detail->source).c_str());
        return rc;
      }
    } else {
      const std::wstring folderId = std::to_wstring(remote.id);
      int rc = table->updateParent(detail->source, folderId);
      if (rc != 0) {
        VD_LOG_AS("CommonTransmitNotify::Impl::doSuccess", LEVEL_ERROR, rc, "update parent information failed, %s.",
                  utf8(detail->source).c_str());
        return rc;
      }
      rc = table->updateStatusForBatchUpload(folderId);
      if (rc != 0) {
        VD_LOG_AS("CommonTransmitNotify::Impl::doSuccess", LEVEL_ERROR, rc,
                  "update status for batch prepare upload failed. Parent: %" PRId64 ".", remote.id);
        return rc;
      }
    }
  } else if (detail->statusEx == DETAIL_STATUSEX_VIRTUAL_PARENT) {
    int rc = batchPreUpload(detail, transmit);
    // Cancelled during the batch: no result, the row runs again.
    if (rc == RC_STOPPED_BY_TASK || !task->SealOutcome()) return 0;
    if (rc != 0) batchPreuploadErrorHandler(detail);
  }

  if (root.type != ATT_Download) {
    post(NOTIFY_TRANS_PROGRESS_EX, std::to_wstring(root.userType), std::to_wstring(root.userId), detail->parent);
  }
  if (root.fileType == 1) {
    TransRootTable* rootTable = tables != nullptr ? tables->getRootTable(root.type) : nullptr;
    if (root.type == ATT_Upload || root.type == ATT_Download) {
      // The task's record is the scheduler's copy; the size the transfer
      // reported since is in the table's record, read as a copy.
      std::shared_ptr<st_AsyncTransRootNode> stored;
      if (rootTable == nullptr || rootTable->getNode(root.groupId, stored, false) != 0 || !stored) {
        stored = std::make_shared<st_AsyncTransRootNode>(root);
      }
      auto done = std::make_shared<st_AsyncTransCompleteNode>();
      static_cast<st_AsyncTransRootNodeBase&>(*done) = static_cast<const st_AsyncTransRootNodeBase&>(*stored);
      TransCompleteTable* completed = tables != nullptr ? tables->getCompleteTable() : nullptr;
      if (completed != nullptr) completed->addNode(done);
      post(NOTIFY_TRANS_COMPLETE, root.groupId, std::to_wstring(root.type), notifiedPath(root));
    }
    // The row goes once the task's other observers have the result too.
    const std::wstring group = root.groupId;
    if (rootTable != nullptr) task->afterObserversKnow([rootTable, group] { rootTable->deleteNode(group); });
    return 0;
  }
  std::shared_ptr<TransDetailTable> table = detailTable(root.groupId);
  if (table) {
    task->afterObserversKnow([table, detail] {
      if (detail->statusEx == DETAIL_STATUSEX_VIRTUAL_PARENT) {
        table->checkAndDeleteNode(detail);
      } else {
        table->deleteNode(detail->source);
      }
    });
  }
  return 0;
}

void CommonTransmitNotify::Impl::notifyProgress(ITransmit* transmit, int64_t, int64_t increment,
                                                int64_t sizeIncrement) {
  TransTask* task = transmit != nullptr ? transmit->getTransTask() : nullptr;
  if (task == nullptr) return;
  std::shared_ptr<st_AsyncTransDetailNode> detail = task->getDetailNode();
  if (!detail || !detail->rootNode) return;
  const st_AsyncTransRootNode& root = *detail->rootNode;
  TransRootTable* rootTable = tables != nullptr ? tables->getRootTable(root.type) : nullptr;
  if (rootTable == nullptr) return;
  rootTable->updateTransedSizeAndSize(root.groupId, increment, sizeIncrement);
  if (sizeIncrement != 0 && root.fileType != 1) {
    std::shared_ptr<TransDetailTable> table = detailTable(root.groupId);
    if (table) table->updateSize(detail->source, sizeIncrement);
  }
  const uint32_t now = transferTickCount();
  if (static_cast<uint32_t>(now - lastProgressTick.load()) > kProgressInterval) {
    std::shared_ptr<st_AsyncTransRootNode> stored;
    if (rootTable->getNode(root.groupId, stored, false) == 0 && stored) {
      post(NOTIFY_TRANS_PROGRESS, root.groupId, std::to_wstring(root.type), std::to_wstring(stored->transedSize),
           std::to_wstring(stored->size));
    }
    lastProgressTick.store(now);
  }
}

int CommonTransmitNotify::Impl::checkFile(const std::wstring& path) { return checkLocalFilters(managers.filter, path); }

int CommonTransmitNotify::Impl::batchPreUpload(const std::shared_ptr<st_AsyncTransDetailNode>& parent,
                                               ITransmit* transmit) {
  TransTask* task = transmit->getTransTask();
  const st_AsyncTransRootNode& root = *parent->rootNode;
  std::shared_ptr<TransDetailTable> table = detailTable(root.groupId);
  if (!table) {
    VD_LOG_AS("CommonTransmitNotify::Impl::batchPreUpload", LEVEL_ERROR, RC_FAILED, "Can not find the detail table: %s",
              utf8(root.groupId).c_str());
    return RC_FAILED;
  }
  const Configure configure = configureOf(managers.configure);
  BatchPreUploadRequest request;
  request.tokenTimeout = kBatchTokenTimeout;
  request.parent = parseId(parent->parent);
  for (;;) {
    TaskPage page;
    page.offset = 0;
    page.limit = kBatchCount;
    std::list<std::shared_ptr<st_AsyncTransDetailNode>> rows;
    int rc = table->listFilesByStatusEx(parent->parent, &page, rows);
    if (rc != 0) {
      VD_LOG_AS("CommonTransmitNotify::Impl::batchPreUpload", LEVEL_ERROR, rc,
                "list file failed. Group: %s, Parent: %s.", utf8(root.groupId).c_str(), utf8(parent->parent).c_str());
      return RC_FAILED;
    }
    if (rows.empty()) return 0;

    std::list<std::wstring> setAside;
    std::list<FailedInfo> refusedHere;
    auto refuse = [&](const std::shared_ptr<st_AsyncTransDetailNode>& row, int code) {
      FailedInfo info;
      info.name = utf8(row->name);
      info.path = row->source;
      info.size = row->size;
      info.errorCode = code;
      refusedHere.push_back(info);
    };
    SentRows sent;
    request.files.clear();
    for (const std::shared_ptr<st_AsyncTransDetailNode>& row : rows) {
      if (task != nullptr && task->IsCancel()) {
        VD_LOG_AS("CommonTransmitNotify::Impl::batchPreUpload", LEVEL_TRACE, RC_STOPPED_BY_TASK,
                  "batch preupload canceled.");
        return RC_STOPPED_BY_TASK;
      }
      // The size announced is the file's size now, at the start of its
      // upload, not the one its row was queued with (the file may have been
      // rewritten since, also while the service was down); the row takes it.
      FILE_DIR_INFO entry;
      const int propertyRc = LocalFile::getPropertyByPath(row->source, entry);
      if (propertyRc == 0 && entry.size != row->size) {
        VD_LOG_AS("CommonTransmitNotify::Impl::batchPreUpload", LEVEL_EVENT, RC_OK,
                  "size of %s is %" PRId64 " now, queued with %" PRId64 ".", utf8(row->source).c_str(), entry.size,
                  row->size);
        table->setSize(row->source, entry.size);
        row->size = entry.size;
      }
      if (row->size >= kBatchUploadSizeLimit) {
        setAside.push_back(row->source);
        continue;
      }
      rc = checkFile(row->source);
      if (rc != 0) {
        VD_LOG_AS("CommonTransmitNotify::Impl::batchPreUpload", LEVEL_ERROR, rc, "file: %s check faild",
                  utf8(row->source).c_str());
        refuse(row, rc);
        continue;
      }
      BatchPreUploadFile file;
      file.name = utf8(row->name);
      file.size = row->size;
      FingerprintInfo fingerprint;
      fingerprint.algorithm = 1;
      if (computeFingerprint(fingerprint, row->source, task, lowMD5SizeOf(configure), middleMD5SizeOf(configure)) ==
          0) {
        file.md5 = fingerprint.hash;
        file.blockMD5 = fingerprint.blockMD5;
      }
      rc = propertyRc;
      if (rc != 0) {
        VD_LOG_AS("CommonTransmitNotify::Impl::batchPreUpload", LEVEL_ERROR, rc, "Can not get the file: %s",
                  utf8(row->source).c_str());
        refuse(row, rc);
        continue;
      }
      file.contentCreatedAt = entry.createdAt;
      file.contentModifiedAt = entry.modifiedAt;
      // Two rows announced under one name could not be told apart in the
      // reply: the second one waits for the next pass.
      if (sent.count(file.name) != 0) continue;
      sent[file.name] = SentRow{row, file};
      request.files.push_back(file);
    }
    if (!setAside.empty()) {
      rc = table->batchUpdateStatus(setAside);
      VD_LOG_AS("CommonTransmitNotify::Impl::batchPreUpload", LEVEL_EVENT, rc,
                "Update filtered files to waiting status. File size: %d", static_cast<int>(setAside.size()));
      if (rc != 0) return rc;
    }
    // The server keeps what it holds already from the reply on (a flash
    // upload): a file now at a row's path that is not the one its upload is
    // for (its folder traded names with another since it was queued) is not
    // announced; it fails as changed.
    if (task != nullptr) {
      for (auto entry = sent.begin(); entry != sent.end();) {
        const std::shared_ptr<st_AsyncTransDetailNode>& row = entry->second.row;
        if (observersOwnFileAt(task->getNotifies(), row->source, request.parent, row->name)) {
          ++entry;
          continue;
        }
        VD_LOG_AS("CommonTransmitNotify::Impl::batchPreUpload", LEVEL_EVENT, RC_FILE_CHANGED,
                  "the file at %s is not the one its upload is for.", utf8(row->source).c_str());
        refuse(row, RC_FILE_CHANGED);
        const std::string name = entry->first;
        request.files.remove_if([&](const BatchPreUploadFile& file) { return file.name == name; });
        entry = sent.erase(entry);
      }
    }
    // Rows refused here alone still get their results.
    if (request.files.empty() && refusedHere.empty()) return 0;

    BatchPreUploadResponse response;
    if (!request.files.empty()) {
      RestClientLoan client(managers.network, RestClient_Upload);
      if (!client) return RC_NO_MEMORY;
      rc = client->batchPreUpload(root.userId, request, response);
      if (rc != 0) return rc;
    }
    std::set<std::string> handled;
    std::list<std::wstring> flashed;
    int64_t flashedBytes = 0;
    if (fileUploadHandler(parent, sent, response.uploadUrlList, handled) != 0) return RC_FAILED;
    if (flashUploadHandler(sent, response.uploadedList, handled, flashed, flashedBytes) != 0) return RC_FAILED;
    if (failedHandler(parent, sent, response.failedList, refusedHere, handled) != 0) return RC_FAILED;

    // Every announced row the reply did not account for (left out, or named
    // differently) is uploaded on its own, so that each pass makes progress.
    std::list<std::wstring> unanswered;
    for (const auto& entry : sent) {
      if (handled.count(entry.first) == 0) unanswered.push_back(entry.second.row->source);
    }
    if (!unanswered.empty()) {
      rc = table->batchUpdateStatus(unanswered);
      VD_LOG_AS("CommonTransmitNotify::Impl::batchPreUpload", LEVEL_EVENT, rc,
                "%d files without an answer of the batch go to waiting status.", static_cast<int>(unanswered.size()));
      if (rc != 0) return rc;
    }

    if (root.type == ATT_BackupAll && task != nullptr) {
      for (const std::shared_ptr<ITransmitNotify>& observer : task->getNotifies()) {
        if (observer) {
          observer->batchPreuploadNotify(parent, response.uploadUrlList, response.uploadedList, response.failedList);
        }
      }
    }
    // The rows the server held already go once the observers have their
    // results.
    if (!flashed.empty()) {
      rc = table->deleteNodes(flashed);
      notifyProgress(transmit, 0, flashedBytes, 0);
      if (rc != 0) return RC_FAILED;
    }
  }
}

int CommonTransmitNotify::Impl::fileUploadHandler(const std::shared_ptr<st_AsyncTransDetailNode>& parent,
                                                  const SentRows& files, const std::list<UploadUrl>& urls,
                                                  std::set<std::string>& handled) {
  if (urls.empty() || files.empty()) return 0;
  const std::wstring& groupId = parent->rootNode->groupId;
  std::list<std::shared_ptr<st_AsyncTransDataNode>> nodes;
  std::map<std::wstring, int64_t> announced;  // source: the size announced
  for (const UploadUrl& url : urls) {
    auto row = files.find(url.name);
    if (row == files.end() || handled.count(url.name) != 0) {
      VD_LOG_AS("CommonTransmitNotify::Impl::fileUploadHandler", LEVEL_WARNING, RC_FAILED,
                "the batch answered an address for %s, which was not announced.", url.name.c_str());
      continue;
    }
    auto node = std::make_shared<st_AsyncTransDataNode>();
    node->groupId = groupId;
    node->source = row->second.row->source;
    node->fingerprint.algorithm = 1;
    node->fingerprint.hash = row->second.file.md5;
    node->fingerprint.blockMD5 = row->second.file.blockMD5;
    // The address holds for the file as announced: an upload that finds it
    // changed since (its change time) announces it anew.
    node->mtime = row->second.file.contentModifiedAt;
    nodes.push_back(node);
    announced[node->source] = row->second.file.size;
    node->userDefine = utf16(url.uploadUrl) + L"/" + std::to_wstring(url.fileId);
    handled.insert(url.name);
  }
  if (nodes.empty()) return 0;
  TransDataTable* data = tables != nullptr ? tables->getDataTable() : nullptr;
  if (data == nullptr) return RC_FAILED;
  int rc = data->addNodes(nodes);
  if (rc != 0) return rc;
  std::shared_ptr<TransDetailTable> table = detailTable(groupId);
  if (!table) {
    VD_LOG_AS("CommonTransmitNotify::Impl::fileUploadHandler", LEVEL_EVENT, RC_FAILED,
              "Can not find the detail table: %s", utf8(groupId).c_str());
    return RC_FAILED;
  }
  // Each row goes with the address only as the batch announced it: a row
  // queued again meanwhile (the file rewritten) has another size, and the
  // address is dropped; the row waits for the batch's next pass, which
  // announces the file as it is then. (A row that went meanwhile is left.)
  for (const auto& node : nodes) {
    rc = table->releaseAnnounced(node->source, announced[node->source]);
    if (rc < 0) return rc;
    if (rc == 0) {
      VD_LOG_AS("CommonTransmitNotify::Impl::fileUploadHandler", LEVEL_EVENT, RC_OK,
                "%s changed since the batch announced it, its address is dropped.", utf8(node->source).c_str());
      // Unless a run of the new row has put its own state there since.
      std::shared_ptr<st_AsyncTransDataNode> stored;
      if (data->getNode(groupId, node->source, stored) == 0 && stored) {
        std::wstring address;
        {
          locking::MutexLock fields(stored->mutex);
          address = stored->userDefine;
        }
        if (address == node->userDefine) data->deleteNode(groupId, node->source);
      }
    }
  }
  return 0;
}

int CommonTransmitNotify::Impl::flashUploadHandler(const SentRows& files, const std::vector<FileItem>& uploaded,
                                                   std::set<std::string>& handled, std::list<std::wstring>& sources,
                                                   int64_t& sizes) {
  for (const FileItem& item : uploaded) {
    auto row = files.find(item.name);
    if (row == files.end() || handled.count(item.name) != 0) continue;
    sources.push_back(row->second.row->source);
    sizes += item.size;
    handled.insert(item.name);
  }
  return 0;
}

int CommonTransmitNotify::Impl::failedHandler(const std::shared_ptr<st_AsyncTransDetailNode>& parent,
                                              const SentRows& files, std::list<FailedInfo>& failed,
                                              std::list<FailedInfo>& refusedHere, std::set<std::string>& handled) {
  std::list<std::wstring> sources;
  for (FailedInfo& info : failed) {
    auto row = files.find(info.name);
    if (row == files.end() || handled.count(info.name) != 0) continue;
    info.path = row->second.row->source;
    info.size = row->second.row->size;
    info.errorCode = RC_FAILED;
    sources.push_back(info.path);
    handled.insert(info.name);
  }
  for (const FailedInfo& info : refusedHere) sources.push_back(info.path);
  failed.splice(failed.end(), refusedHere);
  if (sources.empty()) return 0;
  const std::wstring& groupId = parent->rootNode->groupId;
  std::shared_ptr<TransDetailTable> table = detailTable(groupId);
  if (!table) {
    VD_LOG_AS("CommonTransmitNotify::Impl::failedHandler", LEVEL_WARNING, RC_FAILED,
              "Can not find the detail table: %s", utf8(groupId).c_str());
    return RC_FAILED;
  }
  return table->batchUpdateParentAndErrorCode(sources, parent->parent);
}

int CommonTransmitNotify::Impl::batchPreuploadErrorHandler(const std::shared_ptr<st_AsyncTransDetailNode>& parent) {
  const std::wstring& groupId = parent->rootNode->groupId;
  std::shared_ptr<TransDetailTable> table = detailTable(groupId);
  if (!table) {
    VD_LOG_AS("CommonTransmitNotify::Impl::batchPreuploadErrorHandler", LEVEL_WARNING, RC_FAILED,
              "Can not find the detail table: %s", utf8(groupId).c_str());
    return RC_FAILED;
  }
  return table->checkAndDeleteNode(parent);
}
