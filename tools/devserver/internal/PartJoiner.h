// The fake cloud server's part joiner: one background thread that hashes the
// stored parts of multi-part uploads in the order of their numbers as they
// arrive (a part that continues the hash while it arrives is hashed by its
// own request instead), so that neither the reply to a part nor the state
// lock waits for the hashing, and a commit of parts 1..n finds the
// fingerprint ready. The parts themselves stay as they are.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ThreadAnnotations.h"

namespace devserver {

class ServerState;

class PartJoiner {
 public:
  explicit PartJoiner(ServerState& state) : state_(state) {}
  ~PartJoiner() { stop(); }
  PartJoiner(const PartJoiner&) = delete;
  PartJoiner& operator=(const PartJoiner&) = delete;

  // Starts the thread; false when none could be made (parts are then hashed
  // by the requests themselves).
  bool start();
  // Ends the thread after the hashing it runs; wakes every commit that waits.
  // Call without the state's mutex.
  void stop();
  // Whether the thread runs (read with the state's mutex held).
  bool running() const { return running_; }

  // Asks the thread to extend the hash of the upload `key` with the stored
  // parts that continue it. Call with the state's mutex held.
  void post(const std::string& key);
  // Waits, with the state's mutex held by the caller (released meanwhile),
  // until `done` holds or the joiner stops; `done` runs with the mutex held.
  template <class Predicate>
  void waitUntil(Predicate done) {
    std::unique_lock<std::mutex> lock(stateMutex().native(), std::adopt_lock);
    progress_.wait(lock, [&] { return !running_ || done(); });
    lock.release();
  }

 private:
  void loop();
  locking::Mutex& stateMutex();

  ServerState& state_;
  locking::Mutex queueMutex_;
  std::condition_variable queueCv_;
  std::deque<std::string> queue_ GUARDED_BY(queueMutex_);
  bool stopping_ GUARDED_BY(queueMutex_) = false;
  bool running_ = false;                 // guarded by the state's mutex
  std::condition_variable progress_;     // waits on the state's mutex
  std::thread thread_;
};

}  // namespace devserver
