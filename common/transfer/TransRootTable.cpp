#include "common/transfer/TransRootTable.h"

#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/transfer/TransTableSql.h"
#include "foundation/CppSQLite3.h"
#include "foundation/PrintObj.h"
#include "foundation/SqlTransaction.h"
#include "foundation/ThreadAnnotations.h"
#include "foundation/Utility.h"

using transtables::SqlArgs;
using transtables::SqlRows;

namespace {

const char kLogCategory[] = "TransRootTable";
const char kScope[] = "TransRootTable::Impl";

const char kTableCount[] = "select count(*) from sqlite_master where type='table' and name='tb_trans_root'";
const char kCreateTable[] =
    "CREATE TABLE tb_trans_root (id INTEGER PRIMARY KEY AUTOINCREMENT,groupId TEXT UNIQUE NOT NULL,source TEXT "
    "NOT NULL,parent TEXT NOT NULL,name TEXT NOT NULL,type INTEGER NOT NULL,fileType INTEGER NOT NULL,status "
    "INTEGER NOT NULL,statusEx INTEGER NOT NULL,userId INTEGER NOT NULL,userType INTEGER NOT NULL,userName "
    "TEXT,priority INTEGER NOT NULL,size INTEGER DEFAULT 0 NOT NULL,transedSize INTEGER DEFAULT 0 NOT "
    "NULL,errorCode INTEGER)";
const char kCreateIndex[] = "CREATE INDEX idx_group_status_type ON tb_trans_root(groupId,status,type)";

#define ROOT_SELECT                                                                                         \
  "SELECT groupId,source,parent,name,type,fileType,status,statusEx,userId,userType,userName,priority,size," \
  "transedSize,errorCode FROM tb_trans_root"

const char kSelectAll[] = ROOT_SELECT;
const char kSelectNode[] = ROOT_SELECT " WHERE groupId=? LIMIT 0,1";
const char kSelectByType[] = ROOT_SELECT " WHERE (type&?)<>0 ORDER BY id ";
const char kSelectRunning[] = ROOT_SELECT " WHERE (status&2)<>0";
const char kSelectTop[] = ROOT_SELECT " WHERE status IN (1,2) ORDER BY status DESC,id LIMIT 0,100";
const char kSelectTopScan[] = ROOT_SELECT " WHERE (statusEx&2)<>0 AND status IN (1,2) ORDER BY id LIMIT 0,1";
const char kSelectOrdered[] = ROOT_SELECT " ORDER BY id";

#undef ROOT_SELECT

const char kInsertNode[] =
    "INSERT INTO "
    "tb_trans_root(groupId,source,parent,name,type,fileType,status,statusEx,userId,userType,userName,priority,"
    "size,transedSize,errorCode) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
const char kDeleteNode[] = "DELETE FROM tb_trans_root WHERE groupId=?";
const char kDeleteAll[] = "DELETE FROM tb_trans_root";
const char kDeleteByType[] = "DELETE FROM tb_trans_root WHERE (type&?)<>0";
const char kUpdateStatus[] = "UPDATE tb_trans_root SET status=? WHERE groupId=?";
const char kUpdateStatusByType[] = "UPDATE tb_trans_root SET status=? WHERE (type&?)<>0";
const char kRestoreRunning[] = "UPDATE tb_trans_root SET status=1 WHERE (status&2)<>0";
const char kAddStatusEx[] = "UPDATE tb_trans_root SET statusEx=(statusEx|4) WHERE groupId=?";
const char kRemoveStatusEx[] = "UPDATE tb_trans_root SET statusEx=(statusEx&(~?)) WHERE groupId=?";
const char kUpdateSize[] = "UPDATE tb_trans_root SET size=? WHERE groupId=?";
const char kAddSize[] = "UPDATE tb_trans_root SET size=size+? WHERE groupId=?";
const char kUpdateStatusAndError[] = "UPDATE tb_trans_root SET status=?, errorCode=? WHERE groupId=?";
const char kUpdateProgress[] =
    "UPDATE tb_trans_root SET transedSize=transedSize+?, size=size+? WHERE groupId=? AND "
    "(transedSize+?)<(size+?)";
const char kCountByType[] = "SELECT COUNT(0) FROM tb_trans_root WHERE (type&?)<>0";
const char kStatusByType[] = "SELECT DISTINCT status FROM tb_trans_root WHERE (type&?)<>0";
const char kRestoreGroup[] = "UPDATE tb_trans_root SET status=1 WHERE groupId=?";
const char kWriteBack[] =
    "UPDATE tb_trans_root SET "
    "source=?,parent=?,name=?,type=?,fileType=?,status=?,statusEx=?,userId=?,userType=?,userName=?,priority=?,"
    "size=?,transedSize=?,errorCode=? WHERE groupId=?";

// cacheState values.
const int kCacheDirty = 0;
const int kCacheProgress = 1;
const int kCacheClean = 2;

using RootPtr = std::shared_ptr<st_AsyncTransRootNode>;
using RootList = std::list<RootPtr>;

// A new record from the current row of a query of the root columns.
RootPtr readNode(SqlRows& rows) {
  auto node = std::make_shared<st_AsyncTransRootNode>();
  node->groupId = rows.text(0);
  node->source = rows.text(1);
  node->parent = rows.text(2);
  node->name = rows.text(3);
  node->type = rows.integer(4);
  node->fileType = rows.integer(5);
  node->status = rows.integer(6);
  node->statusEx = rows.integer(7);
  node->userId = rows.integer64(8);
  node->userType = rows.integer(9);
  node->userName = rows.text(10);
  node->priority = rows.integer(11);
  node->size = rows.integer64(12);
  node->transedSize = rows.integer64(13);
  node->errorCode = rows.integer(14);
  return node;
}

// The values of the INSERT statement.
SqlArgs insertValues(const st_AsyncTransRootNode& n) {
  return {n.groupId, n.source,   n.parent,   n.name,     n.type, n.fileType,    n.status,   n.statusEx,
          n.userId,  n.userType, n.userName, n.priority, n.size, n.transedSize, n.errorCode};
}

std::string narrow(const std::wstring& text) { return Utility::wideToAnsi(text); }

// A copy of a record, taken under the table's lock: the cached record's
// status, sizes and error change under that lock while transfer, scan and
// request threads report, so readers get a snapshot instead of the record.
RootPtr copyOf(const RootPtr& node) { return std::make_shared<st_AsyncTransRootNode>(*node); }

// The groups of a partial-cache table as getNodes reads them (the cached
// record where there is one, else the row), in the order of their ids, with
// the reader's fixed text of each. Every entry is one list node that never
// moves; its text starts with the group id in UTF-8 (the form the database
// compares), which the index uses as its key. The text never changes once
// made and is shared with the readers' snapshots, so a reader writes its
// reply from the texts without holding the listing's lock.
class RootListing {
 public:
  using Writer = TransRootTable::ListHeadWriter;

