#pragma once
// The network manager: lends REST clients, spreads the speed limits over the
// live transfer clients, measures the context's speeds and derives the
// network status from the clients given back.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/context/Inspect.h"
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

  RestClient* getRestClient(int& kind) override;
  void releaseRestClient(RestClient* client) override;
  int64_t getUploadSpeed() override;
  int64_t getDownloadSpeed() override;
  int getNetworkStatus() override;
  void setUploadSpeedLimit(int64_t bytesPerSecond) override;
  void setDownloadSpeedLimit(int64_t bytesPerSecond) override;

  // The number of clients the table holds.
  VD_INSPECTOR size_t clientCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return table_.size();
  }
  // The limit the last spread gave a held client (0: none given).
  VD_INSPECTOR int64_t spreadLimitOf(RestClient* client) {
    std::lock_guard<std::mutex> guard(mutex_);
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

  // The caller holds mutex_ for all of these.
  void spreadLimit(int kind);
  int64_t weightedSpeed(int kind);
  void dropStaleFinished(uint64_t now);

  ConfigureMgr* const configure_;
  CredentialMgr* const credentials_;
  NotifyMgr* const notify_;
  std::map<RestClient*, Entry> table_;  // ordered by the client's address
  int uploadCount_ = 0;
  int downloadCount_ = 0;
  int lastError_ = 0;
  unsigned lastRequestTime_ = 0;
  std::mutex mutex_;
};
