// The thread-pool server both RPC services run on the loopback host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace apache {
namespace thrift {
class TProcessor;
namespace concurrency {
class ThreadManager;
}
namespace server {
class TThreadPoolServer;
}
}  // namespace thrift
}  // namespace apache

// The largest string (bytes) and list (items) a request may carry.
constexpr int32_t kRpcStringLimit = 64 * 1024 * 1024;
constexpr int32_t kRpcContainerLimit = 1000000;

// A server for `processor` on the RPC host at `port`: a peer-checked socket
// (refusals logged under `logCategory`), buffered transport, the binary
// protocol with strict writes and lenient reads, and a started thread manager
// of `workers` workers, handed back in `threadManager` so that a caller can
// stop it when the server is never served.
std::shared_ptr<apache::thrift::server::TThreadPoolServer> makeRpcPoolServer(
    std::shared_ptr<apache::thrift::TProcessor> processor, int port, std::size_t workers,
    const std::string& logCategory, std::shared_ptr<apache::thrift::concurrency::ThreadManager>& threadManager);
