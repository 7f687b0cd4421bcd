/*
 * Builds the engine under test on a context that is either offline or logged in to a test server,
 * and looks at its results from outside. Both ways install the notifier first and then set context
 * and userId; startEngine must follow, since the path and query helpers for the tables ask the
 * engine for its folder. The notifier collects what other threads post under one mutex, and
 * setWorkMode uses it to wait for a change. Teardown stops the engine before the contexts go.
 */
#include "tests/common/test_engine_mgr_support.h"

#include <chrono>
#include <filesystem>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/UserInfoMgr.h"
#include "common/context/WorkModeMgr.h"
#include "platform/Path.h"
#include "tests/support/RawDb.h"
#include "tests/support/TransferDefaults.h"

namespace mgrtest {

// The lock is released before the wake-up, so that a woken waiter can take the mutex at once.
int WaitingNotifyMgr::notify(const NOTIFY_PARAM& param) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    posted_.push_back(param);
  }
  changed_.notify_all();
  return 0;
}

bool WaitingNotifyMgr::waitFor(int code, const std::wstring& param1, int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The search covers everything posted so far, so a notification that came before the call counts
  // too and cannot be missed. The predicate runs with the lock held, also after a wake-up without
  // cause.
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
    for (const NOTIFY_PARAM& p : posted_) {
      if (p.code == code && (param1.empty() || p.param1 == param1)) return true;
    }
    return false;
  });
}

// The total since the notifier was made; it never goes down. To wait for a new notification,
// compare with a count taken earlier.
size_t WaitingNotifyMgr::count(int code) {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const NOTIFY_PARAM& p : posted_) n += p.code == code ? 1 : 0;
  return n;
}

std::vector<NOTIFY_PARAM> WaitingNotifyMgr::posted() {
  // The copy is made under the lock, so the caller can walk it while other threads go on posting.
  std::lock_guard<std::mutex> guard(mutex_);
  return posted_;
}

std::shared_ptr<st_AsyncUploadTaskParamEx> uploadParam(const std::wstring& group, const std::wstring& path,
                                                       int fileType, int64_t size, int64_t parent) {
  auto p = std::make_shared<st_AsyncUploadTaskParamEx>();
  p->groupId = group;
  p->localPath = path;
  p->fileType = fileType;
  p->size = size;
  p->remoteParentId = parent;
  return p;
}

std::shared_ptr<st_AsyncDownloadTaskParamEx> downloadParam(const std::wstring& group, int64_t remoteId,
                                                           const std::wstring& name, int fileType, int64_t size,
                                                           const std::wstring& localParent, int kind) {
  auto p = std::make_shared<st_AsyncDownloadTaskParamEx>();
  p->groupId = group;
  p->remoteId = remoteId;
  p->name = name;
  p->fileType = fileType;
  p->size = size;
  p->downloadKind = kind;
  p->localParent = localParent;
  return p;
}

void EngineFixture::SetUp() {
  // The base comes first because nativeOf needs the drives it sets up.
  ContextFixture::SetUp();
  std::filesystem::create_directories(nativeOf(""));
}

void EngineFixture::TearDown() {
  // The engine belongs to the context, so it is stopped here but not deleted, and before the base
  // takes the contexts down.
  if (engine != nullptr) engine->uninit();
  engine = nullptr;
  ContextFixture::TearDown();
}

void EngineFixture::offlineContext() {
  userId = 42;
  context = ownSpace(userId);
  // This name ends up as the user name in the root rows.
  context->setName(L"alice");
  notifier = makeNotifier();
  UserContextTestAccess::setNotifyMgr(*context, notifier);
}

void EngineFixture::loginToServer() {
  startServer();
  installDeviceLibrary();
  addServerUser("alice", "Pa55-alice", [](devserver::Account& a) { a.name = "alice"; });
  login();
}

void EngineFixture::restartHub() {
  if (engine != nullptr) engine->uninit();
  // These pointers lead into the contexts released below, so they are cleared first. A test has to
  // call login and startEngine again before it uses them.
  engine = nullptr;
  notifier = nullptr;
  context = nullptr;
  UserContextMgr::releaseInstance();
  hub = UserContextMgr::getInstance();
  pointAtServer();
}

void EngineFixture::login() {
  UserContext* own = ownSpace();
  // Before the login builds the managers that post notifications.
  notifier = makeNotifier();
  UserContextTestAccess::setNotifyMgr(*own, notifier);
  ASSERT_EQ(0, own->getUserInfoMgr()->authen(L"alice", L"Pa55-alice", false));
  context = own;
  // The id is known only after the login, so it is read back from the context.
  userId = context->getContextId();
  ASSERT_GT(userId, 0);
  // The shipped transfer settings.
  context->getConfigureMgr()->updateConfigure([](Configure& c) {
    testsupport::useShippedTransferSettings(c);
  });
}

void EngineFixture::startEngine() {
  // The cast is unchecked: the context must have been built with the real engine class.
  engine = static_cast<AsyncTaskMgrImpl*>(context->getAsyncTaskMgr());
  ASSERT_NE(nullptr, engine);
  ASSERT_EQ(0, engine->init());
}

void EngineFixture::setWorkMode(int mode) {
  // The count is taken before the switch. Taken after it, a notification that had already arrived
  // would be included and the wait would run out.
  const size_t before = notifier->count(NOTIFY_WORK_MODE);
  ASSERT_EQ(0, context->getWorkmodeMgr()->setWorkMode(mode));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return notifier->count(NOTIFY_WORK_MODE) > before; }));
}

std::string EngineFixture::nativeOf(const std::string& rel) const { return drives->root('C') + "/work/" + rel; }

std::wstring EngineFixture::winOf(const std::string& rel) const {
  // For example, a/one.bin becomes C:\work\a\one.bin. Trailing separators are cut, so an empty rel
  // gives C:\work.
  std::wstring path = L"C:\\work\\" + wide(rel);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

std::wstring EngineFixture::writeLocal(const std::string& rel, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(nativeOf(rel)).parent_path());
  vendrel::test::writeFile(nativeOf(rel), content);
  // Writes through the native path but returns the Windows form, which is what the engine takes.
  return winOf(rel);
}

std::string EngineFixture::tableFile(const std::string& name) const {
  return native(engine->tablesFolder()) + "/" + name;
}

std::string EngineFixture::detailFile(const std::wstring& group) const {
  return tableFile("details/" + narrow(group) + ".db");
}

long long EngineFixture::query(const std::string& file, const std::string& sql) const {
  // The test for the file comes before the open, which keeps a missing database apart from a count
  // of zero.
  if (!std::filesystem::exists(file)) return -1;
  vendrel::test::RawDb db(file);
  return db.scalar(sql);
}

}  // namespace mgrtest
