// Receiving request bodies into memory or into files, with their digests.
#include "tools/devserver/internal/BodyReceiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <openssl/evp.h>

#include "tools/devserver/FileStore.h"

namespace devserver {

namespace {

// Receives a body piece by piece: space() lends a buffer, the caller fills it, commit() stores it,
// and finish() moves the result into the request. In file mode a fixed set of buffers goes from
// free_ to the caller, through filled_ to hashLoop() on the DigestWorker's thread and back to
// free_; without that thread commit() hashes and frees the buffer itself. mutex_ guards both lists
// and closing_. The digests have no lock: one thread at a time feeds them, and finish() reads them
// only after stopHashing() has waited for the worker. File mode needs open() before the first
// space().
constexpr std::size_t kMemoryChunk = 64 * 1024;
constexpr std::size_t kFileChunk = 1024 * 1024;
// With four buffers of 1 MiB a file body takes 4 MiB of them however long it is; when all are
// waiting to be hashed, space() blocks until one comes back.
constexpr std::size_t kFileBuffers = 4;

}  // namespace

StreamDigest::StreamDigest(Kind kind) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ctx_ = ctx;
  ok_ = ctx != nullptr && EVP_DigestInit_ex(ctx, kind == Md5 ? EVP_md5() : EVP_sha1(), nullptr) == 1;
}

StreamDigest::~StreamDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void StreamDigest::update(const char* data, std::size_t size) {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) == 1;
}

// Works once: finalizing uses up the context, so ok_ is cleared and a second call returns an empty
// string.
std::string StreamDigest::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &length) != 1) return std::string();
  ok_ = false;
  return lowerHex(out, length);
}

bool StreamDigest::copyFrom(const StreamDigest& other) {
  ok_ = other.ok_ &&
        EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_)) == 1;
  return ok_;
}

DigestWorker::~DigestWorker() {
  if (!thread_.joinable()) return;
  {
    locking::MutexLock guard(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// There is one job slot, so call wait() before handing over another job, or one not yet taken is
// overwritten.
bool DigestWorker::start(std::function<void()> job) {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&DigestWorker::loop, this);
    } catch (const std::system_error&) {
      return false;
    }
  }
  {
    locking::MutexLock guard(mutex_);
    job_ = std::move(job);
    busy_ = true;
  }
  cv_.notify_all();
  return true;
}

void DigestWorker::wait() {
  locking::MutexLock lock(mutex_);
  cv_.wait(lock.unique(), [this] {
    mutex_.assertHeld();
    return !busy_;
  });
}

