// The exported operation wrappers: each owns its implementation, built on
// the same task with the managers it uses, and forwards every slot to it.
#include "common/transfer/LocalCreateFolder.h"
#include "common/transfer/RestCreateFolder.h"
#include "common/transfer/RestDownload.h"
#include "common/transfer/RestUpload.h"
#include "common/transfer/TaskManagers.h"
#include "common/transfer/internal/FolderOperationImpls.h"
#include "common/transfer/internal/RestDownloadImpl.h"
#include "common/transfer/internal/RestUploadImpl.h"

// The short constructor delegates to the one taking `managers`, so both build the implementation
// in one place. The task goes to the ITransmit base and to the implementation alike. Observers are
// kept by the implementation alone: addNotify and getNotifies both reach its list, and the
// returned reference lets callers change that list directly. A slot added to the wrappers needs
// its forwarding line here.
#define VD_DEFINE_TRANSMIT_WRAPPER(Class)                                                                 \
  Class::Class(UserContext* context, TransTask* task) : Class(context, task, TaskManagers::of(context)) {}  \
  Class::Class(UserContext* context, TransTask* task, const TaskManagers& managers)                       \
      : ITransmit(task), impl_(std::make_shared<Class::Impl>(context, task, managers)) {}                 \
  Class::~Class() = default;                                                                              \
  int Class::transmit() { return impl_->transmit(); }                                                     \
  int Class::complete() { return impl_->complete(); }                                                     \
  void Class::addNotify(std::shared_ptr<ITransmitNotify> notify) { impl_->addNotify(std::move(notify)); } \
  std::list<std::shared_ptr<ITransmitNotify>>& Class::getNotifies() { return impl_->getNotifies(); }      \
  void Class::setSerializer(TransDataTable* table) { impl_->setSerializer(table); }

// Each expansion creates a Class::Impl through make_shared, so the full definition of that class
// must be included above, with a constructor taking context, task and managers.
VD_DEFINE_TRANSMIT_WRAPPER(RestUpload)
VD_DEFINE_TRANSMIT_WRAPPER(RestDownload)
VD_DEFINE_TRANSMIT_WRAPPER(RestCreateFolder)
VD_DEFINE_TRANSMIT_WRAPPER(LocalCreateFolder)
