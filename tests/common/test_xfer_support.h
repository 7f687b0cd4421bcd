// Shared set-up of the transfer-operation tests: a small task that runs one
// operation the way the engine's task does, an observer that records what
// the operation reports, and a fixture with the fake server, one user, the
// task tables in a temporary folder and a recording notification manager.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/transfer/CommonTransmitNotify.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/LocalMemoryFile.h"
#include "common/transfer/LocalCreateFolder.h"
#include "common/transfer/RestCreateFolder.h"
#include "common/transfer/RestDownload.h"
#include "common/transfer/RestUpload.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/TransRootTable.h"
#include "common/transfer/TransTableMgr.h"
#include "common/transfer/TransTask.h"
#include "foundation/ResultCodes.h"
#include "tests/common/CommonTestSupport.h"
#include "tools/devserver/FileStore.h"

namespace xfertest {

constexpr int64_t kMiB = 1048576;

using contexttest::narrow;
using contexttest::wide;

// A pool task for one detail row: builds the operation of the row's kind
// (upload or remote folder for types 1, 16, 32 and 64; download or local
// folder for type 2), adds the observers in order, hands it the data table,
// then runs transmit and complete.
class XferTask : public TransTask {
 public:
  XferTask(UserContext* context, std::shared_ptr<st_AsyncTransDetailNode> node, TransDataTable* data,
           std::list<std::shared_ptr<ITransmitNotify>> observers)
      : context_(context), node_(std::move(node)), data_(data), notifies_(std::move(observers)) {}

  void run() override {
    const int type = node_->rootNode->type;
    const bool file = node_->fileType == 1;
    if (type == ATT_Download) {
      operation.reset(file ? static_cast<ITransmit*>(new RestDownload(context_, this))
                           : static_cast<ITransmit*>(new LocalCreateFolder(context_, this)));
    } else {
      operation.reset(file ? static_cast<ITransmit*>(new RestUpload(context_, this))
                           : static_cast<ITransmit*>(new RestCreateFolder(context_, this)));
    }
    for (const auto& observer : notifies_) operation->addNotify(observer);
    operation->setSerializer(data_);
    operation->transmit();
    operation->complete();
  }
  std::shared_ptr<st_AsyncTransDetailNode>& getDetailNode() override { return node_; }
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override { return notifies_; }

  std::unique_ptr<ITransmit> operation;

 private:
  UserContext* context_;
  std::shared_ptr<st_AsyncTransDetailNode> node_;
  TransDataTable* data_;
  std::list<std::shared_ptr<ITransmitNotify>> notifies_;
};

// Records the completion and the progress an operation reports.
class RecordingObserver : public ITransmitNotify {
 public:
  int notify(ITransmit* transmit, const FILE_DIR_INFO& local_, const FILE_DIR_INFO& remote_) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++completions;
    local = local_;
    remote = remote_;
    status = transmit->getStatus();
    return notifyResult;
  }
  void notifyProgress(ITransmit* transmit, int64_t transferred, int64_t increment, int64_t sizeIncrement) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      lastTransferred = transferred;
      total += increment;
      sizeChange += sizeIncrement;
      ++reports;
    }
    if (onProgress) onProgress(transmit, total.load());
  }

  std::mutex mutex;
  int completions = 0;
  FILE_DIR_INFO local;
  FILE_DIR_INFO remote;
  int status = -1;
  int notifyResult = 0;
  int64_t lastTransferred = 0;
  std::atomic<int64_t> total{0};
  int64_t sizeChange = 0;
  int reports = 0;
  // Called after each report with the sum of the increments.
  std::function<void(ITransmit*, int64_t)> onProgress;
};

// Bytes of a pattern that does not repeat within a part.
std::string patternBytes(size_t size, unsigned seed = 1);

class XferFixture : public contexttest::ContextFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Native and Windows-form paths of `rel` under the work folder on C:.
  std::string nativeOf(const std::string& rel) const;
  std::wstring winOf(const std::string& rel) const;
  // Writes a local file and returns its Windows-form path.
  std::wstring writeLocal(const std::string& rel, const std::string& content);

  // A root record of a group of one file or folder and a detail record for it.
  std::shared_ptr<st_AsyncTransRootNode> rootOf(const std::wstring& group, int type, int fileType,
                                                const std::wstring& source, const std::wstring& parent,
                                                const std::wstring& name, int64_t size);
  std::shared_ptr<st_AsyncTransDetailNode> detailOf(const std::shared_ptr<st_AsyncTransRootNode>& root,
                                                    const std::wstring& source, const std::wstring& parent,
                                                    const std::wstring& name, int64_t size, int fileType = 1);
  // A single-file upload of a local file into remote folder `parent`.
  std::shared_ptr<st_AsyncTransDetailNode> uploadOf(const std::wstring& group, const std::wstring& path, int64_t parent,
                                                    int type = ATT_Upload);
  // A single-file download of remote file `id` into local folder `folder`.
  std::shared_ptr<st_AsyncTransDetailNode> downloadOf(const std::wstring& group, int64_t id, const std::wstring& name,
                                                      int64_t size, const std::wstring& folder);

  // Runs a task for the row with the bookkeeping and `observer` attached;
  // the task's error code is returned.
  int run(const std::shared_ptr<st_AsyncTransDetailNode>& node, std::shared_ptr<RecordingObserver> observer = nullptr,
          bool bookkeeping = true, std::unique_ptr<XferTask>* keep = nullptr);

  // Requests whose method matches and whose raw target contains `part`.
  std::vector<devserver::RecordedRequest> requestsTo(const std::string& method, const std::string& part);
  // The stored data node of a file (a new one when none is stored).
  std::shared_ptr<st_AsyncTransDataNode> dataNodeOf(const std::wstring& group, const std::wstring& source);

  // Makes the meter's last speed `bytesPerSecond` (on the manual clock,
  // which transfers do not move, so it stays until the next call).
  void setSpeed(SpeedMeter& meter, int64_t bytesPerSecond);

  int64_t userId = 0;
  UserContext* context = nullptr;
  contexttest::RecordingNotifyMgr* notifier = nullptr;
  std::unique_ptr<TransTableMgr> tables;
  std::unique_ptr<devserver::Seeding> seed;
};

}  // namespace xfertest
