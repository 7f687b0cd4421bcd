// The network manager and the connection guard.
#include "common/context/internal/NetworkMgrImpl.h"

#include "common/context/ConfigureMgr.h"
#include "common/context/ContextAssembly.h"
#include "common/context/CredentialMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/rest/RestClient.h"
#include "platform/Clock.h"

namespace {

const char* const kLogCategory = "NetworkMgr";

// Last errors that mark the network as failing.
bool isFailingCode(int code) {
  // The match is exact: an error outside this list does not count as failing, and getNetworkStatus
  // then goes by the request time alone.
  switch (code) {
    case -2028:
    case -2007:
    case -2006:
    case -2005:
    case -1502:
    case -1020:
    case -1007:
      return true;
    default:
      return false;
  }
}

// A request that took longer than this marks the network as slow.
constexpr unsigned kSlowRequestMs = 50000;

// Start, finish and reading times all come from this one clock, so they can be subtracted from
// each other.
uint64_t nowTick() { return platform::currentClock().tickMs(); }

}  // namespace

// Builds the manager with the context's managers that it uses; the
// context's accessor builds its own through this.
NetworkMgr* NetworkMgr::create(UserContext* context) {
  // Without a context the manager still lends clients, built from a default token and
  // configuration, but spreads no limits and sends no notices.
  if (context == nullptr) return new NetworkMgrImpl(nullptr, nullptr, nullptr);
  return contextAssembly().makeNetworkMgr(*context).manager;
}

// The three managers are borrowed: the destructor deletes none of them, so they must outlive this
// object.
NetworkMgrImpl::NetworkMgrImpl(ConfigureMgr* configure, CredentialMgr* credentials, NotifyMgr* notify)
    : configure_(configure), credentials_(credentials), notify_(notify) {}

NetworkMgrImpl::~NetworkMgrImpl() {
  locking::MutexLock guard(mutex_);
  // Destroys the clients still held, including lent ones; no borrower may use its pointer after
  // this.
  table_.clear();
}

RestClient* NetworkMgrImpl::getRestClient(int& kind) {
  // The token and the configuration are copied before the table's lock is
  // taken; the client keeps its own copies of both.
  TOKEN token;
  if (credentials_ != nullptr) token = credentials_->getToken();
  Configure configure;
  if (configure_ != nullptr) configure = configure_->getConfigureCopy();
  std::unique_ptr<RestClient> client(new RestClient(token, configure));
  RestClient* lent = client.get();

  locking::MutexLock guard(mutex_);
  const uint64_t now = nowTick();
  dropStaleFinished(now);
  // The client's address is its key. It stays unique because the table keeps the client alive as
  // long as the entry exists.
  Entry& entry = table_[lent];
  entry.client = std::move(client);
  entry.kind = kind;
  entry.startTick = now;
  if (kind == RestClient_Upload) {
    // Counted before the spreading, so the new client gets a share too: with a limit of 900, a
    // third upload brings each one to 300.
    ++uploadCount_;
    spreadLimit(RestClient_Upload);
  } else if (kind == RestClient_Download) {
    ++downloadCount_;
    spreadLimit(RestClient_Download);
  }
  return lent;
}

// Ends a loan. A transfer client is only marked finished and stays in the table, so that its speed
// still enters the next reading; the remaining clients of its kind share the limit anew.
void NetworkMgrImpl::releaseRestClient(RestClient* client) {
  locking::MutexLock guard(mutex_);
  auto it = table_.find(client);
  // A client the table does not hold is not ours to read: ignored.
  if (it == table_.end()) return;
  lastError_ = client->getErrorCode();
  if (lastError_ == RC_CLIENT_FAILED) {
    if (notify_ != nullptr) {
      notify_->notify(NOTIFY_PARAM(NOTIFY_NEED_SIGN_DECLARATION, L"", L"", L"", L"", L"", L"", L""));
    }
  }
  lastRequestTime_ = client->getRequstTime();
  Entry& entry = it->second;
  // A second return of the same transfer client refreshes the last error and time but must not
  // lower the count again.
  if (entry.finished) return;
  if (entry.kind == RestClient_Upload) {
    entry.finished = true;
    entry.finishTick = nowTick();
    --uploadCount_;
    spreadLimit(RestClient_Upload);
  } else if (entry.kind == RestClient_Download) {
    entry.finished = true;
    entry.finishTick = nowTick();
    --downloadCount_;
    spreadLimit(RestClient_Download);
  } else {
    // Other clients (and any unknown kind) are done with at once.
    table_.erase(it);
  }
}

// Removes finished clients that no speed reading has collected, so the table does not keep them
// when nobody asks for speeds. Needs mutex_ held; an age of exactly kFinishedKeepMs is already
// stale.
void NetworkMgrImpl::dropStaleFinished(uint64_t now) {
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second.finished && now - it->second.finishTick >= kFinishedKeepMs) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