  struct Entry {
    std::shared_ptr<const std::string> text;  // group id, then the head
    size_t keySize = 0;
    int type = 0;
    int status = 0;
    int statusEx = 0;
    int64_t userId = 0;
    int userType = 0;
    int64_t size = 0;
    int64_t transedSize = 0;
    int errorCode = 0;

    std::string_view key() const { return std::string_view(text->data(), keySize); }
    // Takes the values that change from a record of the group.
    void take(const st_AsyncTransRootNode& node) {
      status = node.status;
      statusEx = node.statusEx;
      size = node.size;
      transedSize = node.transedSize;
      errorCode = node.errorCode;
    }
  };

  explicit RootListing(Writer writer) : writer_(writer) {}

  Writer writer() const { return writer_; }

  // Appends a new group (a new row has the highest id so far).
  void add(const st_AsyncTransRootNode& node) {
    entries_.emplace_back();
    auto it = std::prev(entries_.end());
    Entry& entry = *it;
    // An entry whose text cannot be made goes again, whatever the failure.
    struct Undo {
      std::list<Entry>& entries;
      bool done = false;
      ~Undo() {
        if (!done) entries.pop_back();
      }
    } undo{entries_};
    std::string text = Utility::wideToUtf8(node.groupId);
    entry.keySize = text.size();
    writer_(node, text);
    text.shrink_to_fit();
    entry.text = std::make_shared<const std::string>(std::move(text));
    undo.done = true;
    entry.type = node.type;
    entry.userId = node.userId;
    entry.userType = node.userType;
    entry.take(node);
    auto placed = index_.emplace(entry.key(), it);
    if (!placed.second) {
      // The database keeps group ids unique; a second entry of one id would
      // only come from a fault, and the newer row wins.
      erase(placed.first->second);
      index_.emplace(entry.key(), it);
    }
  }

  Entry* find(const std::wstring& groupId) {
    const std::string key = Utility::wideToUtf8(groupId);
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &*found->second;
  }

  void remove(const std::wstring& groupId) {
    const std::string key = Utility::wideToUtf8(groupId);
    auto found = index_.find(key);
    if (found != index_.end()) {
      erase(found->second);
    }
  }

  void removeTypes(int typeMask) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if ((it->type & typeMask) != 0) {
        erase(it);
      }
      it = next;
    }
  }

  template <class F>
  void forEach(F change) {
    for (Entry& entry : entries_) {
      change(entry);
    }
  }

  // What one read hands out, taken under the reader's lock and used after
  // it: the listed values of each group with a hold on its text.
  struct Snapshot {
    struct Item {
      std::shared_ptr<const std::string> text;
      TransRootTable::ListedTask task;
    };
    std::vector<Item> items;
    size_t headBytes = 0;
  };

  void snapshot(const std::vector<int>& typeMasks, Snapshot& out) const {
    // Masks usually part the types: each group is listed once.
    out.items.reserve(entries_.size());
    for (int mask : typeMasks) {
      for (const Entry& entry : entries_) {
        if ((entry.type & mask) == 0) {
          continue;
        }
        out.items.push_back({entry.text, {}});
        TransRootTable::ListedTask& task = out.items.back().task;
        task.head = entry.text->data() + entry.keySize;
        task.headSize = entry.text->size() - entry.keySize;
        out.headBytes += task.headSize;
        task.type = entry.type;
        task.status = entry.status;
        task.statusEx = entry.statusEx;
        task.userId = entry.userId;
        task.userType = entry.userType;
        task.size = entry.size;
        task.transedSize = entry.transedSize;
        task.errorCode = entry.errorCode;
      }
    }
  }

 private:
  void erase(std::list<Entry>::iterator it) {
    auto indexed = index_.find(it->key());
    if (indexed != index_.end() && indexed->second == it) {
      index_.erase(indexed);
    }
    entries_.erase(it);
  }

  Writer writer_;
  std::list<Entry> entries_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace

// Any thread of the engine or of the RPC services reads and writes the table,
// one statement or transaction at a time under mutex_.
class TransRootTable::Impl {
 public:
  Impl(UserContext* context, const std::wstring& path);
  ~Impl();

