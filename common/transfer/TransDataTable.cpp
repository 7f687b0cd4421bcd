/*
 * Stores how far each file's transfer has got, in a SQLite table behind a map of shared states.
 * The handle forwards to an Impl whose run() holds one mutex over both map and database. getNode
 * hands out the map's own object, the transfer alters it, and replaceNode or flushCache writes it
 * out. A state is keyed by an MD5 of group and source; a row under the older key is moved to the
 * new one when it is read. create() has to come first, and the destructor flushes before it
 * closes.
 */
#include "common/transfer/TransDataTable.h"

#include <functional>
#include <map>

#include "common/transfer/TransTableSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/Md5.h"
#include "foundation/PrintObj.h"
#include "foundation/SqlTransaction.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"

using transtables::SqlArgs;
using transtables::SqlRows;

namespace {

const char kLogCategory[] = "TransDataTable";
const char kScope[] = "TransDataTable::Impl";

const char kTableCount[] = "select count(*) from sqlite_master where type='table' and name='tb_trans_data'";
const char kCreateTable[] =
    "CREATE TABLE tb_trans_data (uniqueId TEXT PRIMARY KEY NOT NULL,groupId TEXT NOT NULL,source TEXT NOT "
    "NULL,blockNum INTEGER DEFAULT 0 NOT NULL,blocks BLOB NULL,mtime INTEGER NOT NULL,algorithm INTEGER NOT "
    "NULL,fingerprint TEXT,blockFingerprint TEXT,userDefine TEXT)";
// readState uses positions 2 to 8 of this list and leaves groupId, source and uniqueId alone. A
// column added in front would shift what it reads, here and in kSelectLegacyNode.
const char kSelectNode[] =
    "SELECT groupId,source,blockNum,blocks,mtime,algorithm,fingerprint,blockFingerprint,userDefine,uniqueId "
    "FROM tb_trans_data WHERE uniqueId=? LIMIT 0,1";
// Overwrites a row with the same uniqueId, whereas kInsertNode, with the same values, fails on it;
// addNodes relies on that to refuse a state stored already.
const char kReplaceNode[] =
    "REPLACE INTO "
    "tb_trans_data(uniqueId,groupId,source,blockNum,blocks,mtime,algorithm,fingerprint,blockFingerprint,"
    "userDefine) VALUES(?,?,?,?,?,?,?,?,?,?)";
const char kInsertNode[] =
    "INSERT INTO "
    "tb_trans_data(uniqueId,groupId,source,blockNum,blocks,mtime,algorithm,fingerprint,blockFingerprint,"
    "userDefine) VALUES(?,?,?,?,?,?,?,?,?,?)";
const char kDeleteNode[] = "DELETE FROM tb_trans_data WHERE uniqueId=?";
// A row under the old key (legacyUniqueId) is this file's only when it names
// the same group and source: the old key of another pair can be the same.
const char kSelectLegacyNode[] =
    "SELECT groupId,source,blockNum,blocks,mtime,algorithm,fingerprint,blockFingerprint,userDefine,uniqueId "
    "FROM tb_trans_data WHERE uniqueId=? AND groupId=? AND source=? LIMIT 0,1";
const char kDeleteLegacyNode[] = "DELETE FROM tb_trans_data WHERE uniqueId=? AND groupId=? AND source=?";
const char kDeleteGroup[] = "DELETE FROM tb_trans_data WHERE groupId=?";

// The column values of a state, in the order of the REPLACE and INSERT
// statements. The blocks are stored as the wrapper's text encoding of their
// 32-byte layout; a state without blocks stores NULL.
SqlArgs nodeValues(const std::string& uniqueId, const st_AsyncTransDataNode& node) {
  // A running transfer may change the cached node meanwhile.
  locking::MutexLock guard(node.mutex);
  SqlArgs args;
  args.emplace_back(uniqueId);
  args.emplace_back(node.groupId);
  args.emplace_back(node.source);
  args.emplace_back(node.blockNum);
  // A count without a block array is stored as it is, with NULL in the blocks column; readState
  // then allocates the blocks but decodes nothing into them.
  if (node.blockNum > 0 && node.blocks) {
    CppSQLite3Binary binary;
    // The buffer is sized by the stored layout, for example 3 blocks of 32 bytes give 96 bytes. It
    // has to be filled before the encoded text is asked for.
    const int bytes = node.blockNum * static_cast<int>(kTransBlockBytes);
    encodeTransBlocks(node.blocks.get(), node.blockNum, binary.allocBuffer(bytes));
    args.emplace_back(reinterpret_cast<const char*>(binary.getEncoded()));
  } else {
    // The empty value keeps the column's place in the list; leaving it out would shift mtime and
    // the values after it by one placeholder.
    args.emplace_back();
  }
  args.emplace_back(static_cast<long long>(node.mtime));
  args.emplace_back(node.fingerprint.algorithm);
  args.emplace_back(node.fingerprint.hash);
  args.emplace_back(node.fingerprint.blockMD5);
  args.emplace_back(node.userDefine);
  return args;
}

// Fills `state` from the current row of a SELECT of kSelectNode's columns.
void readState(SqlRows& rows, st_AsyncTransDataNode& state) {
  const int blockNum = rows.integer(2);
  if (blockNum > 0) {
    state.allocBlocks(blockNum);
    if (!rows.row().fieldIsNull(3)) {
      CppSQLite3Binary binary;
      binary.setEncoded(reinterpret_cast<const unsigned char*>(rows.row().getStringField(3, "")));
      const unsigned char* bytes = binary.getBinary();
      const int length = binary.getBinaryLength();
      // A length below zero is passed as 0 bytes, since the cast to size_t would turn it into a
      // huge size.
      decodeTransBlocks(bytes, length > 0 ? static_cast<size_t>(length) : 0, state.blocks.get(), blockNum);
    }
  }
  state.mtime = rows.integer64(4);
  state.fingerprint.algorithm = rows.integer(5);
  state.fingerprint.hash = rows.utf8(6);
  state.fingerprint.blockMD5 = rows.utf8(7);
  state.userDefine = rows.text(8);
}

std::string md5Hex(const std::string& bytes) {
  Md5 md5;
  md5.update(bytes.data(), bytes.size());
  return md5.hexDigest();
}

}  // namespace

