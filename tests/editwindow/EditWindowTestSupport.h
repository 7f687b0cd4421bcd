// Helpers of the edit-window tests: a proxy service on the loopback with a
// scripted handler, a pump that moves a manual clock whenever the code under
// test sleeps on it, and scripted message boxes.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "editwindow/MessageBoxes.h"
#include "idl/ThriftService.h"
#include "platform/ManualClock.h"
#include "tests/support/TestSupport.h"

namespace apache {
namespace thrift {
namespace server {
class TThreadedServer;
}
}  // namespace thrift
}  // namespace apache

namespace edittest {

// One request that reached the fake proxy.
struct ProxyCall {
  std::string method;
  int64_t fileId = 0, ownerId = 0, parentId = 0, size = -1;
  int32_t userType = 0, fileType = -1;
  std::string target, localPath, group;
};

// A SevrinThriftService handler whose answers the test scripts. Unknown
// groups are answered like the real service answers them: an empty record.
class ScriptedProxy : public SevrinThriftService::ThriftServiceNull {
 public:
  int32_t downloadFile(int64_t fileid, int64_t size, int64_t ownerid, const std::string& target,
                       SevrinThriftService::File_Type::type fileType, const std::string& localpath,
                       const std::string& group) override;
  void getTask(SevrinThriftService::TransTask_RootNode& out, const std::string& group) override;
  int32_t upload(const std::string& localPath, int64_t remoteParentId, int64_t userId, int32_t userType,
                 const std::string& group) override;
  int32_t resumeTask(const std::string& group) override;
  int32_t delTask(const std::string& group) override;
  // Whether the group is listed as the script's current answer says:
  // -9301 (not found) for a group answered as not listed, else 0; a set
  // `existsResult` answers instead (a service that is not logged in).
  int32_t isTaskExist(const std::string& group) override;
  void ReleaseFileLockStatus(int64_t fileid, int64_t ownerid, int64_t parentid, const std::string& name) override;

  // Script: the answers of the next getTask calls of any download group as
  // (transferred, size, error code); the last one repeats. A size below 0
  // answers as for a group the service does not list (an empty record). When a record
  // with transferred == size and no error is answered, the file (if
  // `content` is set) is written into the folder of the download request.
  void scriptDownload(std::vector<std::array<int64_t, 3>> steps, const std::string& content = "data");
  // Script: the answers of getTask for upload groups (same form; no file).
  void scriptUpload(std::vector<std::array<int64_t, 3>> steps);

  std::atomic<int> downloadResult{0};
  std::atomic<int> uploadResult{0};
  std::atomic<int> resumeResult{0};
  std::atomic<int> delResult{0};
  std::atomic<int> releaseFailures{0};  // the next N releases answer an exception
  std::atomic<bool> getTaskThrows{false};
  std::atomic<int> existsResult{0};  // when non-zero: the answer of isTaskExist

  std::vector<ProxyCall> calls(const std::string& method);
  int count(const std::string& method) { return static_cast<int>(calls(method).size()); }

 private:
  void record(const ProxyCall& call);
  std::mutex mutex_;
  std::vector<ProxyCall> calls_;
  std::deque<std::array<int64_t, 3>> downloadSteps_;
  std::deque<std::array<int64_t, 3>> uploadSteps_;
  std::string content_ = "data";
  std::string downloadFolder_, downloadTarget_;
  std::map<std::string, bool> uploadGroups_;
};

// The proxy service on a free loopback port, with VENDREL_PROXY_PORT set to
// it for the scope.
class FakeProxy {
 public:
  FakeProxy();
  ~FakeProxy();
  int port() const { return port_; }
  ScriptedProxy& handler() { return *handler_; }
  // Ends serving (the port is free again afterwards).
  void stop();

 private:
  std::shared_ptr<ScriptedProxy> handler_;
  std::shared_ptr<apache::thrift::server::TThreadedServer> server_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::unique_ptr<vendrel::test::ScopedEnv> env_;
};

// A loopback port that nothing listens on for as long as this lives: the
// socket holds the port bound without listening, so a connection to it is
// refused and no other program can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Moves the clock on by `stepMs` whenever a thread sleeps on it, until the
// pump goes away. Installs the clock for its scope.
class ClockPump {
 public:
  explicit ClockPump(platform::ManualClock& clock, uint64_t stepMs = 1000);
  ~ClockPump();

 private:
  platform::ManualClock& clock_;
  vendrel::test::ScopedClock scoped_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Message boxes answered by the test; each shown text is recorded.
class ScriptedMessageBoxes : public MessageBoxes {
 public:
  ScriptedMessageBoxes();
  ~ScriptedMessageBoxes() override;
  MessageAnswer show(const std::wstring& text, const std::wstring& caption, MessageButtons buttons) override;
  std::vector<std::wstring> shown();
  std::vector<std::wstring> captions();
  MessageAnswer answer = MessageAnswer::kNo;
  // Runs (on the showing thread) before each box is answered.
  std::function<void()> onShow;

 private:
  std::mutex mutex_;
  std::vector<std::wstring> texts_, captions_;
};

// Creates the folder "program" on drive C: of `drives` and returns it.
std::string makeProgramDir(const vendrel::test::TestDrives& drives);

// A present-day FILETIME for the manual clocks of the tests.
constexpr int64_t kTestFileTime = 133500000000000000LL;

// The native path of a Windows-form path of the test drives.
std::string native(const std::wstring& path);

// Moves the last-write time of the native file `path` by `seconds`.
void touchLater(const std::string& path, int seconds);

// The names in the native folder `folder` (none when it is missing).
std::vector<std::string> listFolder(const std::string& folder);

}  // namespace edittest
