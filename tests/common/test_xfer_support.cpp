/*
 * Sets up and drives single transfers for the tests. SetUp() brings up the fake server with one
 * user, that user's context with a valid token, and the task tables in a temporary folder. A test
 * then builds a root and detail record with uploadOf() or downloadOf() and hands the detail to
 * run(), which executes the operation on the calling thread and returns its error code. Afterwards
 * requestsTo() shows what the server received and dataNodeOf() what progress was stored. The
 * builders and run() share the tables, so records and stored plans carry over from one run to the
 * next within a test.
 */
#include "tests/common/test_xfer_support.h"

#include <filesystem>

#include "tools/devserver/Seeding.h"
#include "tests/support/TransferDefaults.h"

namespace xfertest {

// The same size and seed give the same bytes, so a test can rebuild or slice the content it
// expects. A size of 0 gives an empty string, as the loop does not run.
std::string patternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 7;
  // Through a plain pointer: the string's iterators are calls of their own in
  // a debug build, several per byte of a file of 100 MiB.
  char* out = &bytes[0];
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps at 32 bits, which is intended. The byte is taken from bit 16 up
    // because the low bits of such a generator repeat quickly: with odd multiplier and increment,
    // the lowest bit just alternates.
    state = state * 1103515245u + 12345u;
    out[i] = static_cast<char>(state >> 16);
  }
  return bytes;
}

void XferFixture::SetUp() {
  ContextFixture::SetUp();
  manualClock();
  startServer();
  // The shipped defaults of the transfer keys.
  ownSpace()->getConfigureMgr()->updateConfigure([](Configure& c) {
    testsupport::useShippedTransferSettings(c);
  });
  seed.reset(new devserver::Seeding(*server));
  devserver::Account account = seed->addUser("alice", "secret");
  // The id comes from the server, and both the token and the context below are requested with it,
  // so the user must be added first.
  userId = account.cloudUserId;
  TOKEN token;
  token.token = seed->issueTokens(userId).token;
  token.lifetime = 3600;
  context = ownSpace(userId);
  notifier = new contexttest::RecordingNotifyMgr();
  UserContextTestAccess::setNotifyMgr(*context, notifier);
  context->getCredentialMgr()->setToken(token);
  // The folder is created through its native path and passed on in Windows form; both name the
  // same directory.
  std::filesystem::create_directories(nativeOf("tables"));
  tables.reset(new TransTableMgr(context, winOf("tables")));
}

void XferFixture::TearDown() {
  // The tables were built on the context and the seeding on the server, so both are released
  // before the base class takes its own part down.
  tables.reset();
  seed.reset();
  ContextFixture::TearDown();
}

void XferFixture::setSpeed(SpeedMeter& meter, int64_t bytesPerSecond) {
  SpeedSample sample;
  // The sample began 1000 ticks ago, so with millisecond ticks it spans one second and the byte
  // count passed to measure() is itself the speed.
  sample.startTick = transferTickCount() - 1000;
  meter.measure(sample, bytesPerSecond);
}

// Must stay in step with winOf(): "down/a" becomes work/down/a below the root of C here, and
// C:\work\down\a there.
std::string XferFixture::nativeOf(const std::string& rel) const { return drives->root('C') + "/work/" + rel; }

std::wstring XferFixture::winOf(const std::string& rel) const {
  std::wstring path = L"C:\\work\\" + wide(rel);
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

std::wstring XferFixture::writeLocal(const std::string& rel, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(nativeOf(rel)).parent_path());
  vendrel::test::writeFile(nativeOf(rel), content);
  return winOf(rel);
}