  int create(int cacheMode);
  int getTopNodes(RootList& out, unsigned count);
  int getTopScanNode(RootPtr& out);
  int getNode(const std::wstring& groupId, RootPtr& out, bool addToCache);
  int getNodes(int typeMask, RootList& out, TaskPage* page);
  int getNodes(RootList& out, TaskPage* page);
  int addNode(const RootPtr& node);
  int addNodes(const RootList& nodes);
  int deleteNode(const std::wstring& groupId);
  int deleteNodes(int typeMask);
  int updateStatus(const std::wstring& groupId, int status);
  int updateStatus(int typeMask, int status);
  int updateStatus();
  int addStatusEx(const std::wstring& groupId);
  int removeStatusEx(const std::wstring& groupId, int bits);
  int updateSize(const std::wstring& groupId, int64_t size);
  int addSize(const std::wstring& groupId, int64_t delta, int64_t* total);
  int updateTransedSizeAndSize(const std::wstring& groupId, int64_t transedDelta, int64_t sizeDelta);
  int updateStatusAndErrorCode(const std::wstring& groupId, int status, int errorCode);
  int getNodesCount(int typeMask);
  int getStatus(int typeMask, int* statusBits);
  bool restoreRunningTask(const std::wstring& groupId);
  int flushCache();
  int readListing(ListHeadWriter writer, const std::vector<int>& typeMasks,
                  const std::function<void(size_t, size_t)>& begin,
                  const std::function<void(const ListedTask&)>& visit);

 private:
  int flushCacheNoLock() REQUIRES(mutex_);

  // Builds the listing from every row; the caller holds the mutex.
  std::unique_ptr<RootListing> loadListing(ListHeadWriter writer) REQUIRES(mutex_);

  // Changes the listing, when there is one, under its own lock; the caller
  // holds the mutex.
  template <class F>
  void changeListing(F change) REQUIRES(mutex_) {
    if (listing_) {
      locking::WriterLock lock(listingLock_);
      change(*listing_);
    }
  }

  // The listing's entry of a group after a change of one group: the cached
  // record's values when the group is cached (what getNodes reads), else
  // `uncached` applied to the entry (the row's change).
  template <class F>
  void changeListed(const std::wstring& groupId, RootList::iterator cached, F uncached) REQUIRES(mutex_) {
    const bool isCached = cached != cache_.end();
    changeListing([&](RootListing& listing) {
      if (RootListing::Entry* entry = listing.find(groupId)) {
        if (isCached) {
          entry->take(**cached);
        } else {
          uncached(*entry);
        }
      }
    });
  }

  // Drops the listing when a statement of the operation fails: declared in
  // the operation's try block, it is destroyed by the exception on its way
  // to the handler. Until then the listing may already hold a change that
  // the database refused, or lack one that the cache took.
  class ListingGuard {
   public:
    explicit ListingGuard(Impl& impl) : impl_(impl), exceptions_(std::uncaught_exceptions()) {}
    ~ListingGuard() {
      if (std::uncaught_exceptions() > exceptions_ && impl_.listing_) {
        locking::WriterLock lock(impl_.listingLock_);
        impl_.listing_.reset();
      }
    }
    ListingGuard(const ListingGuard&) = delete;
    ListingGuard& operator=(const ListingGuard&) = delete;

   private:
    Impl& impl_;
    int exceptions_;
  };

  // The cached record of a group (ordinal compare), or the end.
  RootList::iterator findCached(const std::wstring& groupId) REQUIRES(mutex_);

  // Drops the records that only the cache holds.
  void pruneCache() REQUIRES(mutex_);

  // The boundary of every operation: takes mutex_, runs `body` and returns
  // what it returns; an exception becomes the result that
  // transtables::runOperation gives, logged under the calling operation's
  // name and line. runInsert gives -9302 for a duplicate key; check catches
  // only the wrapper's exception and gives `fallback`; guarded is the
  // boundary of a part that runs with the mutex held.
  int run(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE())
      EXCLUDES(mutex_);
  int runInsert(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(),
                int line = __builtin_LINE()) EXCLUDES(mutex_);
  int check(int fallback, const std::function<int()>& body, const char* operation = __builtin_FUNCTION(),
            int line = __builtin_LINE()) EXCLUDES(mutex_);
  int guarded(const std::function<int()>& body, const char* operation = __builtin_FUNCTION(),
              int line = __builtin_LINE()) REQUIRES(mutex_);

  // Runs one changing statement of an operation's body and logs it under
  // the operation's name; returns the rows changed.
  int change(const char* prettyFunction, int line, const std::string& sql, const SqlArgs& args) REQUIRES(mutex_);

  // The write of one group's change of the values that the cache and the
  // listing hold: the cached record takes `apply` at once; unless the
  // whole table lives in the cache, the row takes `sql` and the listing's
  // entry follows (`apply` takes the record or the entry, whose fields are
  // named alike). Logged under the calling operation's name.
  template <class F>
  int changeGroup(const std::wstring& groupId, const std::string& sql, const SqlArgs& args, F apply,
                  const char* operation = __builtin_FUNCTION(), int line = __builtin_LINE()) EXCLUDES(mutex_) {
    return run(
        [&]() REQUIRES(mutex_) {
          auto cached = findCached(groupId);
          if (cached != cache_.end()) {
            apply(**cached);
            cacheState_ = kCacheDirty;
          }
          if (fullCache()) {
            return RC_OK;
          }
          ListingGuard guard(*this);
          const int changed = transtables::execute(db_, sql, args);
          transtables::logModify({kLogCategory, kScope, operation, line}, changed, sql, args);
          changeListed(groupId, cached, apply);
          return RC_OK;
        },
        operation, line);
  }

