// The client installer download of the VDThriftService handler: the update
// information from the server, then a thread that downloads the installer
// into the product's common data folder, checks it against the announced
// MD5 and only then puts it in place. The progress ("size.ini") is written
// by the REST layer as the bytes arrive.
//
// While nobody is logged in, the download works on a user context of its
// own, which it never hands out: the handler stays logged out.
//
// RPC threads start and check downloads; each download runs on a thread of
// its own, which a later start or the destructor asks to stop and joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "foundation/ThreadAnnotations.h"

class UserContext;

class ClientInstallerDownload {
 public:
  ClientInstallerDownload() = default;
  // Asks every download still running to stop and waits for them.
  ~ClientInstallerDownload();
  ClientInstallerDownload(const ClientInstallerDownload&) = delete;
  ClientInstallerDownload& operator=(const ClientInstallerDownload&) = delete;

  // Clears the progress file and the installer folder, gets the update
  // information (through `current`, the handler's context, or a private one
  // while it is null) and starts the download thread. An earlier download
  // is asked to stop. Returns 0 when the thread was started; -1 when the
  // update information cannot be obtained, names no usable file, or the
  // installer folder cannot be made the user's own.
  int start(UserContext* current) EXCLUDES(lock_);

  // The number of bytes received so far as the progress file holds it
  // (decimal text), or an empty text when there is no progress file.
  static std::string downloadedSize();

  // 0 when the installer named by the update information is in place and
  // its MD5 is the announced one (compared without regard to case); -1 when
  // it differs, the file is missing or its name is refused; the result of
  // the update query when that fails.
  int check(UserContext* current);

  // Waits until every download thread has ended (for tests).
  void waitIdle() EXCLUDES(lock_);

  // Paths (Windows form) of the progress file and the installer folder.
  static std::wstring progressFile();
  static std::wstring installerFolder();

  // True for a file name the server may give the installer: one path
  // component, not "." or "..", without separators, drive colon or
  // control characters.
  static bool isPlainFileName(const std::string& name);

 private:
  struct Job {
    locking::Mutex lock;
    std::condition_variable changed;
    bool stop GUARDED_BY(lock) = false;
    bool done GUARDED_BY(lock) = false;
    std::thread thread;  // set, joined and dropped by holders of lock_
  };

  // Body of a download thread: at most three attempts, 10 s apart.
  static void clientdownloadThread(std::shared_ptr<Job> job, std::wstring installerPath, std::wstring tempPath,
                                   std::string md5);
  // Asks the running downloads to stop and joins those that ended.
  void stopEarlierLocked() REQUIRES(lock_);

  locking::Mutex lock_;
  std::list<std::shared_ptr<Job>> jobs_ GUARDED_BY(lock_);
  uint64_t generation_ GUARDED_BY(lock_) = 0;
};
