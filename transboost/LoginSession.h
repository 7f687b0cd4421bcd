// The logged-in state of the VDThriftService handler, shared with the
// threads that work for it: the current user context behind one
// reader-writer lock. Every VDThriftService method runs with the lock held
// shared for its whole call (the processor's call guard takes it around the
// method); LoginEx, Login, LoginDomain and Logout take it exclusively while
// they replace the context. A background thread keeps the shared_ptr to the
// session, not the handler, and takes the lock anew for each step, checking
// that a user is still logged in.
//
// The lock prefers writers: a login waits for the calls under way, and
// calls that arrive meanwhile wait for the login. A thread never takes it
// twice.
#pragma once

#include <memory>

#include <boost/thread/shared_mutex.hpp>
#include <thrift/TProcessor.h>

class UserContext;

struct LoginSession {
  boost::shared_mutex lock;
  // The logged-in user's context, owned by UserContextMgr; null while nobody
  // is logged in. Read with `lock` held shared, written with it exclusive.
  UserContext* context = nullptr;
};

// The processor's event handler that holds the session's lock shared from
// the end of a call's read to the start of its reply, for every method but
// the four that log in and out (they lock exclusively themselves).
class SessionCallGuard : public apache::thrift::TProcessorEventHandler {
 public:
  explicit SessionCallGuard(std::shared_ptr<LoginSession> session);

  void* getContext(const char* fnName, void* serverContext) override;
  void freeContext(void* ctx, const char* fnName) override;
  void postRead(void* ctx, const char* fnName, uint32_t bytes) override;
  void preWrite(void* ctx, const char* fnName) override;
  void handlerError(void* ctx, const char* fnName) override;

  // True for the methods that take the lock themselves.
  static bool locksItself(const char* fnName);

 private:
  std::shared_ptr<LoginSession> session_;
};