  bool fullCache() const REQUIRES(mutex_) { return cacheMode_ == ROOT_CACHE_FULL; }

  UserContext* context_;
  std::wstring path_;
  locking::Mutex mutex_;
  CppSQLite3DB db_ GUARDED_BY(mutex_);
  int cacheMode_ GUARDED_BY(mutex_);
  int cacheState_ GUARDED_BY(mutex_);
  RootList cache_ GUARDED_BY(mutex_);
  // Written under the mutex and listingLock_; read under either (a rule the
  // analysis cannot state, so the pointer carries no attribute).
  std::unique_ptr<RootListing> listing_;
  // The memory of the last snapshot's items, kept for the next read: a
  // queue of 100,000 groups takes 8 MB of them, and a block that large is a
  // fresh mapping of the allocator's (the program maps every block of 1 MiB
  // or more), every page of it faulted in again on each read.
  locking::Mutex spareLock_;
  std::vector<RootListing::Snapshot::Item> spareItems_ GUARDED_BY(spareLock_);
  // Held by readers only while they take a snapshot of the listing.
  locking::SharedMutex listingLock_;
};

// The calling operation's change of one statement, logged under its name.
#define ROOT_WRITE(sql, ...) change(__PRETTY_FUNCTION__, __LINE__, (sql), __VA_ARGS__)

TransRootTable::Impl::Impl(UserContext* context, const std::wstring& path)
    : context_(context), path_(path), cacheMode_(ROOT_CACHE_PARTIAL), cacheState_(kCacheClean) {
  (void)context_;
  db_.setBusyTimeout(60000);
}

TransRootTable::Impl::~Impl() {
  flushCache();
  transtables::closeQuietly({kLogCategory, kScope, "~Impl", __LINE__}, db_);
}

int TransRootTable::Impl::run(const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock lock(mutex_);
  return transtables::runOperation({kLogCategory, kScope, operation, line}, body);
}

int TransRootTable::Impl::runInsert(const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock lock(mutex_);
  return transtables::runOperation({kLogCategory, kScope, operation, line}, body,
                                   transtables::OnSqliteError::kExistsOnConstraint);
}

int TransRootTable::Impl::check(int fallback, const std::function<int()>& body, const char* operation, int line) {
  locking::MutexLock lock(mutex_);
  return transtables::runCheck({kLogCategory, kScope, operation, line}, fallback, body);
}

int TransRootTable::Impl::guarded(const std::function<int()>& body, const char* operation, int line) {
  return transtables::runOperation({kLogCategory, kScope, operation, line}, body);
}

RootList::iterator TransRootTable::Impl::findCached(const std::wstring& groupId) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if ((*it)->groupId == groupId) {
      return it;
    }
  }
  return cache_.end();
}

void TransRootTable::Impl::pruneCache() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->use_count() == 1) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

int TransRootTable::Impl::change(const char* prettyFunction, int line, const std::string& sql, const SqlArgs& args) {
  const int changed = transtables::execute(db_, sql, args);
  transtables::logModify(prettyFunction, line, kLogCategory, changed, sql, args);
  return changed;
}

int TransRootTable::Impl::create(int cacheMode) {
  if (path_.empty()) {
    return RC_INVALID_PARAM;
  }
  return run([&]() REQUIRES(mutex_) {
    cacheMode_ = cacheMode;
    transtables::openTaskDatabase(db_, path_, "tb_trans_root");
    if (db_.execScalar(kTableCount) < 1) {
      db_.execDML(kCreateTable);
      db_.execDML(kCreateIndex);
      return RC_OK;
    }
    if (fullCache()) {
      for (SqlRows rows(db_, kSelectAll); !rows.eof(); rows.next()) {
        cache_.push_back(readNode(rows));
      }
    }
    return RC_OK;
  });
}

int TransRootTable::Impl::getTopNodes(RootList& out, unsigned count) {
  return run([&]() REQUIRES(mutex_) {
    // Each running single-file group occupies one thread; it is counted once,
    // and the count stops at zero.
    std::set<std::wstring> countedFiles;
    auto occupy = [&](const st_AsyncTransRootNode& node) {
      if (countedFiles.insert(node.groupId).second && count > 0) {
        --count;
      }
    };
    // The groups handed out from the cache: the flush below may drop their
    // records (the copies handed out do not hold them), and the refill query
    // must not hand them out a second time.
    std::set<std::wstring> handedOut;
    auto handOut = [&](const RootPtr& node) {
      out.push_back(copyOf(node));
      handedOut.insert(node->groupId);
    };

    for (const RootPtr& node : cache_) {
      if (node->status != ATS_Running) {
        continue;
      }
      if (node->fileType == FILE_TYPE_FILE) {
        occupy(*node);
      } else {
        handOut(node);
      }
      if (out.size() >= count) {
        return RC_OK;
      }
    }
    for (const RootPtr& node : cache_) {
      if (out.size() >= count) {
        return RC_OK;
      }
      if (node->status == ATS_Waiting) {
        handOut(node);
        if (out.size() >= count) {
          return RC_OK;
        }
      }
    }
    if (fullCache()) {
      return out.empty() ? RC_TASK_NOT_FOUND : RC_OK;
    }
    if (cacheState_ == kCacheDirty) {
      const int rc = flushCacheNoLock();
      if (rc != RC_OK) {
        return rc;
      }
      pruneCache();
    }
    SqlRows rows(db_, kSelectTop);
    if (rows.eof()) {
      return out.empty() ? RC_TASK_NOT_FOUND : RC_OK;
    }
    for (; !rows.eof(); rows.next()) {
      RootPtr node = readNode(rows);
      const bool runningFile = node->fileType == FILE_TYPE_FILE && node->status == ATS_Running;
      if (runningFile) {
        occupy(*node);
      }
      if (findCached(node->groupId) != cache_.end()) {
        continue;
      }
      cache_.push_back(node);
      // A running single file occupies its thread; it is not handed out.
      if (!runningFile && out.size() < count && handedOut.count(node->groupId) == 0) {
        out.push_back(copyOf(node));
      }
    }
    return RC_OK;
  });
}

