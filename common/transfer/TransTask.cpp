/*
 * Carries out one detail row as a pool task. run() picks the upload, download or folder operation,
 * hands it the observers and the data table, calls transmit() and then complete(), and destroys
 * it. The outcome travels in the task's error code and message, which doEnterComplete() later
 * logs. Steps that must wait for the observers collect in the task until runHeldSteps() runs them.
 */
#include "common/transfer/TransTask.h"

#include <exception>

#include <boost/thread/exceptions.hpp>

#include "common/transfer/ITransmit.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/LocalCreateFolder.h"
#include "common/transfer/RestCreateFolder.h"
#include "common/transfer/RestDownload.h"
#include "common/transfer/RestUpload.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"

namespace {

const char kLogCategory[] = "TransTask";

// The row's name as narrow text for the log.
std::string nameOf(const std::shared_ptr<st_AsyncTransDetailNode>& node) {
  return node ? Utility::wideToUtf8(node->name) : std::string();
}

// Whether the root type is uploaded (a file) or created remotely (a folder).
bool isUploadType(int type) {
  // Compares the whole value, not single bits: a mask such as kHistoricalTypeMask (3) is no upload
  // type, although it contains ATT_Upload.
  return type == ATT_Upload || type == ATT_Outlook || type == ATT_Office || type == ATT_BackupAll;
}

}  // namespace

TransTask::TransTask() = default;
TransTask::~TransTask() = default;

void TransTask::afterObserversKnow(std::function<void()> step) {
  // An empty function is dropped here, since calling it in runHeldSteps would throw.
  if (step) heldSteps_.push_back(std::move(step));
}

void TransTask::runHeldSteps() {
  std::vector<std::function<void()>> steps;
  // The list is emptied before any step runs. A step that holds a further step then appends to the
  // member and not to the vector being walked, and the new step waits for the next call.
  steps.swap(heldSteps_);
  for (const auto& step : steps) step();
}

TransTask* TransTask::create(UserContext* context, std::shared_ptr<st_AsyncTransDetailNode>& node,
                             TransDataTable* dataTable, std::list<std::shared_ptr<ITransmitNotify>>& notifies,
                             boost::shared_ptr<CZOLTNotify> poolNotify) {
  return new TransTaskImpl(context, node, dataTable, notifies, std::move(poolNotify));
}

TransTaskImpl::TransTaskImpl(UserContext* context, std::shared_ptr<st_AsyncTransDetailNode>& node,
                             TransDataTable* dataTable, std::list<std::shared_ptr<ITransmitNotify>>& notifies,
                             boost::shared_ptr<CZOLTNotify> poolNotify)
    : context_(context),
      managers_(TaskManagers::of(context)),
      dataTable_(dataTable),
      notifies_(notifies),
      node_(node) {
  SetTaskNotify(poolNotify);
}

TransTaskImpl::~TransTaskImpl() = default;

void TransTaskImpl::run() {
  // A missing node or root record gives type 0, which matches no branch below and ends in
  // RC_INVALID_PARAM.
  const int type = (node_ && node_->rootNode) ? node_->rootNode->type : 0;
  const bool file = node_ && node_->fileType == 1;
  const bool upload = isUploadType(type);
  if (upload) {
    VD_LOG_AS("TransTaskImpl::run", LEVEL_TRACE, RC_OK, "------>>>start task : %s", nameOf(node_).c_str());
  }
  ITransmit* operation = nullptr;
  // Type 64 with file type 0 makes a RestCreateFolder, type 2 with file type 1 a RestDownload. The
  // casts give both arms of each choice the same pointer type, which the conditional operator
  // needs.
  if (upload) {
    operation = file ? static_cast<ITransmit*>(new RestUpload(context_, this, managers_))
                     : static_cast<ITransmit*>(new RestCreateFolder(context_, this, managers_));
  } else if (type == ATT_Download) {
    operation = file ? static_cast<ITransmit*>(new RestDownload(context_, this, managers_))
                     : static_cast<ITransmit*>(new LocalCreateFolder(context_, this, managers_));
  } else {
    // No operation exists at this point, so complete() is not reached and the result is only in
    // the task's error code.
    SetErrorCode(RC_INVALID_PARAM);
    return;
  }
  transmit_.reset(operation);
  // The operation and what it holds of the context end with the run, also
  // when the operation throws.
  struct EndOperation {
    std::unique_ptr<ITransmit>& operation;
    ~EndOperation() { operation.reset(); }
  } endOperation{transmit_};
  // The list order must be kept: the first observer holds back steps until the ones after it have
  // the result.
  for (const auto& observer : notifies_) transmit_->addNotify(observer);
  transmit_->setSerializer(dataTable_);
  // The operation records its outcome in the task's code and message. One
  // that throws has failed (or was interrupted): its observers still get the
  // run's result before the pool deals with the exception.
  std::exception_ptr thrown;
  try {
    transmit_->transmit();
  } catch (const boost::thread_interrupted&) {
    CancelTask();
    thrown = std::current_exception();
  } catch (...) {
    setFirstError(this, RC_FAILED);
    thrown = std::current_exception();
  }
  // Reached after success, interruption and failure alike. The handlers above have already set the
  // task's state, so observers called from here can read the final outcome.
  transmit_->complete();
  // Rethrowing only now hands the pool the original exception after the observers are done; the
  // "end task" line is then not written. `endOperation` destroys the operation on this way out
  // too.
  if (thrown) std::rethrow_exception(thrown);
  VD_LOG_AS("TransTaskImpl::run", LEVEL_TRACE, RC_OK, "------>>>end task : %s", nameOf(node_).c_str());
}

void TransTaskImpl::doEnterComplete() {
  const std::string source = node_ ? Utility::wideToUtf8(node_->source) : std::string();
  const std::string name = nameOf(node_);
  const std::string parent = node_ ? Utility::wideToUtf8(node_->parent) : std::string();
  // Keeps the low 32 bits to fit "%u"; the logged time therefore starts again from 0 after
  // 4294967296 ms, about 49.7 days.
  const unsigned runTime = static_cast<unsigned>(GetTaskRunningTime() & 0xffffffffu);
  if (IsCompletedWithSuccess()) {
    VD_LOG_AS("TransTaskImpl::doEnterComplete", LEVEL_TRACE, RC_OK,
              "Source file: %s, %s || Target parent: %s || Run time: %u ms", source.c_str(), name.c_str(),
              parent.c_str(), runTime);
  } else {
    VD_LOG_AS("TransTaskImpl::doEnterComplete", LEVEL_ERROR, GetErrorCode(),
              "Source file: %s, %s || Target parent: %s || Run time: %u ms || Error desc: %s", source.c_str(),
              name.c_str(), parent.c_str(), runTime, GetErrorMessage().c_str());
  }
}

// Refers to the task's own pointer, so it is valid only while the task lives; copy the shared_ptr
// to keep the record longer.
std::shared_ptr<st_AsyncTransDetailNode>& TransTaskImpl::getDetailNode() { return node_; }

std::list<std::shared_ptr<ITransmitNotify>>& TransTaskImpl::getNotifies() { return notifies_; }
