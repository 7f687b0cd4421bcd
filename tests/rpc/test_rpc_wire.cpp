// The wire rules of both services, over real sockets with real Thrift
// clients: the generated processors behind the services' own server, with
// handlers that record what reaches them; and the clients that must not
// keep that server from others: silent ones, slow ones, ones that never
// read their replies.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TBufferTransports.h>

#include "idl/ThriftService.h"
#include "idl/VDThriftService.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "platform/PeerCredentials.h"
#include "tests/rpc/RpcTestSupport.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/RpcPoolServer.h"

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
  // A reply far larger than the socket buffers hold, one letter throughout;
  // every other one is given up to the server, which sends it as it stands.
  void GetTransferringList(std::string& out) override {
    const int n = listCalls++;
    out.assign(4 << 20, static_cast<char>('a' + n % 26));
    if (n % 2 == 1) donateRpcReply(out);
  }
  std::atomic<int> listCalls{0};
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
  TestServer(std::shared_ptr<apache::thrift::TProcessor> processor, std::shared_ptr<platform::PeerUidResolver> resolver,
             size_t workers = 4)
      : port(0) {
    server_ = std::make_shared<RpcPoolServer>(processor, "127.0.0.1", 0, workers, resolver, "Test");
    thread_ = std::thread([this] { server_->serve(); });
    port = rpctest::listeningPort(*server_);
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int port;

 private:
  std::shared_ptr<RpcPoolServer> server_;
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

// The bytes of one such call.
std::string callBytes(const std::string& name, int32_t seq, int16_t fieldId, const std::string& text) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  sendCall(protocol, name, seq, fieldId, T_STRING, text);
  return buffer->getBufferAsString();
}

// Sends raw bytes on a client's socket, each write going out at once.
template <class Client>
void sendRaw(Connected<Client>& client, const std::string& bytes) {
  const int fd = client.socket->getSocketFD();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads one reply message and skips its body; gives its type and sequence.
std::pair<apache::thrift::protocol::TMessageType, int32_t> readReply(TProtocol& in) {
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t seq = 0;
  in.readMessageBegin(name, type, seq);
  in.skip(apache::thrift::protocol::T_STRUCT);
  in.readMessageEnd();
  return {type, seq};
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

TEST_F(VDWireTest, CallsSentTogetherAreAnsweredInOrder) {
  Connected<VDThriftServiceClient> client(server_.port);
  sendRaw(client, callBytes("Setting", 1, -1, "{\"n\":1}") + callBytes("NoSuchMethod", 2, 1, "x") +
                      callBytes("Setting", 3, -1, "{\"n\":3}"));
  using apache::thrift::protocol::T_EXCEPTION;
  EXPECT_EQ(readReply(*client.protocol), std::make_pair(T_REPLY, 1));
  EXPECT_EQ(readReply(*client.protocol), std::make_pair(T_EXCEPTION, 2));
  EXPECT_EQ(readReply(*client.protocol), std::make_pair(T_REPLY, 3));
  EXPECT_EQ(handler_->settingCalls, 2);
  EXPECT_EQ(handler_->setting, "{\"n\":3}");
}

// Two workers and many clients that give them nothing to do: ones that
// never send, ones whose call has only partly arrived (cut at every third
// byte), ones that never read their large replies. A new client is still
// answered at once, and each partial call is answered when its last byte
// comes in, the slow clients sending a byte each in turn.
TEST(PoolServer, SilentSlowAndNonReadingClientsHoldNoWorker) {
  vendrel::test::TestDrives drives;
  auto handler = std::make_shared<RecordingVDHandler>();
  TestServer server(std::make_shared<VDThriftServiceProcessor>(handler), nullptr, 2);
  using Client = Connected<VDThriftServiceClient>;
  std::vector<std::unique_ptr<Client>> silent, slow, deaf;
  for (int i = 0; i < 6; ++i) silent.emplace_back(new Client(server.port));
  for (int i = 0; i < 3; ++i) {
    deaf.emplace_back(new Client(server.port));
    std::string calls;
    for (int32_t seq = 0; seq < 8; ++seq) calls += callBytes("GetTransferringList", seq, 1, "");
    sendRaw(*deaf.back(), calls);
  }
  const std::string call = callBytes("Setting", 5, -1, "{\"slow\":1}");
  std::vector<size_t> cuts;
  for (size_t cut = 1; cut < call.size(); cut += 3) {
    slow.emplace_back(new Client(server.port));
    sendRaw(*slow.back(), call.substr(0, cut));
    cuts.push_back(cut);
  }

  Client fresh(server.port);
  EXPECT_EQ(fresh->Setting("{}"), 7);

  for (size_t at = 1; at < call.size(); ++at) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (at >= cuts[i]) sendRaw(*slow[i], call.substr(at, 1));
    }
  }
  for (std::unique_ptr<Client>& c : slow) EXPECT_EQ(readReply(*c->protocol), std::make_pair(T_REPLY, 5));
  EXPECT_EQ(handler->settingCalls, static_cast<int>(1 + slow.size()));
  EXPECT_EQ(handler->setting, "{\"slow\":1}");
  // The replies that waited for their readers are whole, given up or not.
  for (std::unique_ptr<Client>& c : deaf) {
    for (int i = 0; i < 8; ++i) {
      std::string list;
      c->client->recv_GetTransferringList(list);
      ASSERT_EQ(list.size(), 4u << 20);
      EXPECT_TRUE(list == std::string(list.size(), list[0])) << "a reply of mixed bytes";
    }
  }
  EXPECT_EQ(handler->listCalls.load(), 24);
}

