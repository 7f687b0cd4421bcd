// The proxy client of the edit window: one connection per call.
#include "editwindow/WardleWindowClient.h"

#include <cstdlib>
#include <exception>
#include <functional>

#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "idl/RpcEndpoints.h"
#include "idl/ThriftService.h"

using apache::thrift::TException;

namespace {

constexpr const char* kLogCategory = "WardleWindows";

// Opens a connection, runs `call` on the client, closes the connection.
// Returns `call`'s result, or -2 when a Thrift exception was raised.
int callOnce(WardleWindowClient& client, const char* method, const std::function<int()>& call) {
  // A failed open returns here, so `call` never runs without a connection and the caller gets
  // OpenConnection's code unchanged.
  int opened = client.OpenConnection();
  if (opened != RC_OK) return opened;
  try {
    // The result is kept before closing, and CloseConnection's own code is dropped: trouble while
    // closing does not turn an answered request into a failure.
    int result = call();
    client.CloseConnection();
    return result;
  } catch (const TException& e) {
    // An exception can come after the request was sent, for instance when the reply is lost, so -2
    // does not prove that the service did nothing.
    VD_LOG_AS(std::string("WardleWindowClient::") + method, LEVEL_ERROR, RC_PROXY_UNREACHABLE, "%s failed: %s", method,
              e.what());
    client.CloseConnection();
    return RC_PROXY_UNREACHABLE;
  }
}

}  // namespace

// Each layer is built from the member before it, so the declaration order in the class must stay
// socket, transport, protocol, client. Nothing connects yet; the port is fetched once, here, and
// kept as text for both atoi and the log line.
WardleWindowClient::WardleWindowClient()
    : socket_(std::make_shared<apache::thrift::transport::TSocket>()),
      transport_(std::make_shared<apache::thrift::transport::TBufferedTransport>(socket_)),
      protocol_(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport_)),
      client_(std::make_shared<SevrinThriftService::ThriftServiceClient>(protocol_)),
      port_(std::to_string(rpc::sevrinThriftServicePort())) {}

WardleWindowClient::~WardleWindowClient() = default;

int WardleWindowClient::OpenConnection() {
  try {
    socket_->setHost(rpc::kRpcHost);
    socket_->setPort(std::atoi(port_.c_str()));
    // The buffered transport passes open on to this same socket, which returns at once when it is
    // already open, so the second call makes no second connection.
    socket_->open();
    transport_->open();
    return RC_OK;
  } catch (const TException& e) {
    VD_LOG_AS("WardleWindowClient::OpenConnection", LEVEL_ERROR, RC_PROXY_UNREACHABLE, "cannot connect to %s:%s: %s",
              rpc::kRpcHost, port_.c_str(), e.what());
    return RC_PROXY_UNREACHABLE;
  }
}

int WardleWindowClient::CloseConnection() {
  try {
    // The transport goes first because closing it flushes its buffer through the socket, which
    // must still be open then.
    transport_->close();
    socket_->close();
    return RC_OK;
  } catch (const TException&) {
    return RC_PROXY_UNREACHABLE;
  }
}

int WardleWindowClient::downloadFile(int64_t fileId, int64_t ownerId, const std::string& target,
                                     const std::string& localFolder, const std::string& group) {
  // Capturing by reference works because callOnce runs the lambda before it returns.
  return callOnce(*this, "downloadFile", [&] {
    return client_->downloadFile(fileId, 0, ownerId, target, SevrinThriftService::File_Type::File_Type_File,
                                 localFolder, group);
  });
}

int WardleWindowClient::getTask(const std::string& group, WardleTaskInfo& info) {
  return callOnce(*this, "getTask", [&] {
    SevrinThriftService::TransTask_RootNode node;
    // An exception leaves the lambda here, before the first assignment to `info`. RC_OK below
    // means only that a reply was read: a failed task shows in errorCode, and GetTaskProgress
    // checks for an empty group itself.
    client_->getTask(node, group);
    info.group = node.group;
    info.name = node.name;
    info.size = node.size;
    info.transedSize = node.transedSize;
    info.status = node.status;
    info.errorCode = node.errorCode;
    return RC_OK;
  });
}

int WardleWindowClient::upload(const std::string& localPath, int64_t remoteParentId, int64_t userId, int32_t userType,
                               const std::string& group) {
  return callOnce(*this, "upload", [&] { return client_->upload(localPath, remoteParentId, userId, userType, group); });
}

int WardleWindowClient::isTaskExist(const std::string& group) {
  // Here -2 says nothing about the group; GetTaskProgress takes only RC_TASK_NOT_FOUND as proof
  // that it has left the list.
  return callOnce(*this, "isTaskExist", [&] { return client_->isTaskExist(group); });
}

int WardleWindowClient::resumeTask(const std::string& group) {
  return callOnce(*this, "resumeTask", [&] { return client_->resumeTask(group); });
}

int WardleWindowClient::delTask(const std::string& group) {
  return callOnce(*this, "delTask", [&] { return client_->delTask(group); });
}

int WardleWindowClient::ReleaseFileLockStatus(int64_t fileId, int64_t ownerId, int64_t parentId,
                                              const std::wstring& fileName) {
  const std::string name = Utility::wideToUtf8(fileName);
  return callOnce(*this, "ReleaseFileLockStatus", [&] {
    // ReleaseEditLock may move the task to EDIT_TASK_DONE on the 0 that follows, so an exception
    // here must keep surfacing as -2.
    client_->ReleaseFileLockStatus(fileId, ownerId, parentId, name);
    return RC_OK;
  });
}
