// Receiving a request body for the fake cloud server's transport: into memory
// or into a file of the data folder, with the digests the body plan asks for
// and, for the request record, a kept copy within a byte budget.
//
// The transport asks for space, fills it from the socket and commits it.
// Into a file, each filled buffer is written at once and handed to a digest
// thread, so hashing a large upload overlaps with receiving it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadAnnotations.h"
#include "tools/devserver/Router.h"

namespace devserver {

// An incremental MD5 or SHA-1 digest.
class StreamDigest {
 public:
  enum Kind { Md5, Sha1 };
  explicit StreamDigest(Kind kind);
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  void update(const char* data, std::size_t size);
  // Returns the lower-case hex digest ("" after a failure).
  std::string finish();
  // Makes this digest the state of `other` (as if fed the same bytes);
  // false when that fails (the digest then fails too).
  bool copyFrom(const StreamDigest& other);

 private:
  void* ctx_ = nullptr;
  bool ok_ = true;
};

// A thread that runs one job at a time for the bodies of one connection, so
// that a request does not start a thread of its own to hash its body.
class DigestWorker {
 public:
  DigestWorker() = default;
  ~DigestWorker();
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;

  // Runs `job` on the worker's thread (started at the first job); false
  // when no thread could be started.
  bool start(std::function<void()> job);
  // Returns once the job started last has returned.
  void wait();

 private:
  void loop();
  std::thread thread_;
  locking::Mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> job_ GUARDED_BY(mutex_);
  bool busy_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

class BodyReceiver {
 public:
  // `plan` says where the body goes and which digests to compute;
  // `recordSha1` adds the SHA-1 for the request record; `keepUpTo` is how
  // many bytes of the body may be kept for the record (0: none).
  // `spoolPath` is the file used when plan.toFile is set.
  // `worker` (may be null) hashes a file body on its thread while the body
  // arrives; without it the receiving thread hashes each piece it takes.
  BodyReceiver(const BodyPlan& plan, bool recordSha1, std::size_t keepUpTo, std::string spoolPath,
               DigestWorker* worker);
  ~BodyReceiver();  // removes the spool file unless finish() handed it over
  BodyReceiver(const BodyReceiver&) = delete;
  BodyReceiver& operator=(const BodyReceiver&) = delete;

  // Opens the spool file when there is one; false when it cannot be created.
  bool open();
  // Returns a buffer to fill and sets `size` to its capacity.
  char* space(std::size_t& size);
  // Takes the first `size` bytes of the last buffer (hashed, and handed to
  // the plan's sink, in order, here or on the digest thread). False when the
  // spool file cannot be written.
  bool commit(std::size_t size);
  // Total bytes committed so far.
  uint64_t received() const { return received_; }
  // Completes the body: fills request.body or request.bodyFile, bodySize
  // and the digests the plan asked for. The spool file then belongs to
  // the request. Returns false when writing or hashing failed.
  bool finish(Request& request);
  // Drops the receiver's reference to the plan's sink (after finish()).
  void releaseSink() { plan_.sink.reset(); }
  // The SHA-1 for the record ("" unless asked for), valid after finish().
  const std::string& recordSha1() const { return recordSha1Hex_; }
  // The kept copy, and whether the whole body fitted in it.
  const std::string& kept() const { return kept_; }
  bool wholeKept() const { return keepUpTo_ > 0 && !keepOverflow_; }

 private:
  struct Digests;
  void hashLoop();
  void stopHashing();
  void hash(const char* data, std::size_t size);

  BodyPlan plan_;
  bool recordSha1_;
  std::size_t keepUpTo_;
  bool keepOverflow_ = false;
  std::string kept_;
  std::string spoolPath_;
  int fd_ = -1;
  bool handedOver_ = false;
  bool failed_ = false;
  uint64_t received_ = 0;
  std::string memory_;
  std::unique_ptr<Digests> digests_;
  std::string recordSha1Hex_;

  // Buffers of the file mode: free ones, and filled ones waiting for the digest thread.
  // (allocated without being filled: every byte is written before use).
  std::vector<std::unique_ptr<char[]>> buffers_;
  char* current_ = nullptr;
  locking::Mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<char*, std::size_t>> filled_ GUARDED_BY(mutex_);
  std::vector<char*> free_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  DigestWorker* worker_;
  bool hashing_ = false;  // the worker runs hashLoop
};

}  // namespace devserver