int TransRootTable::Impl::getTopScanNode(RootPtr& out) {
  return run([&]() REQUIRES(mutex_) {
    for (const RootPtr& node : cache_) {
      if ((node->statusEx & ROOT_STATUSEX_SCAN) != 0 && (node->status == ATS_Waiting || node->status == ATS_Running)) {
        out = node;
        return RC_OK;
      }
    }
    if (fullCache()) {
      return RC_TASK_NOT_FOUND;
    }
    SqlRows rows(db_, kSelectTopScan);
    if (rows.eof()) {
      return RC_TASK_NOT_FOUND;
    }
    out = readNode(rows);
    return RC_OK;
  });
}

int TransRootTable::Impl::getNode(const std::wstring& groupId, RootPtr& out, bool addToCache) {
  return run([&]() REQUIRES(mutex_) {
    auto cached = findCached(groupId);
    if (cached != cache_.end()) {
      // A copy: the cached record's sizes and status change under this lock
      // while transfer threads report progress.
      out = copyOf(*cached);
      return RC_OK;
    }
    if (fullCache()) {
      return RC_TASK_NOT_FOUND;
    }
    SqlRows rows(db_, kSelectNode, {groupId});
    if (rows.eof()) {
      return RC_TASK_NOT_FOUND;
    }
    RootPtr node = readNode(rows);
    if (addToCache) {
      cache_.push_back(node);
    }
    out = node;
    return RC_OK;
  });
}

int TransRootTable::Impl::getNodes(int typeMask, RootList& out, TaskPage* page) {
  return run([&]() REQUIRES(mutex_) {
    if (fullCache()) {
      bool found = false;
      for (const RootPtr& node : cache_) {
        if ((node->type & typeMask) != 0) {
          out.push_back(copyOf(node));
          found = true;
        }
      }
      return found ? RC_OK : RC_TASK_NOT_FOUND;
    }
    SqlArgs args = {typeMask};
    const std::string sql = kSelectByType + transtables::limitClause(page, args);
    SqlRows rows(db_, sql, args);
    if (rows.eof()) {
      return RC_TASK_NOT_FOUND;
    }
    for (; !rows.eof(); rows.next()) {
      RootPtr node = readNode(rows);
      auto cached = findCached(node->groupId);
      out.push_back(cached != cache_.end() ? copyOf(*cached) : node);
    }
    return RC_OK;
  });
}

int TransRootTable::Impl::getNodes(RootList& out, TaskPage* page) {
  return run([&]() REQUIRES(mutex_) {
    if (fullCache()) {
      bool found = false;
      for (const RootPtr& node : cache_) {
        if ((node->status & ATS_Running) != 0) {
          out.push_back(copyOf(node));
          found = true;
        }
      }
      return found ? RC_OK : RC_TASK_NOT_FOUND;
    }
    SqlArgs args;
    const std::string sql = kSelectRunning + transtables::limitClause(page, args);
    SqlRows rows(db_, sql, args);
    if (rows.eof()) {
      return RC_TASK_NOT_FOUND;
    }
    for (; !rows.eof(); rows.next()) {
      RootPtr node = readNode(rows);
      auto cached = findCached(node->groupId);
      out.push_back(cached != cache_.end() ? copyOf(*cached) : node);
    }
    return RC_OK;
  });
}

int TransRootTable::Impl::addNode(const RootPtr& node) {
  if (!node) {
    return RC_INVALID_PARAM;
  }
  return runInsert([&]() REQUIRES(mutex_) {
    if (fullCache()) {
      if (findCached(node->groupId) != cache_.end()) {
        return RC_TASK_EXISTS;
      }
      cache_.push_back(copyOf(node));
      cacheState_ = kCacheDirty;
    }
    ROOT_WRITE(kInsertNode, insertValues(*node));
    ListingGuard guard(*this);
    changeListing([&](RootListing& listing) { listing.add(*node); });
    return RC_OK;
  });
}

int TransRootTable::Impl::addNodes(const RootList& nodes) {
  return runInsert([&]() REQUIRES(mutex_) {
    if (fullCache()) {
      for (const RootPtr& node : nodes) {
        if (!node) {
          continue;
        }
        if (findCached(node->groupId) != cache_.end()) {
          return RC_TASK_EXISTS;
        }
        cache_.push_back(copyOf(node));
        cacheState_ = kCacheDirty;
      }
      return RC_OK;
    }
    PrintObj items;
    SqlTransaction transaction(db_);
    for (const RootPtr& node : nodes) {
      if (!node) {
        continue;
      }
      ROOT_WRITE(kInsertNode, insertValues(*node));
      items.addKey(narrow(node->groupId));
      items.addKey(narrow(node->source));
      items.addKey(narrow(node->parent));
      items.addValue(narrow(node->name));
    }
    transaction.commit();
    ListingGuard guard(*this);
    changeListing([&](RootListing& listing) {
      for (const RootPtr& node : nodes) {
        if (node) {
          listing.add(*node);
        }
      }
    });
    VD_LOG(LEVEL_TRACE, RC_OK, "add root nodes. size:%d, [%s]", static_cast<int>(nodes.size()), items.str().c_str());
    return RC_OK;
  });
}