// Any thread of the engine or of the RPC services reads and writes the table,
// one statement or transaction at a time under mutex_.
class TransDataTable::Impl {
 public:
  Impl(UserContext* context, const std::wstring& path);
  ~Impl();

  int create(int mode);
  int getNode(const std::wstring& groupId, const std::wstring& source, std::shared_ptr<st_AsyncTransDataNode>& node);
  int replaceNode(const std::shared_ptr<st_AsyncTransDataNode>& node);
  int deleteNode(const std::wstring& groupId, const std::wstring& source);
  int deleteGroup(const std::wstring& groupId);
  int addNodes(const std::list<std::shared_ptr<st_AsyncTransDataNode>>& nodes);
  int flushCache();

 private:
  // The boundary of every operation: takes mutex_, runs `body` and returns
  // what it returns; an exception becomes the result that
  // transtables::runOperation gives, logged under the calling operation's
  // name and line. Every operation here reads or changes the cache too, so
  // each is a body of its own.
  int run(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE())
      EXCLUDES(mutex_);

  UserContext* owner_;
  std::wstring path_;
  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
  // 0 until the body of create() has run, then 2. flushCache() writes nothing while it is 0.
  int mode_ GUARDED_BY(mutex_);
  // Keyed by uniqueId. The objects are shared with callers, so mutex_ guards the map but not the
  // fields of a state; those have the node's own mutex.
  std::map<std::string, std::shared_ptr<st_AsyncTransDataNode>> cache_ GUARDED_BY(mutex_);
};

TransDataTable::Impl::Impl(UserContext* context, const std::wstring& path) : owner_(context), path_(path), mode_(0) {
  (void)owner_;
  db_.setBusyTimeout(60000);
}

TransDataTable::Impl::~Impl() {
  // Flushing needs the open database, so it comes before the close. The clear() then lets go of
  // the states that others still hold, which flushCache() leaves in the map.
  flushCache();
  cache_.clear();
  transtables::closeQuietly({kLogCategory, kScope, "~Impl", __LINE__}, db_);
}

int TransDataTable::Impl::run(const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock lock(mutex_);
  return transtables::runOperation({kLogCategory, kScope, operation, line}, body);
}

int TransDataTable::Impl::create(int /*mode*/) {
  if (path_.empty()) {
    return RC_INVALID_PARAM;
  }
  return run([&]() REQUIRES(mutex_) {
    // The argument is ignored and the mode fixed. It is set before the database is opened, so it
    // stays 2 when opening fails.
    mode_ = 2;
    transtables::openTaskDatabase(db_, path_, "tb_trans_data");
    if (db_.execScalar(kTableCount) < 1) {
      db_.execDML(kCreateTable);
    }
    return RC_OK;
  });
}

