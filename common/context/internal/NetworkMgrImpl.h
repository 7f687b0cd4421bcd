#pragma once
// The network manager: lends REST clients, spreads the speed limits over the
// live transfer clients, measures the context's speeds and derives the
// network status from the clients given back. Any thread of the context
// borrows and gives back clients, reads the speeds and sets the limits.
#include <cstdint>
#include <map>
#include <memory>

#include "common/context/Inspect.h"
#include "foundation/ThreadAnnotations.h"
#include "common/context/NetworkMgr.h"
#include "net/rest/Configure.h"

class ConfigureMgr;
class CredentialMgr;
class NotifyMgr;

class NetworkMgrImpl : public NetworkMgr {
 public:
  // A given-back transfer client waits this long for its last speed reading;
  // then it goes even when no reading came.
  static constexpr uint64_t kFinishedKeepMs = 5000;

  // `configure`, `credentials` and `notify` are the configuration, the
  // credential and the notification manager of its context (not owned; they
  // outlive this manager). Any of them may be null: clients are then built
  // without a token or with default settings, and nothing is posted.
  NetworkMgrImpl(ConfigureMgr* configure, CredentialMgr* credentials, NotifyMgr* notify);
  ~NetworkMgrImpl() override;

  RestClient* getRestClient(int& kind) override EXCLUDES(mutex_);
  void releaseRestClient(RestClient* client) override EXCLUDES(mutex_);
  int64_t getUploadSpeed() override EXCLUDES(mutex_);
  int64_t getDownloadSpeed() override EXCLUDES(mutex_);
  int getNetworkStatus() override EXCLUDES(mutex_);
  void setUploadSpeedLimit(int64_t bytesPerSecond) override EXCLUDES(mutex_);
  void setDownloadSpeedLimit(int64_t bytesPerSecond) override EXCLUDES(mutex_);

  // The number of clients the table holds.
  VD_INSPECTOR size_t clientCount() EXCLUDES(mutex_) {
    locking::MutexLock guard(mutex_);
    return table_.size();
  }
  // The limit the last spread gave a held client (0: none given).
  VD_INSPECTOR int64_t spreadLimitOf(RestClient* client) EXCLUDES(mutex_) {
    locking::MutexLock guard(mutex_);
    auto it = table_.find(client);
    return it == table_.end() ? -1 : it->second.limit;
  }

 private:
  struct Entry {
    std::unique_ptr<RestClient> client;
    int kind = 0;
    bool finished = false;
    uint64_t startTick = 0;
    uint64_t finishTick = 0;
    int64_t limit = 0;  // the last spread limit of its direction
  };

  void spreadLimit(int kind) REQUIRES(mutex_);
  int64_t weightedSpeed(int kind) REQUIRES(mutex_);
  void dropStaleFinished(uint64_t now) REQUIRES(mutex_);

  ConfigureMgr* const configure_;
  CredentialMgr* const credentials_;
  NotifyMgr* const notify_;
  locking::Mutex mutex_;
  std::map<RestClient*, Entry> table_ GUARDED_BY(mutex_);  // ordered by the client's address
  int uploadCount_ GUARDED_BY(mutex_) = 0;
  int downloadCount_ GUARDED_BY(mutex_) = 0;
  int lastError_ GUARDED_BY(mutex_) = 0;
  unsigned lastRequestTime_ GUARDED_BY(mutex_) = 0;
};
