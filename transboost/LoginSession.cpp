/*
 * Holds the session's lock shared during a service call: getContext makes an empty holder,
 * postRead locks once the arguments are read, preWrite or handlerError unlocks, and freeContext
 * deletes the holder.
 */
#include "transboost/LoginSession.h"

#include <cstring>

namespace {

// One call's hold on the lock (empty until the call's arguments are read).
struct CallHold {
  boost::shared_lock<boost::shared_mutex> held;
};

}  // namespace

SessionCallGuard::SessionCallGuard(std::shared_ptr<LoginSession> session) : session_(std::move(session)) {}

bool SessionCallGuard::locksItself(const char* fnName) {
  if (fnName == nullptr) return false;
  const char* dot = std::strrchr(fnName, '.');
  const char* method = dot != nullptr ? dot + 1 : fnName;
  // Compared without the service prefix, so "Service.Login" and "Login" both match and postRead
  // takes no lock.
  for (const char* own : {"LoginEx", "Login", "LoginDomain", "Logout"}) {
    if (std::strcmp(method, own) == 0) return true;
  }
  return false;
}

void* SessionCallGuard::getContext(const char* /*fnName*/, void* /*serverContext*/) { return new CallHold(); }

void SessionCallGuard::freeContext(void* ctx, const char* /*fnName*/) { delete static_cast<CallHold*>(ctx); }

void SessionCallGuard::postRead(void* ctx, const char* fnName, uint32_t /*bytes*/) {
  if (ctx == nullptr || locksItself(fnName)) return;
  static_cast<CallHold*>(ctx)->held = boost::shared_lock<boost::shared_mutex>(session_->lock);
}

void SessionCallGuard::preWrite(void* ctx, const char* /*fnName*/) {
  CallHold* hold = static_cast<CallHold*>(ctx);
  // Unlocking a lock that is not owned throws, so exempt calls and a second release must stop at
  // this test.
  if (hold != nullptr && hold->held.owns_lock()) hold->held.unlock();
}

void SessionCallGuard::handlerError(void* ctx, const char* fnName) { preWrite(ctx, fnName); }
