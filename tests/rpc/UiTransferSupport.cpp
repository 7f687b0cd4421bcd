/*
 * Serves the UI handler from a thread of the test process and gives it a transfer engine that
 * notes each request and answers with seeded values. A test logs in by calling the handler
 * directly, then talks to it through Thrift clients. Handler calls reach the engine on server
 * threads, so its methods take `lock` around the shared fields. Teardown stops and joins the
 * server before the handler is let go.
 */
#include "tests/rpc/UiTransferSupport.h"

#include <memory>

#include <json/reader.h>

#include "foundation/Utility.h"
#include "rpchelpers/RpcPoolServer.h"

namespace uitest {

std::string RecordingEngine::text(const std::wstring& w) { return Utility::wideToUtf8(w); }

int RecordingEngine::record(const std::string& what) {
  std::lock_guard<std::mutex> guard(lock);
  operations.push_back(what);
  return 0;
}

// The swap empties the journal under the lock, so each call returns just the operations since the
// one before.
std::vector<std::string> RecordingEngine::takeOperations() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string> taken;
  taken.swap(operations);
  return taken;
}

int RecordingEngine::uploads(const std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>>& params, int type,
                             int64_t userId) {
  std::lock_guard<std::mutex> guard(lock);
  ++queueCalls;
  lastType = type;
  lastUserId = userId;
  // Keeps the shared pointers, not copies of the parameters, and replaces the list of the previous
  // call.
  lastUploads = params;
  return queueResult;
}

int RecordingEngine::downloads(const std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>>& params, int type,
                               int64_t userId) {
  std::lock_guard<std::mutex> guard(lock);
  ++queueCalls;
  lastType = type;
  lastUserId = userId;
  lastDownloads = params;
  return queueResult;
}

int RecordingEngine::getTasks(int type, std::list<std::shared_ptr<st_AsyncTransRootNode>>& tasks, TaskPage* page) {
  std::lock_guard<std::mutex> guard(lock);
  // The limit is noted, with 0 for a query without a page, but not applied: the seeded rows come
  // back whole.
  pageLimits.push_back(page != nullptr ? page->limit : 0);
  // Compares for equality, not by mask, so the seeded failure hits a query for uploads alone and
  // not one that asks for several types at once.
  if (type == ATT_Upload && uploadListResult != 0) return uploadListResult;
  for (const auto& task : active) {
    if (task->type & type) tasks.push_back(task);
  }
  return tasks.empty() ? -9301 : 0;
}

int RecordingEngine::getErrorTasks(const std::wstring& group,
                                   std::list<std::shared_ptr<st_AsyncTransDetailNode>>& tasks, TaskPage* page) {
  std::lock_guard<std::mutex> guard(lock);
  pageLimits.push_back(page != nullptr ? page->limit : 0);
  if (group != errorGroup) return -9301;
  tasks = errors;
  return 0;
}

int RecordingEngine::getHistoricalTasks(std::list<std::shared_ptr<st_AsyncTransCompleteNode>>& tasks, TaskPage* page) {
  std::lock_guard<std::mutex> guard(lock);
  pageLimits.push_back(page != nullptr ? page->limit : 0);
  // An empty history still answers 0, unlike getTasks, which answers -9301 when it has no rows.
  tasks = finished;
  return 0;
}

UiFixture::UiFixture() : handler(std::make_shared<EngineDoubleHandler>()), port(0) {
  auto processor = std::make_shared<VDThriftServiceProcessor>(handler);
  // Installed before the serving thread starts, so that the first call already runs under the
  // guard.
  processor->setEventHandler(handler->callGuard());
  server_ = makeRpcPoolServer(processor, 0, 4, "Test");
  thread_ = std::thread([this] { server_->serve(); });
  port = rpctest::listeningPort(*server_);
}

UiFixture::~UiFixture() {
  server_->stop();
  thread_.join();
  server_.reset();
  handler.reset();
}

std::unique_ptr<rpctest::Connected<VDThriftServiceClient>> UiFixture::client() {
  return std::unique_ptr<rpctest::Connected<VDThriftServiceClient>>(
      new rpctest::Connected<VDThriftServiceClient>(port));
}

void UiFixture::login(const std::string& name) {
  account = addUser(name, "pw-" + name);
  ASSERT_EQ(handler->LoginEx(name, "pw-" + name, 0, false), 0);
}

std::string UiFixture::userConfig() const {
  const std::string id = std::to_string(account.cloudUserId);
  // The id stands twice in the path: user 7 has UserData/7/7/Config.ini. It comes from `account`,
  // so login() must have run.
  return drives.root('C') + "/.config/Vendrel/UserData/" + id + "/" + id + "/Config.ini";
}

Json::Value UiFixture::parsed(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  // Without this the reader would accept a reply with more text after the JSON value, such as
  // "{}x".
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text << ": " << errors;
  return root;
}

}  // namespace uitest
