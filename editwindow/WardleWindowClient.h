// The edit window's client of the proxy service (SevrinThriftService on the
// loopback). Every call opens a new connection, sends one request, reads the
// reply and closes the connection; any Thrift exception on the way becomes
// the result -2 (RC_PROXY_UNREACHABLE).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "editwindow/WardleTaskInfo.h"

namespace apache {
namespace thrift {
namespace transport {
class TSocket;
class TTransport;
}  // namespace transport
namespace protocol {
class TProtocol;
}  // namespace protocol
}  // namespace thrift
}  // namespace apache

namespace SevrinThriftService {
class ThriftServiceClient;
}

class WardleWindowClient {
 public:
  WardleWindowClient();
  virtual ~WardleWindowClient();
  WardleWindowClient(const WardleWindowClient&) = delete;
  WardleWindowClient& operator=(const WardleWindowClient&) = delete;

  // Connects to 127.0.0.1 on the proxy's port (21001, or VENDREL_PROXY_PORT).
  // Returns 0, or -2 when the connection failed.
  int OpenConnection();

  // Closes the transport, then the socket. Returns 0, or -2.
  int CloseConnection();

  // Queues the download of file `fileId` of `ownerId` into the folder
  // `localFolder` (UTF-8) under the name `target` (UTF-8), in task group
  // `group`. Returns the service's result, or -2.
  int downloadFile(int64_t fileId, int64_t ownerId, const std::string& target, const std::string& localFolder,
                   const std::string& group);

  // Reads the task group `group` into `info`. Returns 0 with `info` filled,
  // or -2 with `info` untouched.
  int getTask(const std::string& group, WardleTaskInfo& info);

  // Queues the upload of `localPath` (UTF-8) into the folder `remoteParentId`
  // of user `userId` of `userType`, in task group `group`. Returns the
  // service's result, or -2.
  int upload(const std::string& localPath, int64_t remoteParentId, int64_t userId, int32_t userType,
             const std::string& group);

  // Whether the service lists the task group: 0 when it does, -9301 when
  // it does not, another result when it cannot tell (no user logged in), or
  // -2.
  int isTaskExist(const std::string& group);

  // Resumes the task group. Returns the service's result, or -2.
  int resumeTask(const std::string& group);

  // Deletes the task group. Returns the service's result, or -2.
  int delTask(const std::string& group);

  // Releases the server's edit lock of the file. Returns 0 when the service
  // answered, or -2.
  int ReleaseFileLockStatus(int64_t fileId, int64_t ownerId, int64_t parentId, const std::wstring& fileName);

 private:
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol_;
  std::shared_ptr<SevrinThriftService::ThriftServiceClient> client_;
  std::string port_;
};