int TransRootTable::Impl::deleteNode(const std::wstring& groupId) {
  return run([&]() REQUIRES(mutex_) {
    auto cached = findCached(groupId);
    if (cached != cache_.end()) {
      cache_.erase(cached);
      cacheState_ = kCacheDirty;
      if (fullCache()) {
        VD_LOG(LEVEL_TRACE, RC_OK, "delete root node of %s.", narrow(groupId).c_str());
      }
    }
    ListingGuard guard(*this);
    ROOT_WRITE(kDeleteNode, SqlArgs{groupId});
    changeListing([&](RootListing& listing) { listing.remove(groupId); });
    return RC_OK;
  });
}

int TransRootTable::Impl::deleteNodes(int typeMask) {
  return run([&]() REQUIRES(mutex_) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (((*it)->type & typeMask) != 0) {
        if (fullCache()) {
          VD_LOG(LEVEL_TRACE, RC_OK, "delete root node of %s.", narrow((*it)->groupId).c_str());
        }
        it = cache_.erase(it);
        cacheState_ = kCacheDirty;
      } else {
        ++it;
      }
    }
    ListingGuard guard(*this);
    ROOT_WRITE(kDeleteByType, SqlArgs{typeMask});
    changeListing([&](RootListing& listing) { listing.removeTypes(typeMask); });
    return RC_OK;
  });
}

int TransRootTable::Impl::updateStatus(const std::wstring& groupId, int status) {
  VD_LOG(LEVEL_TRACE, RC_OK, "updateStatus:%d", status);
  return changeGroup(groupId, kUpdateStatus, {status, groupId}, [&](auto& group) { group.status = status; });
}

int TransRootTable::Impl::updateStatus(int typeMask, int status) {
  return run([&]() REQUIRES(mutex_) {
    for (const RootPtr& node : cache_) {
      if ((node->type & typeMask) != 0) {
        node->status = status;
        cacheState_ = kCacheDirty;
      }
    }
    if (fullCache()) {
      return RC_OK;
    }
    ListingGuard guard(*this);
    ROOT_WRITE(kUpdateStatusByType, SqlArgs{status, typeMask});
    changeListing([&](RootListing& listing) {
      listing.forEach([&](RootListing::Entry& entry) {
        if ((entry.type & typeMask) != 0) {
          entry.status = status;
        }
      });
    });
    return RC_OK;
  });
}

int TransRootTable::Impl::updateStatus() {
  return run([&]() REQUIRES(mutex_) {
    for (const RootPtr& node : cache_) {
      if ((node->status & ATS_Running) != 0) {
        node->status = ATS_Waiting;
        cacheState_ = kCacheDirty;
      }
    }
    if (fullCache()) {
      return RC_OK;
    }
    ListingGuard guard(*this);
    ROOT_WRITE(kRestoreRunning, SqlArgs());
    changeListing([&](RootListing& listing) {
      listing.forEach([&](RootListing::Entry& entry) {
        if ((entry.status & ATS_Running) != 0) {
          entry.status = ATS_Waiting;
        }
      });
    });
    return RC_OK;
  });
}

int TransRootTable::Impl::addStatusEx(const std::wstring& groupId) {
  return changeGroup(groupId, kAddStatusEx, {groupId}, [](auto& group) { group.statusEx |= ROOT_STATUSEX_ADDING; });
}

int TransRootTable::Impl::removeStatusEx(const std::wstring& groupId, int bits) {
  return changeGroup(groupId, kRemoveStatusEx, {bits, groupId}, [&](auto& group) { group.statusEx &= ~bits; });
}

int TransRootTable::Impl::updateSize(const std::wstring& groupId, int64_t size) {
  return changeGroup(groupId, kUpdateSize, {size, groupId}, [&](auto& group) { group.size = size; });
}

int TransRootTable::Impl::addSize(const std::wstring& groupId, int64_t delta, int64_t* total) {
  return run([&]() REQUIRES(mutex_) {
    auto cached = findCached(groupId);
    if (cached != cache_.end()) {
      (*cached)->size += delta;
      cacheState_ = kCacheDirty;
      if (total != nullptr) {
        *total = (*cached)->size;
      }
      if (fullCache()) {
        return RC_OK;
      }
    } else if (fullCache()) {
      return RC_TASK_NOT_FOUND;
    }
    ListingGuard guard(*this);
    ROOT_WRITE(kAddSize, SqlArgs{delta, groupId});
    changeListed(groupId, cached, [&](RootListing::Entry& entry) { entry.size += delta; });
    if (cached == cache_.end() && total != nullptr) {
      SqlRows rows(db_, kSelectNode, {groupId});
      if (rows.eof()) {
        return RC_TASK_NOT_FOUND;
      }
      *total = readNode(rows)->size;
    }
    return RC_OK;
  });
}

int TransRootTable::Impl::updateTransedSizeAndSize(const std::wstring& groupId, int64_t transedDelta,
                                                   int64_t sizeDelta) {
  return run([&]() REQUIRES(mutex_) {
    auto cached = findCached(groupId);
    if (cached != cache_.end()) {
      st_AsyncTransRootNode& node = **cached;
      node.size += sizeDelta;
      node.transedSize += transedDelta;
      if (node.transedSize > node.size) {
        node.transedSize = node.size;
      }
      if (cacheState_ != kCacheDirty) {
        cacheState_ = kCacheProgress;
      }
      changeListed(groupId, cached, [](RootListing::Entry&) {});
      return RC_OK;
    }
    if (fullCache()) {
      return RC_OK;
    }
    ListingGuard guard(*this);
    const int changed = ROOT_WRITE(kUpdateProgress, SqlArgs{transedDelta, sizeDelta, groupId, transedDelta, sizeDelta});
    if (changed > 0) {
      changeListed(groupId, cached, [&](RootListing::Entry& entry) {
        entry.transedSize += transedDelta;
        entry.size += sizeDelta;
      });
    }
    return RC_OK;
  });
}

