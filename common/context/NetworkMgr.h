#pragma once
// The network manager of the own space (shared by its clones): the only
// source of REST clients, their speeds and limits, and the network status.
#include <cstdint>

#include "common/VDCommonExport.h"
#include "net/rest/Configure.h"

class RestClient;
class UserContext;

// Kinds of a lent client.
enum RestClientKind : int { RestClient_Other = 0, RestClient_Upload = 1, RestClient_Download = 2 };

class VDCOMMON_API NetworkMgr {
 public:
  NetworkMgr();
  NetworkMgr(const NetworkMgr&);
  NetworkMgr& operator=(const NetworkMgr&);
  virtual ~NetworkMgr();

  // 1: lends a new client of that kind built from the context's token and
  // configuration; the manager owns it until it is given back.
  virtual RestClient* getRestClient(int& kind) = 0;
  // 2: takes a lent client back, recording its last error and request time.
  virtual void releaseRestClient(RestClient* client) = 0;
  // 3, 4: the context's current upload and download speed in bytes per second.
  virtual int64_t getUploadSpeed() = 0;
  virtual int64_t getDownloadSpeed() = 0;
  // 5: 0 good, 1 slow, 2 failing.
  virtual int getNetworkStatus() = 0;
  // 6, 7: sets the limit on every client held (0 or below: ignored).
  virtual void setUploadSpeedLimit(int64_t bytesPerSecond) = 0;
  virtual void setDownloadSpeedLimit(int64_t bytesPerSecond) = 0;

  static NetworkMgr* create(UserContext* context);
};

// Holds a client borrowed from a network manager and gives it back to that
// manager when it goes out of scope.
class VDCOMMON_API ConnectionGuarder {
 public:
  // The client was borrowed from `context`'s network manager (which it
  // builds if the context has none yet).
  ConnectionGuarder(UserContext* context, RestClient* client);
  // The client was borrowed from `network` (null: nothing is given back).
  ConnectionGuarder(NetworkMgr* network, RestClient* client);
  virtual ~ConnectionGuarder();
  ConnectionGuarder(const ConnectionGuarder&) = delete;
  ConnectionGuarder& operator=(const ConnectionGuarder&) = delete;

 private:
  NetworkMgr* network_;
  RestClient* client_;
};

// The speed-limit block of a Configure that the clients follow: the
// effective one, derived at login from the user's and the server's blocks.
inline const SpeedLimitInfo& effectiveSpeedLimit(const Configure& configure) { return configure.limitBlock3; }