// Writes each list into the memory of the last long reply sent, as the
// service's list does; each reply is one letter throughout.
class SpareReplyHandler : public VendrelTransThriftService {
 public:
  explicit SpareReplyHandler(std::vector<size_t> replySizes) : sizes(std::move(replySizes)) {}
  void GetTransferringList(std::string& out) override {
    std::lock_guard<std::mutex> guard(lock);
    const size_t call = capacities.size();
    takeRpcReplySpare(out);
    capacities.push_back(out.capacity());
    out.append(sizes[call % sizes.size()], static_cast<char>('a' + call));
    donateRpcReply(out);
  }
  const std::vector<size_t> sizes;
  std::mutex lock;
  std::vector<size_t> capacities;
};

TEST(PoolServer, ALongReplyIsWrittenIntoTheMemoryOfTheLastOneSentAndCarriesNothingOfIt) {
  vendrel::test::TestDrives drives;
  struct Case {
    std::vector<size_t> sizes;
    // (reply, the capacity it took at least)
    std::vector<std::pair<size_t, size_t>> took;
  };
  const Case cases[] = {
      // The second reply took the first one's memory, the fifth the largest's.
      {{6u << 20, 5u << 20, 7u << 20, 1000, 6u << 20}, {{1, 6u << 20}, {4, 7u << 20}}},
      // A reply of a few MiB is a mapping of its own too (the list of ten
      // thousand tasks is 2.6 MB).
      {{3u << 20, (2u << 20) + 1000}, {{1, 3u << 20}}},
  };
  for (const Case& k : cases) {
    dropRpcReplySpare();
    auto handler = std::make_shared<SpareReplyHandler>(k.sizes);
    TestServer server(std::make_shared<VDThriftServiceProcessor>(handler), nullptr, 2);
    Connected<VDThriftServiceClient> client(server.port);
    for (size_t i = 0; i < handler->sizes.size(); ++i) {
      std::string list;
      client->GetTransferringList(list);
      ASSERT_EQ(list.size(), handler->sizes[i]);
      EXPECT_TRUE(list == std::string(list.size(), static_cast<char>('a' + i))) << "reply " << i;
    }
    std::lock_guard<std::mutex> guard(handler->lock);
    for (const auto& took : k.took) EXPECT_GE(handler->capacities[took.first], took.second) << "reply " << took.first;
  }
  dropRpcReplySpare();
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