int TransRootTable::Impl::updateStatusAndErrorCode(const std::wstring& groupId, int status, int errorCode) {
  return changeGroup(groupId, kUpdateStatusAndError, {status, errorCode, groupId}, [&](auto& group) {
    group.status = status;
    group.errorCode = errorCode;
  });
}

int TransRootTable::Impl::getNodesCount(int typeMask) {
  return run([&]() REQUIRES(mutex_) {
    if (fullCache()) {
      return static_cast<int>(cache_.size());
    }
    return static_cast<int>(transtables::scalar(db_, kCountByType, {typeMask}));
  });
}

int TransRootTable::Impl::getStatus(int typeMask, int* statusBits) {
  return run([&]() REQUIRES(mutex_) {
    const int rc = flushCacheNoLock();
    if (rc != RC_OK) {
      return rc;
    }
    for (SqlRows rows(db_, kStatusByType, {typeMask}); !rows.eof(); rows.next()) {
      if (statusBits != nullptr) {
        *statusBits |= rows.integer(0);
      }
    }
    return RC_OK;
  });
}

bool TransRootTable::Impl::restoreRunningTask(const std::wstring& groupId) {
  return check(0, [&]() REQUIRES(mutex_) {
           auto cached = findCached(groupId);
           if (fullCache()) {
             if (cached == cache_.end()) {
               return 0;
             }
             (*cached)->status = ATS_Waiting;
             cacheState_ = kCacheDirty;
             return 1;
           }
           if (cached != cache_.end()) {
             (*cached)->status = ATS_Waiting;
             cacheState_ = kCacheDirty;
           }
           const SqlArgs args = {groupId};
           ListingGuard guard(*this);
           const int changed = transtables::execute(db_, kRestoreGroup, args);
           changeListed(groupId, cached, [&](RootListing::Entry& entry) {
             if (changed > 0) {
               entry.status = ATS_Waiting;
             }
           });
           if (changed == 0) {
             return 0;
           }
           TT_LOG_MODIFY(changed, kRestoreGroup, args);
           return 1;
         }) != 0;
}

int TransRootTable::Impl::flushCache() {
  return run([&]() REQUIRES(mutex_) {
    const int rc = flushCacheNoLock();
    if (rc == RC_OK && !fullCache()) {
      pruneCache();
    }
    return rc;
  });
}

int TransRootTable::Impl::flushCacheNoLock() {
  if (cache_.empty() || cacheState_ == kCacheClean) {
    return RC_OK;
  }
  return guarded([&]() REQUIRES(mutex_) {
    PrintObj items;
    SqlTransaction transaction(db_);
    if (fullCache()) {
      ROOT_WRITE(kDeleteAll, SqlArgs());
      for (const RootPtr& node : cache_) {
        transtables::execute(db_, kInsertNode, insertValues(*node));
        items.addKey(narrow(node->groupId));
        items.addKey(std::to_string(node->status));
        items.addKey(std::to_string(node->statusEx));
        items.addKey(std::to_string(node->priority));
        items.addValue(std::to_string(node->transedSize));
      }
    } else {
      for (const RootPtr& n : cache_) {
        transtables::execute(
            db_, kWriteBack,
            {n->source, n->parent, n->name, n->type, n->fileType, n->status, n->statusEx, n->userId, n->userType,
             n->userName, n->priority, n->size, n->transedSize, n->errorCode, n->groupId});
        items.addKey(narrow(n->groupId));
        items.addKey(narrow(n->source));
        items.addKey(narrow(n->parent));
        items.addKey(narrow(n->name));
        items.addKey(std::to_string(n->type));
        items.addKey(std::to_string(n->fileType));
        items.addKey(std::to_string(n->userId));
        items.addKey(std::to_string(n->status));
        items.addKey(std::to_string(n->statusEx));
        items.addKey(std::to_string(n->priority));
        items.addValue(std::to_string(n->transedSize));
      }
    }
    transaction.commit();
    VD_LOG(LEVEL_TRACE, RC_OK, "flush root nodes. size:%d, [%s]", static_cast<int>(cache_.size()), items.str().c_str());
    cacheState_ = kCacheClean;
    return RC_OK;
  });
}

std::unique_ptr<RootListing> TransRootTable::Impl::loadListing(ListHeadWriter writer) {
  std::unordered_map<std::wstring, const st_AsyncTransRootNode*> cached;
  for (const RootPtr& node : cache_) {
    cached.emplace(node->groupId, node.get());
  }
  auto listing = std::make_unique<RootListing>(writer);
  for (SqlRows rows(db_, kSelectOrdered); !rows.eof(); rows.next()) {
    const RootPtr node = readNode(rows);
    auto found = cached.find(node->groupId);
    listing->add(found != cached.end() ? *found->second : *node);
  }
  return listing;
}

