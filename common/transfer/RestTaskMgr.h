// The server-side task manager of the own space (shared by its clones): one
// server batch operation at a time (copy, save, move or delete of a list of
// cloud nodes), polled until it has finished, with its progress and outcome
// posted as notifications 230 (under way), 231 (finished) and 232 (failed).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/VDCommonExport.h"

class NetworkMgr;
class NotifyMgr;
class UserContext;

class VDCOMMON_API RestTaskMgr {
 public:
  // Copies share the state (and the running task) of the original.
  RestTaskMgr(const RestTaskMgr& other);
  RestTaskMgr& operator=(const RestTaskMgr& other);
  virtual ~RestTaskMgr();

  // A new manager for the context (owned by the context), with its
  // notification and network managers.
  static RestTaskMgr* create(UserContext* context);
  // A new manager that posts through `notify` and borrows its clients from
  // `network` (neither owned; both outlive it; null: nothing is posted or
  // sent). The context's assembly builds it so.
  static RestTaskMgr* create(NotifyMgr* notify, NetworkMgr* network);

  // Submits a server task on `nodeIds` of `srcOwnerId` ("save" goes to the
  // server as "copy") and starts polling it. 0; -9450 while a task is still
  // being polled (nothing sent); -9201 without a state; else the server's code.
  int addRestTask(int64_t srcOwnerId, int64_t srcParentId, const std::list<int64_t>& nodeIds, int64_t destOwnerId,
                  int64_t destParentId, const std::string& type, bool autoRename, bool reportFlag);

  // The type given with the last accepted task ("" without a state).
  std::string getLastType() const;

  // Status queries that fail this many times in a row end the task as failed
  // (notification 232 with the last code, in decimal, as its status text):
  // about five minutes at the polling pace. A query answered 404 (the server
  // does not know the task) ends it so at once.
  static constexpr int kMaxFailedStatusQueries = 60;

  class Impl;

 private:
  RestTaskMgr(NotifyMgr* notify, NetworkMgr* network);

  std::shared_ptr<Impl> impl_;
};
