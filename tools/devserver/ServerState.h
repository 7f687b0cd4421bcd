// The fake cloud server's state: everything the server keeps between
// requests (users, tokens, nodes, ... as route areas add them).
//
// One object per server, guarded by its one mutex: route handlers run with
// it held and release it (StateUnlock) around long file work; request and
// reply bodies travel outside it. The handlers reach the state through the
// router's std::function, which the lock analysis cannot follow, so the
// members below name their lock in this comment rather than by GUARDED_BY:
// the transport's dispatch, Seeding and DevServer::withState take it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/ThreadAnnotations.h"

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Messages.h"
#include "tools/devserver/MiscState.h"
#include "tools/devserver/Settings.h"
#include "tools/devserver/Sharing.h"
#include "tools/devserver/Trash.h"

namespace devserver {

class ServerState {
 public:
  // Guards every member below. Held while a handler runs.
  locking::Mutex mutex;

  // Folder for file contents kept on disk (empty: none configured).
  std::string dataDir;

  // Next id handed out by nextId(); ids are unique per server.
  int64_t lastId = 0;

  // Returns a new id, unique for this server. Call with the mutex held.
  int64_t nextId() { return ++lastId; }

  // Route areas add their members below (keep std types only).

  // Accounts and tokens (Accounts.h, routes_accounts.cpp).
  AccountsState accounts;
  // Server settings and client downloads (Settings.h, routes_settings.cpp).
  SettingsState settings;
  // File store: folders, files, uploads, downloads, locks (FileStore.h,
  // routes_uploads.cpp, routes_files.cpp, routes_locks.cpp).
  FilesState files;
  // Trash and favourites (Trash.h, routes_trash.cpp, routes_trash_tasks.cpp).
  TrashState trash;
  // Messages, announcements and the websocket channel's address
  // (Messages.h, routes_messages.cpp).
  MessagesState messaging;
  // Regions, online edit, access control, group member roles, login
  // status, device calls and fault reports (MiscState.h, routes_misc.cpp,
  // routes_group_members.cpp).
  MiscState misc;
  // Shares, links, mail templates, groups, server tasks, roles, teamspaces
  // and the member directory (Sharing.h, routes_shares.cpp,
  // routes_tasks.cpp, routes_teamspaces.cpp).
  SharingState sharing;
};

// Releases the state's mutex for the life of the object, around a handler's
// long file work, and takes it again at the end. Other requests may change
// the state meanwhile: the handler looks its records up again afterwards.
// Not analysed: the handler holds the mutex through the router's dispatch,
// which the analysis does not see.
class StateUnlock {
 public:
  explicit StateUnlock(ServerState& state) NO_THREAD_SAFETY_ANALYSIS : mutex_(state.mutex) { mutex_.unlock(); }
  ~StateUnlock() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  StateUnlock(const StateUnlock&) = delete;
  StateUnlock& operator=(const StateUnlock&) = delete;

 private:
  locking::Mutex& mutex_;
};

}  // namespace devserver
