// The wire rules of both services, over real sockets with real Thrift
// clients: the generated processors behind the servers' own listening
// socket, with handlers that record what reaches them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <thrift/TApplicationException.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/server/TThreadPoolServer.h>

#include "idl/ThriftService.h"
#include "idl/VDThriftService.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "tests/rpc/RpcTestSupport.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/PeerCheckedServerSocket.h"

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_REPLY;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TTransportException;
using rpctest::Connected;

namespace {

// A resolver that answers one uid for every connection.
class FakeResolver : public platform::PeerUidResolver {
 public:
  explicit FakeResolver(uint32_t uid) : uid_(uid) {}
  bool peerUid(int, uint32_t& uid) override {
    ++calls;
    uid = uid_;
    return true;
  }
  std::atomic<int> calls{0};

 private:
  uint32_t uid_;
};

// Records the arguments of the calls that the wire tests make.
class RecordingVDHandler : public VendrelTransThriftService {
 public:
  int32_t Setting(const std::string& json) override {
    std::lock_guard<std::mutex> g(lock);
    setting = json;
    ++settingCalls;
    return 7;
  }
  int32_t Upload(const std::string&) override { throw std::runtime_error("upload broke"); }
  std::mutex lock;
  std::string setting;
  int settingCalls = 0;
};

class RecordingProxyHandler : public ThriftServiceImpl {
 public:
  bool checkFileExist(const int64_t fileId) override {
    lastFileId = fileId;
    return fileId == 42;
  }
  int32_t upload(const std::string& path, const int64_t parent, const int64_t user, const int32_t userType,
                 const std::string& group) override {
    lastUserType = userType;
    lastUpload = path + "|" + std::to_string(parent) + "|" + std::to_string(user) + "|" + group;
    return 0;
  }
  void setSelectFile(const std::vector<SevrinThriftService::Select_Files>& files) override {
    selected = files.size();
    if (!files.empty()) firstSelected = files[0];
  }
  std::atomic<int64_t> lastFileId{-5};
  std::atomic<int32_t> lastUserType{-5};
  std::string lastUpload;
  size_t selected = 99;
  SevrinThriftService::Select_Files firstSelected;
};

// A server of the given processor on a free loopback port, run on a thread.
class TestServer {
 public:
  TestServer(std::shared_ptr<apache::thrift::TProcessor> processor, std::shared_ptr<platform::PeerUidResolver> resolver)
      : port(rpctest::freePort()) {
    auto threadManager = apache::thrift::concurrency::ThreadManager::newSimpleThreadManager(4, 0);
    threadManager->threadFactory(std::make_shared<apache::thrift::concurrency::ThreadFactory>(false));
    threadManager->start();
    server_ = std::make_shared<apache::thrift::server::TThreadPoolServer>(
        processor, std::make_shared<PeerCheckedServerSocket>("127.0.0.1", port, resolver, "Test"),
        std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
        std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>(0, 0, false, true), threadManager);
    thread_ = std::thread([this] { server_->serve(); });
    vendrel::test::waitUntil([this] { return rpctest::portAccepts(port); });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port;

 private:
  std::shared_ptr<apache::thrift::server::TThreadPoolServer> server_;
  std::thread thread_;
};

// Sends one call message "name" whose argument struct holds one field.
void sendCall(TProtocol& out, const std::string& name, int32_t seq, int16_t fieldId,
              apache::thrift::protocol::TType type, const std::string& text, int32_t number = 0,
              apache::thrift::protocol::TMessageType messageType = T_CALL) {
  out.writeMessageBegin(name, messageType, seq);
  out.writeStructBegin("args");
  out.writeFieldBegin("f", type, fieldId);
  if (type == T_STRING) {
    out.writeString(text);
  } else {
    out.writeI32(number);
  }
  out.writeFieldEnd();
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeMessageEnd();
  out.getTransport()->writeEnd();
  out.getTransport()->flush();
}

class VDWireTest : public ::testing::Test {
 protected:
  vendrel::test::TestDrives drives_;
  std::shared_ptr<RecordingVDHandler> handler_ = std::make_shared<RecordingVDHandler>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>(platform::currentUid());
  TestServer server_{std::make_shared<VDThriftServiceProcessor>(handler_), resolver_};
};

TEST_F(VDWireTest, SettingArrivesWithIdMinusOneAndEmptyWithIdOne) {
  Connected<VDThriftServiceClient> client(server_.port);
  EXPECT_EQ(client->Setting("{\"a\":1}"), 7);
  EXPECT_EQ(handler_->setting, "{\"a\":1}");

  sendCall(*client.protocol, "Setting", 3, 1, T_STRING, "{\"b\":2}");
  EXPECT_EQ(client->recv_Setting(), 7);
  EXPECT_EQ(handler_->setting, "");
  EXPECT_EQ(handler_->settingCalls, 2);
  EXPECT_GE(resolver_->calls.load(), 1);
}

TEST_F(VDWireTest, UnknownMethodThenValidCallOnTheSameConnection) {
  Connected<VDThriftServiceClient> client(server_.port);
  for (const char* name : {"setting", "NoSuchMethod"}) {
    sendCall(*client.protocol, name, 7, 1, T_STRING, "x");
    std::string fname;
    apache::thrift::protocol::TMessageType mtype;
    int32_t seq = 0;
    client.protocol->readMessageBegin(fname, mtype, seq);
    EXPECT_EQ(mtype, apache::thrift::protocol::T_EXCEPTION);
    EXPECT_EQ(fname, name);
    EXPECT_EQ(seq, 7);
    TApplicationException x;
    x.read(client.protocol.get());
    client.protocol->readMessageEnd();
    EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_EQ(std::string(x.what()), std::string("Invalid method name: '") + name + "'");
  }
  EXPECT_EQ(client->Setting("{}"), 7);
}

TEST_F(VDWireTest, HandlerExceptionAnswersUnknownAndKeepsTheConnection) {
  Connected<VDThriftServiceClient> client(server_.port);
  try {
    client->Upload("{}");
    FAIL() << "no exception";
  } catch (const TApplicationException& x) {
    EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN);
    EXPECT_NE(std::string(x.what()).find("upload broke"), std::string::npos);
  }
  EXPECT_EQ(client->Setting("{}"), 7);
}

TEST_F(VDWireTest, BadMessageTypeClosesTheConnection) {
  Connected<VDThriftServiceClient> client(server_.port);
  sendCall(*client.protocol, "Setting", 1, -1, T_STRING, "{}", 0, T_REPLY);
  EXPECT_THROW(client->recv_Setting(), TTransportException);
  EXPECT_EQ(handler_->settingCalls, 0);
  // The server goes on with other connections.
  Connected<VDThriftServiceClient> next(server_.port);
  EXPECT_EQ(next->Setting("{}"), 7);
}

TEST(PeerCheck, ConnectionOfAnotherUidIsClosedAndTheServerGoesOn) {
  vendrel::test::TestDrives drives;
  auto handler = std::make_shared<RecordingVDHandler>();
  auto stranger = std::make_shared<FakeResolver>(platform::currentUid() + 1);
  TestServer server(std::make_shared<VDThriftServiceProcessor>(handler), stranger);
  for (int i = 0; i < 3; ++i) {
    Connected<VDThriftServiceClient> client(server.port);
    EXPECT_THROW(client->Setting("{}"), TTransportException);
  }
  EXPECT_EQ(handler->settingCalls, 0);
  EXPECT_GE(stranger->calls.load(), 3);

  // Without a resolver (the check switched off) every peer is served.
  TestServer open(std::make_shared<VDThriftServiceProcessor>(handler), nullptr);
  Connected<VDThriftServiceClient> client(open.port);
  EXPECT_EQ(client->Setting("{}"), 7);
}

class ProxyWireTest : public ::testing::Test {
 protected:
  vendrel::test::TestDrives drives_;
  std::shared_ptr<RecordingProxyHandler> handler_ = std::make_shared<RecordingProxyHandler>();
  TestServer server_{std::make_shared<SevrinThriftService::ThriftServiceProcessor>(handler_),
                     std::make_shared<FakeResolver>(platform::currentUid())};
};

TEST_F(ProxyWireTest, MistypedAndMissingFieldsArriveAsZero) {
  Connected<SevrinThriftService::ThriftServiceClient> client(server_.port);
  EXPECT_TRUE(client->checkFileExist(42));
  EXPECT_EQ(handler_->lastFileId.load(), 42);

  // Field 1 sent as a string is skipped: the handler sees 0.
  sendCall(*client.protocol, "checkFileExist", 9, 1, T_STRING, "42");
  EXPECT_FALSE(client->recv_checkFileExist());
  EXPECT_EQ(handler_->lastFileId.load(), 0);

  // upload with only field 20 (unknown) and nothing else: all defaults.
  sendCall(*client.protocol, "upload", 10, 20, T_I32, "", 5);
  EXPECT_EQ(client->recv_upload(), 0);
  EXPECT_EQ(handler_->lastUserType.load(), 0);
  EXPECT_EQ(handler_->lastUpload, "|0|0|");

  EXPECT_EQ(client->upload("C:\\a", 3, 4, 2, "g"), 0);
  EXPECT_EQ(handler_->lastUpload, "C:\\a|3|4|g");
  EXPECT_EQ(handler_->lastUserType.load(), 2);
}

TEST_F(ProxyWireTest, VoidMethodsAnswerAnEmptyResultAndListsTravel) {
  Connected<SevrinThriftService::ThriftServiceClient> client(server_.port);
  client->setSelectFile({});
  EXPECT_EQ(handler_->selected, 0u);
  SevrinThriftService::Select_Files f;
  f.remoteid = 11;
  f.name = "名字.txt";
  f.conflict = true;
  client->setSelectFile({f, f});
  EXPECT_EQ(handler_->selected, 2u);
  EXPECT_EQ(handler_->firstSelected.name, "名字.txt");
  EXPECT_TRUE(handler_->firstSelected.conflict);
}

TEST_F(ProxyWireTest, LoggedOutAnswersOfTheHandler) {
  Connected<SevrinThriftService::ThriftServiceClient> client(server_.port);
  EXPECT_EQ(client->getServiceStatus(), SevrinThriftService::Service_Status::Service_Status_Uninitial);
  EXPECT_EQ(client->getCurrentUserId(), -1);
  EXPECT_EQ(client->pauseTask("g"), -1000);
  EXPECT_EQ(client->updateFileStatus("p", 1, 1), 4);
  SevrinThriftService::File_Node node;
  client->createFolder(node, 1, 1, 1, "n");
  EXPECT_EQ(node.id, -1);
  SevrinThriftService::TransTask_RootNode task;
  client->getTask(task, "g");
  EXPECT_EQ(task.group, "");
  EXPECT_EQ(task.size, 0);
  std::vector<SevrinThriftService::File_Node> list;
  client->listRemoteDir(list, 0, 0, 1);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(SevrinThriftService::_Service_Status_VALUES_TO_NAMES.at(4), std::string("Service_Status_Uninitial"));
}

}  // namespace
