// The resumable state of single files between runs (tb_trans_data in
// "data_table.db"): the block plan, the modification time and fingerprint of
// the file the state belongs to, and a free text of the owning operation.
//
// A read or a write puts the state into a memory cache and writes through to
// the database at once; a flush writes every cached state again in one
// transaction and drops the states that nobody else holds. The cache hands
// out shared states: a transfer changes the cached object, then calls
// replaceNode.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "common/VDCommonExport.h"
#include "common/transfer/TransTaskRecords.h"

class UserContext;

class VDCOMMON_API TransDataTable {
 public:
  class Impl;

  // A handle without a table: every operation returns -9201.
  TransDataTable();
  // A table over the database file `path` (Windows form); `context` is kept.
  TransDataTable(UserContext* context, const std::wstring& path);
  ~TransDataTable();

  // Opens the database and creates the table when missing. -1000 for an
  // empty path, -9300 when the database fails; the mode is always 2 (cache of
  // the states in use).
  int create(int mode);

  // The state of one file: the cached one, else the stored one (also one
  // stored under the legacy key), else a new one with only group and source
  // set; cached and returned in `node`.
  int getNode(const std::wstring& groupId, const std::wstring& source, std::shared_ptr<st_AsyncTransDataNode>& node);

  // Caches the state (replacing an earlier entry) and writes it.
  int replaceNode(const std::shared_ptr<st_AsyncTransDataNode>& node);

  // Drops the state from the cache and the database; 0 also when it is absent.
  int deleteNode(const std::wstring& groupId, const std::wstring& source);

  // Drops every state of the group from the cache and the database (the
  // group was deleted); 0 also when it had none.
  int deleteGroup(const std::wstring& groupId);

  // Inserts the states in one transaction, without caching them. A state
  // whose key exists already rolls the whole list back (-9300).
  int addNodes(const std::list<std::shared_ptr<st_AsyncTransDataNode>>& nodes);

  // Writes every cached state in one transaction, then drops the states
  // that only the cache holds.
  int flushCache();

  // The key of a state: the lower-case hex MD5 of the UTF-8 bytes of the
  // group, a NUL byte and the source. The NUL, which neither a group id nor
  // a path holds, keeps two pairs from sharing a key.
  static std::string uniqueId(const std::wstring& groupId, const std::wstring& source);

  // The key that earlier builds wrote: the MD5 of the group followed
  // directly by the source, so that "g1" + "23" and "g12" + "3" shared one.
  // getNode still finds a state stored under it (when its row names the same
  // group and source) and moves it to the new key; deleteNode deletes it.
  static std::string legacyUniqueId(const std::wstring& groupId, const std::wstring& source);

 private:
  std::shared_ptr<Impl> impl_;
};
