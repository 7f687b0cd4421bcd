/*
 * Runs the surroundings of the edit window inside the test process: a loopback Thrift server with
 * scripted answers, a port held without a listener, a thread that moves a manual clock, recorded
 * message boxes and one Qt application. A test fills the step lists and result values of
 * ScriptedProxy, which FakeProxy serves from threads of its own. Each handler records its call
 * first and then answers from the script, so a test can read back what was asked even where the
 * answer was a failure. The call list, the step lists and the upload groups are shared between
 * test and server threads under one mutex.
 */
#include "tests/editwindow/EditWindowTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "foundation/Utility.h"
#include "platform/File.h"

namespace edittest {

namespace {

// A step is {bytes transferred, total size, error code}, so {4, 4, 0} is a finished four-byte
// transfer and {0, 4, 0} one that has not moved yet.
SevrinThriftService::TransTask_RootNode record(const std::string& group, const std::array<int64_t, 3>& step) {
  SevrinThriftService::TransTask_RootNode node;
  node.group = group;
  node.name = "task";
  node.transedSize = step[0];
  node.size = step[1];
  node.errorCode = static_cast<int32_t>(step[2]);
  node.status = 1;
  return node;
}

// The widgets' application object of the test binary: offscreen unless the
// environment names another platform (the Xvfb run names xcb).
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so they are static to outlive it.
    static int argc = 1;
    static char name[] = "test_editwindow";
    static char* argv[] = {name, nullptr};
    app_.reset(new QApplication(argc, argv));
    // Tests open and close windows one after another; without this, closing the last one would ask
    // the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};

// The initializer runs before main, which is early enough for RUN_ALL_TESTS to set the environment
// up. GoogleTest takes ownership of the object, and the comma expression only provides a value to
// initialize with.
const bool qtRegistered = (::testing::AddGlobalTestEnvironment(new QtEnvironment), true);

}  // namespace

// Takes the mutex itself, and std::mutex is not recursive: handlers must call this before they
// lock, or they deadlock.
void ScriptedProxy::record(const ProxyCall& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

std::vector<ProxyCall> ScriptedProxy::calls(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ProxyCall> found;
  for (const ProxyCall& call : calls_) {
    if (call.method == method) found.push_back(call);
  }
  return found;
}

// Replaces whatever steps were left from an earlier script. The content reaches the disk only when
// getTask reports a finished step; empty content writes no file.
void ScriptedProxy::scriptDownload(std::vector<std::array<int64_t, 3>> steps, const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloadSteps_.assign(steps.begin(), steps.end());
  content_ = content;
}

void ScriptedProxy::scriptUpload(std::vector<std::array<int64_t, 3>> steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  uploadSteps_.assign(steps.begin(), steps.end());
}

int32_t ScriptedProxy::downloadFile(int64_t fileid, int64_t size, int64_t ownerid, const std::string& target,
                                    SevrinThriftService::File_Type::type fileType, const std::string& localpath,
                                    const std::string& group) {
  ProxyCall call;
  call.method = "downloadFile";
  call.fileId = fileid;
  call.size = size;
  call.ownerId = ownerid;
  call.target = target;
  call.fileType = static_cast<int32_t>(fileType);
  call.localPath = localpath;
  call.group = group;
  record(call);
  std::lock_guard<std::mutex> lock(mutex_);
  // Remembered whatever the result is, because getTask needs folder and name to place the file.
  downloadFolder_ = localpath;
  downloadTarget_ = target;
  return downloadResult.load();
}

// Each poll consumes one step, but the last one stays and is repeated. With {0, 4, 0} and {4, 4,
// 0}, the first poll reports 0 of 4 bytes, the second reports 4 of 4 and writes the file, and
// later polls go on reporting 4 of 4. A group counts as an upload once upload() has accepted it;
// any other non-empty group reads the download steps.
void ScriptedProxy::getTask(SevrinThriftService::TransTask_RootNode& out, const std::string& group) {
  ProxyCall call;
  call.method = "getTask";
  call.group = group;
  record(call);
  if (getTaskThrows.load()) throw apache::thrift::TApplicationException("getTask broke");
  std::lock_guard<std::mutex> lock(mutex_);
  if (group.empty()) return;
  const bool isUpload = uploadGroups_.count(group) != 0;
  std::deque<std::array<int64_t, 3>>& steps = isUpload ? uploadSteps_ : downloadSteps_;
  if (steps.empty()) return;  // unknown to the service
  std::array<int64_t, 3> step = steps.front();
  if (steps.size() > 1) steps.pop_front();
  // A negative size leaves the reply untouched. The step was already popped if others follow it,
  // so the task can reappear on the next poll.
  if (step[1] < 0) return;  // gone from the list: finished or deleted
  // Qualified because the member function record hides the free one here.
  out = edittest::record(group, step);
  if (!isUpload && step[0] == step[1] && step[2] == 0 && !content_.empty() && !downloadFolder_.empty()) {
    const std::string file = native(Utility::utf8ToWide(downloadFolder_ + "\\" + downloadTarget_));
    // An existing file is kept, so that repeated polls of the finished step do not overwrite what
    // a test has edited since.
    if (!vendrel::test::nativeExists(file)) vendrel::test::writeFile(file, content_);
  }
}

int32_t ScriptedProxy::upload(const std::string& localPath, int64_t remoteParentId, int64_t userId, int32_t userType,
                              const std::string& group) {
  ProxyCall call;
  call.method = "upload";
  call.localPath = localPath;
  call.parentId = remoteParentId;
  call.ownerId = userId;
  call.userType = userType;
  call.group = group;
  record(call);
  int result = uploadResult.load();
  std::lock_guard<std::mutex> lock(mutex_);
  // Only an accepted upload switches its group to the upload steps.
  if (result == 0) uploadGroups_[group] = true;
  return result;
}

int32_t ScriptedProxy::resumeTask(const std::string& group) {
  ProxyCall call;
  call.method = "resumeTask";
  call.group = group;
  record(call);
  return resumeResult.load();
}

// A non-zero existsResult overrides the script. Otherwise this looks at the front step without
// consuming it, so it sees what the next getTask would report: with {4, 4, 0} and {0, -1, 0}, one
// poll is enough to make the task absent here.
int32_t ScriptedProxy::isTaskExist(const std::string& group) {
  ProxyCall call;
  call.method = "isTaskExist";
  call.group = group;
  record(call);
  if (existsResult.load() != 0) return existsResult.load();
  std::lock_guard<std::mutex> lock(mutex_);
  const std::deque<std::array<int64_t, 3>>& steps = uploadGroups_.count(group) != 0 ? uploadSteps_ : downloadSteps_;
  if (group.empty() || steps.empty() || steps.front()[1] < 0) return -9301;
  return 0;
}

int32_t ScriptedProxy::delTask(const std::string& group) {
  ProxyCall call;
  call.method = "delTask";
  call.group = group;
  record(call);
  return delResult.load();
}

void ScriptedProxy::ReleaseFileLockStatus(int64_t fileid, int64_t ownerid, int64_t parentid, const std::string& name) {
  ProxyCall call;
  call.method = "ReleaseFileLockStatus";
  call.fileId = fileid;
  call.ownerId = ownerid;
  call.parentId = parentid;
  call.target = name;
  record(call);
  // Counts down: with 2, the first two calls throw and the third succeeds. The failed calls are
  // recorded too.
  if (releaseFailures.load() > 0) {
    --releaseFailures;
    throw apache::thrift::TApplicationException("release broke");
  }
}

// Port 0 lets the system choose a free port, which the listen callback reads back on the server
// thread. The constructor waits for it before publishing the number in the environment, where the
// code under test is to find it.
FakeProxy::FakeProxy() : handler_(std::make_shared<ScriptedProxy>()) {
  auto socket = std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", 0);
  socket->setListenCallback([this](THRIFT_SOCKET fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) port_ = ntohs(address.sin_port);
  });
  server_ = std::make_shared<apache::thrift::server::TThreadedServer>(
      std::make_shared<SevrinThriftService::ThriftServiceProcessor>(handler_), socket,
      std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
      std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
  thread_ = std::thread([this] { server_->serve(); });
  vendrel::test::waitUntil([this] { return port_.load() != 0; });
  env_.reset(new vendrel::test::ScopedEnv("VENDREL_PROXY_PORT", std::to_string(port_.load())));
}

FakeProxy::~FakeProxy() { stop(); }

// May be called before the destructor to take the proxy away in mid-test; after the join the
// thread is no longer joinable, so a second call does nothing.
void FakeProxy::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

// Binds without ever calling listen: connections to the port are refused, while holding the socket
// keeps others from being given the number.
ClosedPort::ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback port could be held";
    return;
  }
  port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

// Advances only while somebody sleeps on the clock, so time stands still for running code. After a
// step it waits up to 20 times 100 microseconds for the sleepers to leave, which keeps one sleep
// from being charged several steps.
ClockPump::ClockPump(platform::ManualClock& clock, uint64_t stepMs) : clock_(clock), scoped_(clock) {
  thread_ = std::thread([this, stepMs] {
    while (!stop_.load()) {
      if (clock_.sleepers() > 0) {
        clock_.advance(stepMs);
        // Give the sleeper a moment to wake before looking again.
        for (int i = 0; i < 20 && clock_.sleepers() > 0; ++i)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
}

// The thread uses the clock by reference, so it must be joined while the clock still exists.
ClockPump::~ClockPump() {
  stop_ = true;
  thread_.join();
}

ScriptedMessageBoxes::ScriptedMessageBoxes() { setMessageBoxes(this); }

// Resets to null, not to an earlier handler, so the lifetimes of two such objects must not
// overlap.
ScriptedMessageBoxes::~ScriptedMessageBoxes() { setMessageBoxes(nullptr); }

MessageAnswer ScriptedMessageBoxes::show(const std::wstring& text, const std::wstring& caption,
                                         MessageButtons buttons) {
  // Runs before the lock is taken, so the hook may call shown() or captions(); they do not yet
  // include this box.
  if (onShow) onShow();
  std::lock_guard<std::mutex> lock(mutex_);
  texts_.push_back(text);
  captions_.push_back(caption);
  // A box with only an OK button ignores the scripted answer.
  if (buttons == MessageButtons::kOk) return MessageAnswer::kOk;
  return answer;
}

std::vector<std::wstring> ScriptedMessageBoxes::shown() {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_;
}

std::vector<std::wstring> ScriptedMessageBoxes::captions() {
  std::lock_guard<std::mutex> lock(mutex_);
  return captions_;
}

std::string makeProgramDir(const vendrel::test::TestDrives& drives) {
  const std::string folder = drives.root('C') + "/program";
  std::filesystem::create_directories(folder);
  return folder;
}

std::string native(const std::wstring& path) {
  std::string out;
  platform::nativePathOf(path, out);
  return out;
}

// Shifts the file's own time instead of using the present, so the change is visible at once,
// however coarse the file system's timestamps are.
void touchLater(const std::string& path, int seconds) {
  namespace fs = std::filesystem;
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

// A folder that cannot be opened gives an empty list instead of an exception. The order of the
// names is unspecified.
std::vector<std::string> listFolder(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace edittest
