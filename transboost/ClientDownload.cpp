/*
 * Fetches the client installer in the background and puts it under its final name only once its
 * MD5 matches the announced one. A start runs on the caller's thread up to the update query and
 * the name check, then hands the paths and the digest to a new thread, which shares only a Job
 * with the starter. The list of jobs is guarded by lock_, the stop and done flags of each job by
 * the job's own lock. Where both are needed, lock_ is taken first. The check reads no job state:
 * it queries the server again and hashes the file on disk.
 */
#include "transboost/ClientDownload.h"

#include <exception>

#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/InIHelper.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"
#include "net/rest/TraceObject.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/PrivateFolder.h"
#include "platform/Process.h"
#include "transboost/TransBoostUtility.h"

namespace {

const char* const kLogCategory = "VendrelThransService";
constexpr int kAttempts = 3;
constexpr uint32_t kRetryWaitMs = 10000;

// A user context that belongs to one download alone: made like the default
// context of a login (id -1000), never entered into the user-context list,
// so nobody else finds it, and deleted at the end. It holds the REST layer
// started, so a logout meanwhile cannot stop the layer under it.
class PrivateContext {
 public:
  PrivateContext() {
    restStarted_ = RestClient::initialize() == 0;
    // The qualified call runs UserContextMgr's own version, even if the instance's class overrides
    // it.
    context_ = UserContextMgr::getInstance()->UserContextMgr::createUserContext(-1000);
  }
  // The context goes first, while the REST layer is still held. The layer is released only if the
  // constructor's initialize succeeded, so the two calls stay paired.
  ~PrivateContext() {
    delete context_;
    if (restStarted_) RestClient::deinitialize();
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  UserContext* get() const { return context_; }

 private:
  bool restStarted_ = false;
  UserContext* context_ = nullptr;
};

// The update information through `current`, or a private context when it
// is null. Returns the query's result.
int queryUpdateInfo(UserContext* current, UpdateInfoNew& info) {
  // Declared outside the `if` so that a private context lives until the query has returned.
  std::unique_ptr<PrivateContext> own;
  UserContext* context = current;
  if (context == nullptr) {
    own.reset(new PrivateContext());
    context = own->get();
  }
  UserInfoMgr* userInfo = context != nullptr ? context->getUserInfoMgr() : nullptr;
  if (userInfo == nullptr) return RC_INVALID_PARAM;
  return userInfo->getUpdateInfo(info);
}

std::wstring productFolder() { return platform::programDataFolder() + L"\\Vendrel"; }

// An empty computed digest never matches, not even an empty announced one. Case is ignored: "AB12"
// equals "ab12".
bool sameDigest(const std::wstring& computed, const std::string& announced) {
  return !computed.empty() && Utility::toLower(Utility::wideToUtf8(computed)) == Utility::toLower(announced);
}

}  // namespace

std::wstring ClientInstallerDownload::progressFile() { return productFolder() + L"\\size.ini"; }

std::wstring ClientInstallerDownload::installerFolder() { return productFolder() + L"\\UpgradVendrel"; }

bool ClientInstallerDownload::isPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned so that bytes from 0x80 up, as in non-ASCII names, are not negative and so
  // taken for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

ClientInstallerDownload::~ClientInstallerDownload() {
  std::list<std::shared_ptr<Job>> jobs;
  {
    locking::MutexLock guard(lock_);
    jobs.swap(jobs_);
  }
  // Every job is told to stop before the first join, so the threads wind down side by side. The
  // flag is read only between steps, so a join can last as long as a running downloadClient call.
  for (const auto& job : jobs) {
    {
      locking::MutexLock guard(job->lock);
      job->stop = true;
    }
    job->changed.notify_all();
  }
  for (const auto& job : jobs) {
    if (job->thread.joinable()) job->thread.join();
  }
}

// A job that is not done stays in the list, flagged, so that a later start or the destructor can
// still join it. Joining a done one is brief, since setting the flag is the last thing its thread
// does.
void ClientInstallerDownload::stopEarlierLocked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    std::shared_ptr<Job> job = *it;
    bool done = false;
    {
      locking::MutexLock guard(job->lock);
      job->stop = true;
      done = job->done;
    }
    job->changed.notify_all();
    if (done) {
      if (job->thread.joinable()) job->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

// Sets no stop flag, so a failing download still goes through all its attempts and waits before
// this returns.
void ClientInstallerDownload::waitIdle() {
  std::list<std::shared_ptr<Job>> jobs;
  {
    locking::MutexLock guard(lock_);
    jobs.swap(jobs_);
  }
  for (const auto& job : jobs) {
    if (job->thread.joinable()) job->thread.join();
  }
}

int ClientInstallerDownload::start(UserContext* current) {
  VD_LOG_AS("VendrelTransThriftService::ClientDownload", LEVEL_EVENT, 0, "VendrelTransThriftService::ClientDownload");
  // Held until the return, server query included, so concurrent starts run one after the other.
  locking::MutexLock guard(lock_);
  stopEarlierLocked();

  const std::wstring product = productFolder();
  if (Utility::pathExists(product)) {
    Utility::deleteFileOrEmptyDir(progressFile());
  } else {
    Utility::createDirectories(product);
  }
  const std::wstring folder = installerFolder();
  // Removed first so that the private folder is made afresh, without files of an earlier download.
  if (Utility::pathExists(folder)) Utility::deletePath(folder);
  if (!platform::createPrivateFolderW(folder)) {
    VD_LOG_AS("VendrelTransThriftService::ClientDownload", LEVEL_ERROR, static_cast<int>(platform::GetLastError()),
              "the installer folder %s cannot be made the user's own.", Utility::wideToAnsi(folder).c_str());
    return -1;
  }

  UpdateInfoNew info;
  if (queryUpdateInfo(current, info) != 0) return -1;
  if (!isPlainFileName(info.fileName)) {
    VD_LOG_AS("VendrelTransThriftService::ClientDownload", LEVEL_ERROR, -1,
              "the installer name given by the server is refused: %s", info.fileName.c_str());
    return -1;
  }
  const std::wstring name = Utility::ansiToWide(info.fileName);
  const std::wstring installer = folder + L"\\" + name;
  // The number keeps this download apart from an earlier one that is still ending: "a.exe.1.part"
  // and "a.exe.2.part" can be written and deleted independently.
  const std::wstring temp = folder + L"\\" + name + L"." + std::to_wstring(++generation_) + L".part";

  auto job = std::make_shared<Job>();
  // The thread gets copies of the strings and its own reference to the job, so the job outlives
  // its removal from the list.
  job->thread = std::thread(&ClientInstallerDownload::clientdownloadThread, job, installer, temp, info.md5);
  jobs_.push_back(job);
  return 0;
}

void ClientInstallerDownload::clientdownloadThread(std::shared_ptr<Job> job, std::wstring installerPath,
                                                   std::wstring tempPath, std::string md5) {
  VD_LOG_AS("VendrelTransThriftService::clientdownloadThread", LEVEL_EVENT, 0,
            "VendrelTransThriftService::clientdownloadThread");
  try {
    // The thread works on its own context even when the caller had one, so it does not depend on
    // how long the caller's lives.
    PrivateContext context;
    UserInfoMgr* userInfo = context.get() != nullptr ? context.get()->getUserInfoMgr() : nullptr;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      {
        locking::MutexLock guard(job->lock);
        if (job->stop) break;
      }
      if (userInfo != nullptr && userInfo->downloadClient(Utility::wideToAnsi(tempPath), 0, 0) == 0) {
        bool stopped = false;
        {
          // A stop may have come during the transfer; it is honoured here, before the file is
          // hashed and moved.
          locking::MutexLock guard(job->lock);
          stopped = job->stop;
        }
        if (stopped) break;
        // The digest is taken at the temporary path, so a file that fails it never gets the final
        // name.
        if (sameDigest(Utility::md5FileW(tempPath), md5)) {
          if (Utility::pathExists(installerPath)) Utility::deleteFileOrEmptyDir(installerPath);
          if (platform::MoveFileW(tempPath, installerPath)) {
            VD_LOG_AS("VendrelTransThriftService::clientdownloadThread", LEVEL_EVENT, 0,
                      "VendrelTransThriftService::DownloadClient:path:%s", Utility::wideToAnsi(installerPath).c_str());
            break;
          }
          VD_LOG_AS("VendrelTransThriftService::clientdownloadThread", LEVEL_ERROR,
                    static_cast<int>(platform::GetLastError()), "the installer cannot be put in place: %s",
                    Utility::wideToAnsi(installerPath).c_str());
        } else {
          VD_LOG_AS("VendrelTransThriftService::clientdownloadThread", LEVEL_ERROR, -1,
                    "the downloaded installer does not have the announced MD5 %s.", md5.c_str());
        }
        // Reached after a wrong digest or a failed move; the next attempt starts without the old
        // file.
        Utility::deleteFileOrEmptyDir(tempPath);
      }
      // No wait follows the last attempt, so three failures cost two waits, 20 s in all.
      if (attempt == kAttempts) break;
      locking::MutexLock lock(job->lock);
      // True means that a stop was requested, which ends the loop; a plain timeout goes on to the
      // next attempt.
      if (platform::currentClock().waitFor(job->changed, lock.unique(), kRetryWaitMs, [&job] {
            job->lock.assertHeld();
            return job->stop;
          }))
        break;
    }
  } catch (const std::exception&) {
    // ends the download
  }
  // Covers the ways out that leave a partial file: a stop, a failed last attempt or an exception.
  // After a successful move there is nothing at this path.
  if (Utility::pathExists(tempPath)) Utility::deleteFileOrEmptyDir(tempPath);
  locking::MutexLock guard(job->lock);
  job->done = true;
}

std::string ClientInstallerDownload::downloadedSize() {
  TraceObject trace(kLogCategory, "VendrelTransThriftService::GetDownloadSize!");
  std::string size;
  const std::wstring path = progressFile();
  if (Utility::pathExists(path)) {
    CInIHelper ini(path);
    // The stored text is passed on without being parsed; a missing entry gives an empty text.
    size = Utility::wideToAnsi(ini.GetString(L"com", L"size", L""));
  } else {
    VD_LOG_AS("VendrelTransThriftService::GetDownloadSize", LEVEL_EVENT, 0,
              "VendrelTransThriftService::GetDownloadSize path is noexist");
  }
  VD_LOG_AS("VendrelTransThriftService::GetDownloadSize", LEVEL_EVENT, 0,
            "VendrelTransThriftService::GetDownloadSize:size:%s", size.c_str());
  return size;
}

int ClientInstallerDownload::check(UserContext* current) {
  TraceObject trace(kLogCategory, "VendrelTransThriftService::checkdownloadclient!");
  UpdateInfoNew info;
  const int rc = queryUpdateInfo(current, info);
  if (rc != 0) return rc;
  if (!isPlainFileName(info.fileName)) return -1;
  // Built just as in start, from the name the server gives now. While a download is still running
  // the file is not yet under this name, so the result is -1.
  const std::wstring installer = installerFolder() + L"\\" + Utility::ansiToWide(info.fileName);
  if (!Utility::pathExists(installer)) {
    VD_LOG_AS("VendrelTransThriftService::checkdownloadclient", LEVEL_EVENT, 0,
              "VendrelTransThriftService::checkdownloadclient file is noexist");
    return -1;
  }
  return sameDigest(Utility::md5FileW(installer), info.md5) ? 0 : -1;
}
