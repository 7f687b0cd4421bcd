#include "rpchelpers/RpcPoolServer.h"

#include <thrift/TProcessor.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/concurrency/ThreadManager.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TBufferTransports.h>

#include "idl/RpcEndpoints.h"
#include "rpchelpers/PeerCheckedServerSocket.h"

using apache::thrift::TProcessor;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::concurrency::ThreadManager;
using apache::thrift::protocol::TBinaryProtocolFactory;
using apache::thrift::server::TThreadPoolServer;
using apache::thrift::transport::TBufferedTransportFactory;

std::shared_ptr<TThreadPoolServer> makeRpcPoolServer(std::shared_ptr<TProcessor> processor, int port,
                                                     std::size_t workers, const std::string& logCategory,
                                                     std::shared_ptr<ThreadManager>& threadManager) {
  std::shared_ptr<PeerCheckedServerSocket> serverSocket =
      std::make_shared<PeerCheckedServerSocket>(rpc::kRpcHost, port, rpcPeerResolver(), logCategory);
  std::shared_ptr<TBufferedTransportFactory> transportFactory = std::make_shared<TBufferedTransportFactory>();
  // A frame may announce any string or list size; bounding them makes the
  // protocol refuse a hostile size before anything is allocated for it.
  std::shared_ptr<TBinaryProtocolFactory> protocolFactory =
      std::make_shared<TBinaryProtocolFactory>(kRpcStringLimit, kRpcContainerLimit, false, true);
  threadManager = ThreadManager::newSimpleThreadManager(workers, 0);
  threadManager->threadFactory(std::make_shared<ThreadFactory>(false));
  threadManager->start();
  return std::make_shared<TThreadPoolServer>(processor, serverSocket, transportFactory, protocolFactory, threadManager);
}
