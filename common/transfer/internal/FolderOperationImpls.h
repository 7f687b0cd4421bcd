// The implementations of the two folder-creation operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/transfer/FileObject.h"
#include "common/transfer/LocalCreateFolder.h"
#include "common/transfer/RestCreateFolder.h"
#include "common/transfer/TaskManagers.h"

class LocalCreateFolder::Impl : public ITransmit {
 public:
  Impl(UserContext* context, TransTask* task, const TaskManagers& managers);
  ~Impl() override;

  int transmit() override;
  int complete() override;

 private:
  TransTask* taskRef;
  UserContext* context;
  const TaskManagers managers;  // the context's, taken when the task was made
  std::shared_ptr<IFolder> folder;
};

class RestCreateFolder::Impl : public ITransmit {
 public:
  Impl(UserContext* context, TransTask* task, const TaskManagers& managers);
  ~Impl() override;

  int transmit() override;
  int complete() override;

  // Creates the remote folder `name` under `parentId`, or takes over the
  // folder of that name that exists already. 0, -1000, -9403, -9008 or the
  // server's code.
  int createDir(int64_t parentId, const std::wstring& name);

 private:
  // Looks the name up under the parent and takes over the last folder found.
  int takeOver(int64_t parentId, const std::wstring& name);

  TransTask* taskRef;
  UserContext* context;
  const TaskManagers managers;  // the context's, taken when the task was made
  std::shared_ptr<IFolder> folder;
};