int TransDataTable::Impl::getNode(const std::wstring& groupId, const std::wstring& source,
                                  std::shared_ptr<st_AsyncTransDataNode>& node) {
  return run([&]() REQUIRES(mutex_) {
    const std::string key = TransDataTable::uniqueId(groupId, source);
    auto cached = cache_.find(key);
    if (cached != cache_.end()) {
      node = cached->second;
      return RC_OK;
    }
    // Group and source are set here because readState does not fill them. If no row is found, this
    // blank state is the answer, and the result is still RC_OK.
    auto state = std::make_shared<st_AsyncTransDataNode>();
    state->groupId = groupId;
    state->source = source;
    bool found = false;
    {
      // The braces end each query before the next step, so no read is open when the rows are
      // written below.
      SqlRows rows(db_, kSelectNode, {key});
      if (!rows.eof()) {
        readState(rows, *state);
        found = true;
      }
    }
    if (!found) {
      // A transfer that an earlier build interrupted stored its state under
      // the old key: it resumes from there, and the row moves to the new key.
      const SqlArgs legacy = {TransDataTable::legacyUniqueId(groupId, source), groupId, source};
      {
        SqlRows rows(db_, kSelectLegacyNode, legacy);
        if (!rows.eof()) {
          readState(rows, *state);
          found = true;
        }
      }
      if (found) {
        // Writing the new key and deleting the old one succeed or fail together: after an
        // exception the old row is still there, and the next read finds it again.
        SqlTransaction transaction(db_);
        const SqlArgs args = nodeValues(key, *state);
        int changed = transtables::execute(db_, kReplaceNode, args);
        TT_LOG_MODIFY(changed, kReplaceNode, args);
        changed = transtables::execute(db_, kDeleteLegacyNode, legacy);
        TT_LOG_MODIFY(changed, kDeleteLegacyNode, legacy);
        transaction.commit();
      }
    }
    // Cached also when nothing was stored, so that two callers asking for the same file share one
    // state. Such a blank state reaches the database with the next replaceNode or flush.
    cache_[key] = state;
    node = state;
    return RC_OK;
  });
}

int TransDataTable::Impl::replaceNode(const std::shared_ptr<st_AsyncTransDataNode>& node) {
  if (!node) {
    return RC_INVALID_PARAM;
  }
  return run([&]() REQUIRES(mutex_) {
    const std::string key = TransDataTable::uniqueId(node->groupId, node->source);
    // The map is changed before the write: if the write throws, the new state is still cached and
    // a later flush tries again.
    cache_[key] = node;
    const SqlArgs args = nodeValues(key, *node);
    const int changed = transtables::execute(db_, kReplaceNode, args);
    TT_LOG_MODIFY(changed, kReplaceNode, args);
    return RC_OK;
  });
}

int TransDataTable::Impl::deleteNode(const std::wstring& groupId, const std::wstring& source) {
  return run([&]() REQUIRES(mutex_) {
    const std::string key = TransDataTable::uniqueId(groupId, source);
    // A transfer that still holds the state keeps its object, but a flush no longer sees it and
    // cannot bring the row back.
    cache_.erase(key);
    const SqlArgs args = {key};
    int changed = transtables::execute(db_, kDeleteNode, args);
    TT_LOG_MODIFY(changed, kDeleteNode, args);
    // A state an earlier build stored, and nobody read since.
    const SqlArgs legacy = {TransDataTable::legacyUniqueId(groupId, source), groupId, source};
    changed = transtables::execute(db_, kDeleteLegacyNode, legacy);
    if (changed > 0) TT_LOG_MODIFY(changed, kDeleteLegacyNode, legacy);
    return RC_OK;
  });
}