// Builds the record without storing it; uploadOf() and downloadOf() add it to the table. Source
// and parent swap roles by direction: a download has a remote id and a local folder, an upload a
// local path and a remote folder id.
std::shared_ptr<st_AsyncTransRootNode> XferFixture::rootOf(const std::wstring& group, int type, int fileType,
                                                           const std::wstring& source, const std::wstring& parent,
                                                           const std::wstring& name, int64_t size) {
  auto root = std::make_shared<st_AsyncTransRootNode>();
  root->groupId = group;
  root->type = type;
  root->fileType = fileType;
  root->source = source;
  root->parent = parent;
  root->name = name;
  root->size = size;
  root->userId = userId;
  root->userType = 1;
  root->userName = L"alice";
  root->status = ATS_Running;
  return root;
}

std::shared_ptr<st_AsyncTransDetailNode> XferFixture::detailOf(const std::shared_ptr<st_AsyncTransRootNode>& root,
                                                               const std::wstring& source, const std::wstring& parent,
                                                               const std::wstring& name, int64_t size, int fileType) {
  auto detail = std::make_shared<st_AsyncTransDetailNode>();
  detail->source = source;
  detail->parent = parent;
  detail->name = name;
  detail->size = size;
  detail->fileType = fileType;
  detail->status = ATS_Running;
  // The task reads the transfer type through this link to choose its operation, so a detail record
  // cannot run without its root.
  detail->rootNode = root;
  return detail;
}

std::shared_ptr<st_AsyncTransDetailNode> XferFixture::uploadOf(const std::wstring& group, const std::wstring& path,
                                                               int64_t parent, int type) {
  // The file must already exist, for instance from writeLocal(), because file_size throws
  // otherwise.
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(native(path)));
  // For C:\work\a.txt the last backslash is at 7, so the name starts at 8. Without a backslash,
  // npos + 1 wraps to 0 and the whole path is the name.
  const std::wstring name = path.substr(path.rfind(L'\\') + 1);
  auto root = rootOf(group, type, 1, path, std::to_wstring(parent), name, size);
  tables->getRootTable(type)->addNode(root);
  return detailOf(root, path, std::to_wstring(parent), name, size);
}

// The size is taken from the caller and not checked against the server, so a test has to pass the
// real length unless it wants a mismatch.
std::shared_ptr<st_AsyncTransDetailNode> XferFixture::downloadOf(const std::wstring& group, int64_t id,
                                                                 const std::wstring& name, int64_t size,
                                                                 const std::wstring& folder) {
  auto root = rootOf(group, ATT_Download, 1, std::to_wstring(id), folder, name, size);
  tables->getRootTable(ATT_Download)->addNode(root);
  return detailOf(root, std::to_wstring(id), folder, name, size);
}

int XferFixture::run(const std::shared_ptr<st_AsyncTransDetailNode>& node, std::shared_ptr<RecordingObserver> observer,
                     bool bookkeeping, std::unique_ptr<XferTask>* keep) {
  std::list<std::shared_ptr<ITransmitNotify>> observers;
  // Bookkeeping is added first, so it stands ahead of the test's observer in the list.
  if (bookkeeping) observers.push_back(std::make_shared<CommonTransmitNotify>(context, tables.get()));
  if (observer) observers.push_back(observer);
  std::unique_ptr<XferTask> task(new XferTask(context, node, tables->getDataTable(), observers));
  task->run();
  // Read before the task is moved into keep, after which the local pointer is empty.
  const int code = task->GetErrorCode();
  if (keep != nullptr) *keep = std::move(task);
  return code;
}

std::vector<devserver::RecordedRequest> XferFixture::requestsTo(const std::string& method, const std::string& part) {
  std::vector<devserver::RecordedRequest> found;
  for (const devserver::RecordedRequest& r : server->requests())
    if ((method.empty() || r.method == method) && r.target.find(part) != std::string::npos) found.push_back(r);
  return found;
}

std::shared_ptr<st_AsyncTransDataNode> XferFixture::dataNodeOf(const std::wstring& group, const std::wstring& source) {
  std::shared_ptr<st_AsyncTransDataNode> node;
  tables->getDataTable()->getNode(group, source, node);
  return node;
}

}  // namespace xfertest
