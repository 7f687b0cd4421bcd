/*
 * Runs the shell-integration handler behind a Thrift server on a thread of the test process and
 * records what the handler passes on. The fixture's constructor opens the log, starts the server
 * and waits for its port; login() then creates the user context and puts the recording hub and
 * engine into it. Calls arrive on server threads while the test reads the records, so both doubles
 * guard their lists with a mutex and hand out copies. The destructor undoes the set-up, with the
 * log closed last.
 */
#include "tests/rpc/ShellProxySupport.h"

#include "common/context/UserInfoMgr.h"
#include "foundation/LogAssist.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "rpchelpers/RpcPoolServer.h"

namespace shelltest {

int RecordingNotifyMgr::notify(const NOTIFY_PARAM& param) {
  std::lock_guard<std::mutex> guard(lock_);
  posted_.emplace_back(param.code, param.param1);
  return 0;
}

std::vector<std::pair<int, std::wstring>> RecordingNotifyMgr::posted() {
  std::lock_guard<std::mutex> guard(lock_);
  return posted_;
}

size_t RecordingNotifyMgr::count(int code) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (const auto& entry : posted_) n += entry.first == code ? 1 : 0;
  return n;
}

int RecordingEngine::upload(const std::wstring& group, const FileObjectId& local, const FileObjectId& remoteParent,
                            int type) {
  std::lock_guard<std::mutex> guard(lock_);
  uploads_.push_back({group, local, remoteParent, type});
  return uploadResult;
}

// Copies each parameter object, not its pointer, so the record keeps the values as they were at
// the call.
int RecordingEngine::downloads(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                               int64_t userId) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& param : params) downloads_.push_back({*param, type, userId});
  return downloadResult;
}

// The call is recorded before the lookup, so a failed one shows up in groupCalls() too. On -1
// `task` stays as the caller passed it.
int RecordingEngine::getTask(const std::wstring& group, std::shared_ptr<st_AsyncTransRootNode>& task) {
  std::lock_guard<std::mutex> guard(lock_);
  groupCalls_.push_back(L"get:" + group);
  if (!row || row->groupId != group) return -1;
  task = row;
  return 0;
}

int RecordingEngine::onGroup(const std::wstring& operation, const std::wstring& group) {
  std::lock_guard<std::mutex> guard(lock_);
  groupCalls_.push_back(operation + L":" + group);
  return groupResult;
}

std::vector<RecordingEngine::Upload> RecordingEngine::uploadsSeen() {
  std::lock_guard<std::mutex> guard(lock_);
  return uploads_;
}

std::vector<RecordingEngine::Download> RecordingEngine::downloadsSeen() {
  std::lock_guard<std::mutex> guard(lock_);
  return downloads_;
}

std::vector<std::wstring> RecordingEngine::groupCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  return groupCalls_;
}

ShellProxyTest::ShellProxyTest() : port(0) {
  InitModuleLog(L"VendrelMessageProxy.log");
  auto handler = std::make_shared<ThriftServiceImpl>();
  auto processor = std::make_shared<SevrinThriftService::ThriftServiceProcessor>(handler);
  server_ = makeRpcPoolServer(processor, 0, 4, "MessageProxy");
  serving_ = std::thread([this] { server_->serve(); });
  // Port 0 lets the system choose, so the real number is known once serve() has bound the socket
  // on the other thread.
  port = rpctest::listeningPort(*server_);
  EXPECT_NE(0, port);
}

ShellProxyTest::~ShellProxyTest() {
  LocalEditMgr::UnInstance();
  server_->stop();
  // The thread runs serve() on server_, so it must have ended before the server is released;
  // destroying a thread that is still joinable would terminate the process.
  serving_.join();
  server_.reset();
  CLogAssist::UnInitFileLog();
}

void ShellProxyTest::login() {
  mia = devserver::Seeding(*server).addUser("mia", "pw", [](devserver::Account& a) { a.name = "Mia Wong"; });
  own = UserContextMgr::getInstance()->createUserContext(-1000);
  // Before the login builds the managers that are handed the notifier.
  notes = new RecordingNotifyMgr;
  // From here the context owns the double and deletes it; `notes` is a plain view that is valid as
  // long as the context keeps it.
  UserContextTestAccess::setNotifyMgr(*own, notes);
  ASSERT_EQ(own->getUserInfoMgr()->authen(L"mia", L"pw", false), 0);
  engine = new RecordingEngine;
  UserContextTestAccess::setAsyncTaskMgr(*own, engine);
}

std::unique_ptr<rpctest::Connected<SevrinThriftService::ThriftServiceClient>> ShellProxyTest::client() {
  return std::unique_ptr<rpctest::Connected<SevrinThriftService::ThriftServiceClient>>(
      new rpctest::Connected<SevrinThriftService::ThriftServiceClient>(port));
}

std::string ShellProxyTest::log() const {
  return vendrel::test::readFile(drives.root('C') + "/.config/Vendrel/Log/VendrelMessageProxy.log");
}

size_t ShellProxyTest::requestsEndingWith(const std::string& method, const std::string& suffix) const {
  size_t count = 0;
  for (const devserver::RecordedRequest& r : server->requests()) {
    // The length test comes first because the subtraction is unsigned: for a path of 8 characters
    // and a suffix of 5 the comparison starts at 3, while a shorter path would wrap round.
    if (r.method == method && r.path.size() >= suffix.size() &&
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      ++count;
    }
  }
  return count;
}

}  // namespace shelltest
