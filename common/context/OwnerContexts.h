#pragma once
// The contexts of the owners that a part of one context also works for: the
// transfer engine queues and runs tasks of other spaces (a teamspace, a
// space shared with the user), each in the context of its owner. The hub
// that made the context answers; the assembly hands this to such a part
// when it builds it, so the part sees these two questions and nothing else
// of the hub.
#include <cstdint>

class UserContext;
struct UserContextId;

class OwnerContexts {
 public:
  virtual ~OwnerContexts() = default;

  // The listed context whose context id is `contextId`; null when none.
  virtual UserContext* listed(int64_t contextId) = 0;
  // The context of the key: a listed one, else the child context the hub
  // makes for it (a teamspace of the user, spaces 4 and 16); null when
  // there is none and none is made.
  virtual UserContext* obtain(const UserContextId& key) = 0;
};