// Divides the configured limit evenly among the unfinished clients of one kind. Needs mutex_ held
// and the count already updated.
void NetworkMgrImpl::spreadLimit(int kind) {
  if (configure_ == nullptr) return;
  // Held by value on purpose: effectiveSpeedLimit returns a reference into the temporary copy,
  // which is gone after this statement.
  const SpeedLimitInfo limits = effectiveSpeedLimit(configure_->getConfigureCopy());
  if (!limits.enabled) return;
  const int count = kind == RestClient_Upload ? uploadCount_ : downloadCount_;
  // Returning the last client brings the count to 0, which must not reach the division.
  if (count <= 0) return;
  const int64_t limit = kind == RestClient_Upload ? limits.maxUploadSpeed : limits.maxDownloadSpeed;
  // Whole division: 1000 over 3 clients gives 333 each. A limit of 2 over 3 gives 0 and is raised
  // to 1 below, while a limit of 0 stays 0.
  int64_t perClient = limit / count;
  // 0 means "no limit" to a client: a real limit never rounds down to it.
  if (limit > 0 && perClient < 1) perClient = 1;
  for (auto& item : table_) {
    Entry& entry = item.second;
    if (entry.kind != kind || entry.finished) continue;
    entry.limit = perClient;
    if (kind == RestClient_Upload) {
      entry.client->setUploadSpeedLimit(perClient);
    } else {
      entry.client->setDownloadSpeedLimit(perClient);
    }
  }
}

// Averages the speeds of one kind, each weighted by its client's age, over the time since the
// earliest start. At tick 10000, a client from tick 0 at 100 and one from tick 8000 at 500 give
// (100 * 10000 + 500 * 2000) / 10000 = 200. Needs mutex_ held.
int64_t NetworkMgrImpl::weightedSpeed(int kind) {
  if (table_.empty()) return 0;
  const uint64_t now = nowTick();
  uint64_t earliest = now;
  long double sum = 0;
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& entry = it->second;
    if (entry.kind != kind) {
      ++it;
      continue;
    }
    // A client started in this very tick has no age yet and adds nothing.
    if (entry.startTick < now) {
      if (entry.startTick < earliest) earliest = entry.startTick;
      const int64_t speed =
          kind == RestClient_Upload ? entry.client->getUploadSpeed() : entry.client->getDownloadSpeed();
      sum += static_cast<long double>(speed) * static_cast<long double>(now - entry.startTick);
    }
    // A given-back transfer client counts in exactly one more reading.
    if (entry.finished) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  // No client of this kind had any age, so the divisor would be 0.
  if (earliest == now) return 0;
  return static_cast<int64_t>(sum / static_cast<long double>(now - earliest));
}

// Reading changes the table: finished upload clients are erased, so two readings in a row can
// differ.
int64_t NetworkMgrImpl::getUploadSpeed() {
  locking::MutexLock guard(mutex_);
  return weightedSpeed(RestClient_Upload);
}

int64_t NetworkMgrImpl::getDownloadSpeed() {
  locking::MutexLock guard(mutex_);
  return weightedSpeed(RestClient_Download);
}

// A failing error outranks a slow request and is reported once, since it is cleared here; the
// request time stays until the next return. After error -1007 and a 60000 ms request, the first
// call gives 2 and the second 1.
int NetworkMgrImpl::getNetworkStatus() {
  locking::MutexLock guard(mutex_);
  int status = 0;
  if (isFailingCode(lastError_)) {
    status = 2;
  } else if (lastRequestTime_ > kSlowRequestMs) {
    status = 1;
  }
  lastError_ = 0;
  return status;
}

// Each client gets the full value, not a share, whatever its kind. With limits enabled, the next
// spreadLimit for uploads replaces it on unfinished upload clients.
void NetworkMgrImpl::setUploadSpeedLimit(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return;
  locking::MutexLock guard(mutex_);
  for (auto& item : table_) item.second.client->setUploadSpeedLimit(bytesPerSecond);
}

void NetworkMgrImpl::setDownloadSpeedLimit(int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) return;
  locking::MutexLock guard(mutex_);
  for (auto& item : table_) item.second.client->setDownloadSpeedLimit(bytesPerSecond);
}

// With a null client the context is not asked, so no network manager is built just to return
// nothing.
ConnectionGuarder::ConnectionGuarder(UserContext* context, RestClient* client)
    : ConnectionGuarder(context != nullptr && client != nullptr ? context->getNetworkMgr() : nullptr, client) {}

ConnectionGuarder::ConnectionGuarder(NetworkMgr* network, RestClient* client) : network_(network), client_(client) {}

// The manager must still exist here, and the client must not be used afterwards: it may be
// destroyed at once.
ConnectionGuarder::~ConnectionGuarder() {
  if (network_ != nullptr && client_ != nullptr) network_->releaseRestClient(client_);
}
