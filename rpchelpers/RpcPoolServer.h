// The server both RPC services run on the loopback host.
//
// One thread (the one that calls serve()) waits on all the sockets at once:
// it accepts and peer-checks connections, reads whatever bytes arrive and
// writes the replies, never blocking on one client. A call goes to the pool
// of workers only once its whole message has arrived, so an idle client, or
// one that sends its request a byte at a time, holds no worker; it holds a
// descriptor and its few buffered bytes. The workers run the processor on
// the complete message and hand the reply back to the socket thread.
//
// What clients can make it hold is bounded. A message is read as it comes
// in, each byte once, and refused (the connection closed) as soon as it is
// malformed, of a type other than a call or a one-way call, or longer than
// kRpcMessageLimit; the requests held for all connections are bounded too.
// A connection is not read while its reply waits for its client to read it,
// and past a bound of reply bytes held for all connections, those whose
// clients have taken nothing for the longest are closed (logged). A
// connection's socket is given a small send buffer (128 KiB): a client that
// does not read holds little of the machine's socket memory, and one write
// of a long reply stays short; a round of the socket thread writes at most
// a few of the connections in the middle of a long reply (those written the
// longest ago first), after everything else that is ready. Past the
// bound of request bytes, the connection with the most bytes of an
// unfinished call is closed, so that long requests cannot crowd out short
// ones. A round of the socket thread reads at most a few of the connections
// in the middle of a long message (64 KiB each, those read the longest ago
// first), after everything else that is ready: the others' calls do not
// wait for the memory that long requests take.
//
// The workers are shared so that a call does not wait behind other
// clients' backlog: calls of one method, and calls of the methods that run
// long (each of their last four calls took 50 ms or more, or a call running
// now has taken that long), take at most all but a quarter (at least one)
// of the workers at once; the others run calls of other, quick methods. A
// free worker takes, of the waiting calls within those shares, one of the
// method with the fewest calls running (of those, the first that came): a
// call of a method with nothing running goes before every other method's
// backlog. A quick call therefore waits for a worker to come free, not for
// the calls queued before it; a quick method that the load of the machine
// held up now and then stays quick, and one misjudged long waits for the
// next long call running to end, not for those waiting. At most a fixed number of calls of
// each kind (long, quick) wait for a worker: a call beyond them is answered
// at once with an exception ("the server is busy"). A client that closes
// its connection while its call waits takes the call out of the queue; a
// call already running ends and its reply is dropped.
//
// While the process has no more descriptors free than the transfers take
// at once (kRpcTransferDescriptors, or an eighth of its limit up to 256
// when that is more), the server accepts nobody, so that the transfers
// still get their files and sockets; one warning per such episode names
// the limit.
//
// The wire is unchanged: the binary protocol (strict writes, lenient reads)
// over a plain byte stream, as the buffered transport carries it. The calls
// of one connection are processed one after another, in order; calls of
// different connections run in parallel on the workers.
//
// Threads: serve() runs the socket loop on its caller's thread and owns the
// workers, which it starts after the socket listens and joins before it
// returns. stop() may be called from any thread at any time, also before
// serve(): serve() then returns at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace apache {
namespace thrift {
class TProcessor;
}  // namespace thrift
}  // namespace apache

namespace platform {
class PeerUidResolver;
}

// The largest string (bytes) and list (items) a request may carry, and the
// largest request message (bytes; the longest call the clients make, an
// upload list of 100,000 items, is about 5 MB).
constexpr int32_t kRpcStringLimit = 64 * 1024 * 1024;
constexpr int32_t kRpcContainerLimit = 1000000;
constexpr size_t kRpcMessageLimit = 64u << 20;
// The descriptors the transfers take at once beyond those the program keeps
// between transfers, at the shipped three transfer threads (measured with
// bench/bench_rpc_heavy.py: an upload and a download of 300 small files and
// four of 24 MiB took 16 beyond the idle set at their peak, 6 files, 3 of
// the task tables and 7 sockets; 6 of those sockets stay open afterwards,
// kept for the next transfers).
constexpr uint64_t kRpcTransferDescriptors = 10;

// The request bytes a server holds for all its connections together
// (messages still coming in, waiting for a worker or being run).
constexpr size_t kRpcRequestBytesHeld = 256u << 20;

class RpcPoolServer {
 public:
  // A server of `processor` on `host`:`port` with `workers` workers. A null
  // resolver serves every peer; otherwise a connection whose peer does not
  // run under this process's uid is closed at once and logged under
  // `logCategory`.
  RpcPoolServer(std::shared_ptr<apache::thrift::TProcessor> processor, const std::string& host, int port,
                std::size_t workers, std::shared_ptr<platform::PeerUidResolver> resolver, std::string logCategory);
  ~RpcPoolServer();
  RpcPoolServer(const RpcPoolServer&) = delete;
  RpcPoolServer& operator=(const RpcPoolServer&) = delete;

  // Listens and serves until stop(). Throws the transport's exception when
  // the socket cannot be bound or put to listen ("Could not bind: ...").
  // On return every connection is closed and every call has ended.
  void serve();

  // Makes serve() return: its connections are closed and the calls already
  // running end first. A stop before serve() is kept.
  void stop();

  // The port serve() listens on (the one the system chose for port 0), or 0
  // before it listens.
  int port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// For a handler running on a worker, just before it returns `reply` as its
// call's result: the server sends that text as it stands instead of copying
// it into the reply message, and `reply` is empty once the message is
// written. Worth it for long texts; does nothing outside a worker's call.
void donateRpcReply(std::string& reply);

// The memory of the longest donated reply sent so far (at least 1 MiB),
// kept after its send for the next long reply: `into` takes it, emptied,
// when it is larger than what `into` holds. A reply the heap maps as a
// block of its own (the program maps every block of a MiB and more) would
// otherwise be a fresh mapping on every call, each of its pages faulted in
// anew. dropRpcReplySpare lets it go.
void takeRpcReplySpare(std::string& into);
void dropRpcReplySpare();

// The server of a service: the RPC host at `port`, the peer check of the
// program-wide Config.ini (refusals logged under `logCategory`) and
// `workers` workers.
std::shared_ptr<RpcPoolServer> makeRpcPoolServer(std::shared_ptr<apache::thrift::TProcessor> processor, int port,
                                                 std::size_t workers, const std::string& logCategory);