int TransDataTable::Impl::deleteGroup(const std::wstring& groupId) {
  return run([&]() REQUIRES(mutex_) {
    // Out of the cache first, whoever holds them: a later flush must not
    // write them back.
    for (auto it = cache_.begin(); it != cache_.end();) {
      // Compared by the state's own group, because the map's key is a hash and cannot be searched
      // by group.
      if (it->second->groupId == groupId) {
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
    // Matches the groupId column, so rows under either form of the key go.
    const SqlArgs args = {groupId};
    const int changed = transtables::execute(db_, kDeleteGroup, args);
    TT_LOG_MODIFY(changed, kDeleteGroup, args);
    return RC_OK;
  });
}

int TransDataTable::Impl::addNodes(const std::list<std::shared_ptr<st_AsyncTransDataNode>>& nodes) {
  if (nodes.empty()) {
    return RC_OK;
  }
  return run([&]() REQUIRES(mutex_) {
    SqlTransaction transaction(db_);
    for (const auto& node : nodes) {
      if (!node) {
        // A null entry is skipped but still counted in the total logged below.
        continue;
      }
      const SqlArgs args = nodeValues(TransDataTable::uniqueId(node->groupId, node->source), *node);
      const int changed = transtables::execute(db_, kInsertNode, args);
      TT_LOG_MODIFY(changed, kInsertNode, args);
    }
    transaction.commit();
    const std::shared_ptr<st_AsyncTransDataNode>& last = nodes.back();
    VD_LOG(LEVEL_TRACE, RC_OK, "Batch add data nodes. Group: %s, total: %d",
           last ? Utility::wideToUtf8(last->groupId).c_str() : "", static_cast<int>(nodes.size()));
    return RC_OK;
  });
}

int TransDataTable::Impl::flushCache() {
  return run([&]() REQUIRES(mutex_) {
    // The destructor calls this in any case, so the mode test covers a table whose create() never
    // ran and that has no open database.
    if (mode_ == 0 || cache_.empty()) {
      return RC_OK;
    }
    PrintObj items;
    SqlTransaction transaction(db_);
    for (const auto& entry : cache_) {
      const SqlArgs args = nodeValues(entry.first, *entry.second);
      transtables::execute(db_, kReplaceNode, args);
      items.addKey(Utility::wideToAnsi(entry.second->groupId));
      items.addValue(Utility::wideToAnsi(entry.second->source));
    }
    // Dropping starts only after the commit: when a statement throws, the loop below is not
    // reached and the states are still cached for the next flush.
    transaction.commit();
    VD_LOG(LEVEL_TRACE, RC_OK, "flush data nodes. size:%d, [%s]", static_cast<int>(cache_.size()), items.str().c_str());
    for (auto it = cache_.begin(); it != cache_.end();) {
      // A count of 1 means that the map holds the only reference. Callers get theirs through
      // getNode, which needs mutex_, so the count cannot rise between the test and the erase.
      // While a transfer holds the state the count is at least 2 and the entry stays, so that
      // getNode keeps handing out the same object.
      if (it->second.use_count() == 1) {
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
    return RC_OK;
  });
}

// ---------------------------------------------------------------------------
// The handle.

TransDataTable::TransDataTable() = default;

TransDataTable::TransDataTable(UserContext* context, const std::wstring& path)
    : impl_(std::make_shared<Impl>(context, path)) {}

TransDataTable::~TransDataTable() = default;

std::string TransDataTable::uniqueId(const std::wstring& groupId, const std::wstring& source) {
  // The NUL is built with a length, because a literal holding only a NUL would be read as an empty
  // C string and add nothing. Group "g1" with source "23" hashes g1, NUL, 23, while "g12" with "3"
  // hashes g12, NUL, 3.
  return md5Hex(Utility::wideToUtf8(groupId) + std::string(1, '\0') + Utility::wideToUtf8(source));
}

std::string TransDataTable::legacyUniqueId(const std::wstring& groupId, const std::wstring& source) {
  // Has to keep this exact form, because rows stored under it are found by computing it anew.
  return md5Hex(Utility::wideToUtf8(groupId) + Utility::wideToUtf8(source));
}

int TransDataTable::create(int mode) { return impl_ ? impl_->create(mode) : RC_NO_MEMORY; }

int TransDataTable::getNode(const std::wstring& groupId, const std::wstring& source,
                            std::shared_ptr<st_AsyncTransDataNode>& node) {
  return impl_ ? impl_->getNode(groupId, source, node) : RC_NO_MEMORY;
}

int TransDataTable::replaceNode(const std::shared_ptr<st_AsyncTransDataNode>& node) {
  return impl_ ? impl_->replaceNode(node) : RC_NO_MEMORY;
}

int TransDataTable::deleteNode(const std::wstring& groupId, const std::wstring& source) {
  return impl_ ? impl_->deleteNode(groupId, source) : RC_NO_MEMORY;
}

int TransDataTable::deleteGroup(const std::wstring& groupId) {
  return impl_ ? impl_->deleteGroup(groupId) : RC_NO_MEMORY;
}

int TransDataTable::addNodes(const std::list<std::shared_ptr<st_AsyncTransDataNode>>& nodes) {
  return impl_ ? impl_->addNodes(nodes) : RC_NO_MEMORY;
}

int TransDataTable::flushCache() { return impl_ ? impl_->flushCache() : RC_NO_MEMORY; }