int TransRootTable::Impl::readListing(ListHeadWriter writer, const std::vector<int>& typeMasks,
                                      const std::function<void(size_t, size_t)>& begin,
                                      const std::function<void(const ListedTask&)>& visit) {
  if (writer == nullptr || !visit) {
    return RC_INVALID_PARAM;
  }
  // The changes go on while the reader walks its snapshot: the lock is held
  // only to copy the values, not for the reader's whole reply.
  RootListing::Snapshot snapshot;
  {
    locking::MutexLock spare(spareLock_);
    snapshot.items.swap(spareItems_);  // kept empty
  }
  struct KeepSpare {
    Impl& impl;
    std::vector<RootListing::Snapshot::Item>& items;
    ~KeepSpare() {
      // Kept unless the list shrank to less than half of what it holds.
      const size_t used = items.size();
      items.clear();  // the holds on the texts go now
      if (used < items.capacity() / 2) return;
      locking::MutexLock spare(impl.spareLock_);
      if (items.capacity() > impl.spareItems_.capacity()) items.swap(impl.spareItems_);
    }
  } keepSpare{*this, snapshot.items};
  bool taken = false;
  {
    locking::ReaderLock reading(listingLock_);
    if (listing_ && listing_->writer() == writer) {
      listing_->snapshot(typeMasks, snapshot);
      taken = true;
    }
  }
  if (!taken) {
    const int rc = run([&]() REQUIRES(mutex_) {
      if (fullCache()) {
        return RC_INVALID_PARAM;
      }
      if (!listing_ || listing_->writer() != writer) {
        std::unique_ptr<RootListing> built = loadListing(writer);
        locking::WriterLock writing(listingLock_);
        listing_ = std::move(built);
      }
      locking::ReaderLock reading(listingLock_);
      listing_->snapshot(typeMasks, snapshot);
      return RC_OK;
    });
    if (rc != RC_OK) {
      return rc;
    }
  }
  if (begin) {
    begin(snapshot.headBytes, snapshot.items.size());
  }
  for (const RootListing::Snapshot::Item& item : snapshot.items) {
    visit(item.task);
  }
  return RC_OK;
}

// ---------------------------------------------------------------------------
// The handle.

TransRootTable::TransRootTable() = default;

TransRootTable::TransRootTable(UserContext* context, const std::wstring& path)
    : impl_(std::make_shared<Impl>(context, path)) {}

TransRootTable::~TransRootTable() = default;

#define ROOT_FORWARD(call) return impl_ ? impl_->call : RC_NO_MEMORY

int TransRootTable::create(int cacheMode) { ROOT_FORWARD(create(cacheMode)); }
int TransRootTable::getTopNodes(RootList& out, unsigned count) { ROOT_FORWARD(getTopNodes(out, count)); }
int TransRootTable::getTopScanNode(RootPtr& out) { ROOT_FORWARD(getTopScanNode(out)); }
int TransRootTable::getNode(const std::wstring& groupId, RootPtr& out, bool addToCache) {
  ROOT_FORWARD(getNode(groupId, out, addToCache));
}
int TransRootTable::getNodes(int typeMask, RootList& out, TaskPage* page) {
  ROOT_FORWARD(getNodes(typeMask, out, page));
}
int TransRootTable::getNodes(RootList& out, TaskPage* page) { ROOT_FORWARD(getNodes(out, page)); }
int TransRootTable::addNode(const RootPtr& node) { ROOT_FORWARD(addNode(node)); }
int TransRootTable::addNodes(const RootList& nodes) { ROOT_FORWARD(addNodes(nodes)); }
int TransRootTable::deleteNode(const std::wstring& groupId) { ROOT_FORWARD(deleteNode(groupId)); }
int TransRootTable::deleteNodes(int typeMask) { ROOT_FORWARD(deleteNodes(typeMask)); }
int TransRootTable::updateStatus(const std::wstring& groupId, int status) {
  ROOT_FORWARD(updateStatus(groupId, status));
}
int TransRootTable::updateStatus(int typeMask, int status) { ROOT_FORWARD(updateStatus(typeMask, status)); }
int TransRootTable::updateStatus() { ROOT_FORWARD(updateStatus()); }
int TransRootTable::addStatusEx(const std::wstring& groupId) { ROOT_FORWARD(addStatusEx(groupId)); }
int TransRootTable::removeStatusEx(const std::wstring& groupId, int bits) {
  ROOT_FORWARD(removeStatusEx(groupId, bits));
}
int TransRootTable::updateSize(const std::wstring& groupId, int64_t size) { ROOT_FORWARD(updateSize(groupId, size)); }
int TransRootTable::addSize(const std::wstring& groupId, int64_t delta, int64_t* total) {
  ROOT_FORWARD(addSize(groupId, delta, total));
}
int TransRootTable::updateTransedSizeAndSize(const std::wstring& groupId, int64_t transedDelta, int64_t sizeDelta) {
  ROOT_FORWARD(updateTransedSizeAndSize(groupId, transedDelta, sizeDelta));
}
int TransRootTable::updateStatusAndErrorCode(const std::wstring& groupId, int status, int errorCode) {
  ROOT_FORWARD(updateStatusAndErrorCode(groupId, status, errorCode));
}
int TransRootTable::getNodesCount(int typeMask) { ROOT_FORWARD(getNodesCount(typeMask)); }
int TransRootTable::getStatus(int typeMask, int* statusBits) { ROOT_FORWARD(getStatus(typeMask, statusBits)); }
bool TransRootTable::restoreRunningTask(const std::wstring& groupId) {
  return impl_ ? impl_->restoreRunningTask(groupId) : false;
}
int TransRootTable::flushCache() { ROOT_FORWARD(flushCache()); }
int TransRootTable::readListing(ListHeadWriter writer, const std::vector<int>& typeMasks,
                                const std::function<void(size_t, size_t)>& begin,
                                const std::function<void(const ListedTask&)>& visit) {
  ROOT_FORWARD(readListing(writer, typeMasks, begin, visit));
}

#undef ROOT_FORWARD