void DigestWorker::loop() {
  locking::MutexLock lock(mutex_);
  while (true) {
    cv_.wait(lock.unique(), [this] {
      mutex_.assertHeld();
      return stopping_ || busy_;
    });
    // A pending job wins over stopping_, so the destructor lets it run before the thread ends.
    if (!busy_) return;
    std::function<void()> job = std::move(job_);
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// The digests one body needs (null: not asked for).
struct BodyReceiver::Digests {
  std::unique_ptr<StreamDigest> md5;
  std::unique_ptr<StreamDigest> sha1;
  bool any() const { return md5 || sha1; }
};

BodyReceiver::BodyReceiver(const BodyPlan& plan, bool recordSha1, std::size_t keepUpTo, std::string spoolPath,
                           DigestWorker* worker)
    : plan_(plan),
      recordSha1_(recordSha1),
      keepUpTo_(keepUpTo),
      spoolPath_(std::move(spoolPath)),
      digests_(new Digests),
      worker_(worker) {
  if (plan_.md5) digests_->md5.reset(new StreamDigest(StreamDigest::Md5));
  if (plan_.sha1 || recordSha1_) digests_->sha1.reset(new StreamDigest(StreamDigest::Sha1));
}

// Ends the worker's hashLoop once the filled buffers are hashed.
void BodyReceiver::stopHashing() {
  if (!hashing_) return;
  {
    locking::MutexLock guard(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  worker_->wait();
  hashing_ = false;
}

BodyReceiver::~BodyReceiver() {
  // hashLoop uses this object's buffers and digests, so it must end before they are destroyed.
  stopHashing();
  if (fd_ >= 0) ::close(fd_);
  if (plan_.toFile && !handedOver_ && !spoolPath_.empty()) std::remove(spoolPath_.c_str());
}

bool BodyReceiver::open() {
  if (!plan_.toFile) return true;
  fd_ = ::open(spoolPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  {
    locking::MutexLock guard(mutex_);
    for (std::size_t i = 0; i < kFileBuffers; ++i) {
      buffers_.emplace_back(new char[kFileChunk]);
      free_.push_back(buffers_.back().get());
    }
  }
  // Without a thread to spare the body is hashed while it is received.
  if ((digests_->any() || plan_.sink) && worker_ != nullptr) hashing_ = worker_->start([this] { hashLoop(); });
  return true;
}

char* BodyReceiver::space(std::size_t& size) {
  if (!plan_.toFile) {
    // Grows geometrically to keep copying down: with 65536 bytes received and a capacity of 65536,
    // 131072 are needed and 65536 * 2 + 65536 = 196608 are reserved.
    if (memory_.capacity() < received_ + kMemoryChunk) memory_.reserve(memory_.capacity() * 2 + kMemoryChunk);
    memory_.resize(received_ + kMemoryChunk);
    size = kMemoryChunk;
    return &memory_[received_];
  }
  if (current_ == nullptr) {
    locking::MutexLock lock(mutex_);
    cv_.wait(lock.unique(), [this] {
      mutex_.assertHeld();
      return !free_.empty();
    });
    current_ = free_.back();
    free_.pop_back();
  }
  size = kFileChunk;
  return current_;
}

void BodyReceiver::hash(const char* data, std::size_t size) {
  if (digests_->md5) digests_->md5->update(data, size);
  if (digests_->sha1) digests_->sha1->update(data, size);
  if (plan_.sink) plan_.sink->update(data, size);
}

bool BodyReceiver::commit(std::size_t size) {
  // Taken before received_ moves on, since in memory mode that is the offset of the piece just
  // filled.
  const char* data = plan_.toFile ? current_ : &memory_[received_];
  received_ += size;
  if (keepUpTo_ > 0 && !keepOverflow_) {
    // The kept copy is whole or empty: with a limit of 100 and 80 bytes kept, a piece of 30 drops
    // all 80 and ends the keeping.
    if (kept_.size() + size <= keepUpTo_) {
      kept_.append(data, size);
    } else {
      keepOverflow_ = true;
      kept_.clear();
      kept_.shrink_to_fit();
    }
  }
  if (!plan_.toFile) {
    memory_.resize(received_);
    hash(data, size);
    return true;
  }
  // write() may take only part of the buffer, so it is repeated from where it stopped. After a
  // failure later pieces are not written, but still go through hashing so that their buffers
  // return to free_.
  for (std::size_t done = 0; done < size && !failed_;) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      failed_ = true;
    else
      done += static_cast<std::size_t>(n);
  }
  char* buffer = current_;
  current_ = nullptr;
  if (hashing_) {
    {
      locking::MutexLock guard(mutex_);
      filled_.emplace_back(buffer, size);
    }
    cv_.notify_all();
  } else {
    hash(buffer, size);
    locking::MutexLock guard(mutex_);
    free_.push_back(buffer);
  }
  return !failed_;
}

// The digest thread: hashes the filled buffers in order and frees them.
void BodyReceiver::hashLoop() {
  locking::MutexLock lock(mutex_);
  while (true) {
    cv_.wait(lock.unique(), [this] {
      mutex_.assertHeld();
      return closing_ || !filled_.empty();
    });
    if (filled_.empty()) return;
    auto next = filled_.front();
    filled_.pop_front();
    // Hashing runs unlocked so that the receiver can queue and take buffers meanwhile.
    lock.unlock();
    hash(next.first, next.second);
    lock.lock();
    free_.push_back(next.first);
    cv_.notify_all();
  }
}

bool BodyReceiver::finish(Request& request) {
  stopHashing();
  request.bodySize = static_cast<int64_t>(received_);
  if (plan_.toFile) {
    // close() can report a write error that was delayed, so its result counts as well.
    if (fd_ >= 0 && ::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    request.body.clear();
    request.bodyFile = spoolPath_;
    // Set after a failed write too: from here on the destructor leaves the file alone.
    handedOver_ = true;
  } else {
    request.body = std::move(memory_);
    memory_.clear();
  }
  if (plan_.sink && !failed_) request.bodySink = plan_.sink;
  if (digests_->md5) request.bodyMd5 = digests_->md5->finish();
  if (digests_->sha1) {
    std::string sha1 = digests_->sha1->finish();
    if (plan_.sha1) request.bodySha1 = sha1;
    if (recordSha1_) recordSha1Hex_ = sha1;
  }
  return !failed_;
}

}  // namespace devserver
