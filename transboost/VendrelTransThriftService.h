// The VDThriftService handler: one object per program run, built by the
// server thread and held by the server through its processor. Its current
// user context is the logged-in user of every method (null while nobody is
// logged in); it lives in the shared LoginSession, whose lock each method
// holds shared for its whole call (through callGuard() on the processor)
// and the login methods hold exclusively. A method therefore never calls
// LoginEx, Login, LoginDomain or Logout, and never takes the lock itself.
//
// Methods whose behaviour is not built yet give the answer they give while
// no user is logged in (never a success they did not earn).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "foundation/ThreadAnnotations.h"
#include "foundation/WorkerThread.h"
#include "idl/VDThriftService.h"
#include "transboost/ClientDownload.h"
#include "transboost/LoginSession.h"

class AsyncTaskMgr;
class BackupAllMgr;
class UserContext;

// One task of an OperateTransTask deletion, for the upload-deletion thread:
// the item's "type" and its "transid" as the request wrote it.
struct DELUPLOADTRANS {
  int type = 0;
  std::wstring transid;
};

class VendrelTransThriftService : public VDThriftServiceIf {
 public:
  // Starts the program's file log ("VendrelTransBoost.log") and the
  // auto-login thread.
  VendrelTransThriftService();
  // Ends the program's file log, interrupts and joins the auto-login and
  // the other background threads, then logs the user out.
  ~VendrelTransThriftService() override;

  // The processor's event handler that holds the session lock shared around
  // every method but the four login methods.
  std::shared_ptr<apache::thrift::TProcessorEventHandler> callGuard() const;

  // The shared logged-in state, for threads that work for the handler.
  std::shared_ptr<LoginSession> session() const { return session_; }

  // Attempts and the pause between them of the auto-login thread.
  static constexpr int kAutoLoginAttempts = 5;
  static constexpr uint32_t kAutoLoginWaitMs = 60000;

  int32_t LoginEx(const std::string& account, const std::string& password, const int32_t mode,
                  const bool reserved) override;
  int32_t Login(const std::string& loginInfo) override;
  int32_t LoginDomain(const std::string& account, const bool reserved) override;
  int32_t Logout() override;
  int32_t SetBackupSetting(const std::string& settingJson) override;
  int32_t StartBackup() override;
  int32_t PauseBackup() override;
  int32_t ResumeBackup() override;
  int32_t CloseBackup() override;
  int32_t StopBackup() override;
  void GetFailedList(std::string& _return) override;
  int32_t ExportFailedList(const std::string& filePath) override;
  int32_t DeleteFailedList(const std::string& failedListJson) override;
  void GetBackupStatus(std::string& _return) override;
  int32_t Upload(const std::string& uploadJson) override;
  int32_t Download(const std::string& downloadJson) override;
  void GetTransferringList(std::string& _return) override;
  void GetTransferredList(std::string& _return) override;
  int32_t OperateTransTask(const std::string& operateJson) override;
  int32_t Setting(const std::string& settingJson) override;
  int32_t ExportLog(const std::string& targetPath) override;
  int32_t ReportLog() override;
  void GetSystemLanguage(std::string& _return) override;
  void GetDriverInfo(std::string& _return) override;
  void ListFolder(std::string& _return, const std::string& folderPath) override;
  void GetUserCredentialInfo(std::string& _return) override;
  void GetUserToken(std::string& _return) override;
  void GetTransSpeed(std::string& _return) override;
  void GetBackupLogs(std::string& _return) override;
  void GetSetting(std::string& _return) override;
  void GetDeviceInfo(std::string& _return) override;
  int32_t GetBackupRoot() override;
  void GetDacsPath(std::string& _return) override;
  bool IsNetPath(const std::string& path) override;
  int32_t ClientDownload() override;
  void GetDownloadSize(std::string& _return) override;
  void GetTransErrorList(std::string& _return, const std::string& groupId) override;
  void getServiceFullPath(std::string& _return) override;
  int32_t DownloadPdf(const std::string& downloadJson) override;
  int32_t DownloadOnlineFile(const std::string& downloadJson) override;
  void GetLocalEditProcess(std::string& _return) override;

  // Deletes the backup databases of the logged-in user (not an RPC method).
  virtual void clearBackupdb();
  // Checks the downloaded client installer (not an RPC method): 0 when its
  // MD5 is the announced one, -1 otherwise.
  virtual int checkdownloadclient();

  // Body of the auto-login thread: at most kAutoLoginAttempts logins from
  // login.dat, else from lginfo.dat and tkinfo.dat, kAutoLoginWaitMs apart;
  // ends at the first success or when interrupted.
  void autologinthread();

  // Body of the upload-deletion thread: cancels on the server the uploads in
  // parts of the deleted upload tasks among `records`.
  void DelUploadTaskThread(std::vector<DELUPLOADTRANS> records);

 protected:
  // The logged-in user's context; the caller holds the session lock.
  UserContext* currentContext() const { return session_->context; }

  // The proxy's startService and stopService.
  virtual int startProxy();
  virtual int stopProxy();

  // The transfer engine of the logged-in user's context; null when there is
  // none. The caller holds the session lock.
  virtual AsyncTaskMgr* transferEngine();
  // The process-wide backup manager, created for the current user when none
  // exists, and its release. The caller holds BackupAllMgr::usersLock():
  // shared to use the manager, exclusively to release it.
  virtual BackupAllMgr* backupMgr();
  virtual void releaseBackupMgr();

 private:
  // Interrupts the auto-login thread and waits for it to end, unless the
  // caller is that thread. An attempt under way is completed first.
  void stopAutoLogin() EXCLUDES(autoLoginJoinLock_);

  // Logout with the session lock held exclusively.
  int32_t logoutLocked();
  // Ends a failed login: releases the user-context manager (after
  // stopService when the proxy was started). Lock held exclusively.
  void releaseFailedLogin(bool proxyStarted);
  // The steps after the proxy: the transfer engine, then the online work
  // mode, local editing and the backup manager. 0, or the engine's failure
  // (the proxy is stopped and the login released then). Lock held
  // exclusively.
  int finishLogin(const char* function);

  std::shared_ptr<LoginSession> session_;
  std::shared_ptr<SessionCallGuard> callGuard_;

  // The auto-login thread; its waits between attempts end at once on a stop.
  // Guards no member: it orders the stops of the thread, so that two callers
  // (the destructor, a login) never join it at once.
  locking::Mutex autoLoginJoinLock_;
  foundation::WorkerThread autoLogin_;
  // The client installer download and its threads.
  ClientInstallerDownload clientDownload_;

  // The three download requests: `kind` is the download kind (1 normal,
  // 2 PDF preview, 3 online edit).
  int32_t queueDownloads(const std::string& downloadJson, int kind, const char* function);
  // Starts an upload-deletion thread; threads that have ended are reaped.
  void startUploadDeletion(std::vector<DELUPLOADTRANS> records) EXCLUDES(deletionThreadsLock_);

  // The upload-deletion threads, each with the flag it sets when it ends;
  // RPC threads start them, the destructor joins them.
  struct DeletionThread {
    boost::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  locking::Mutex deletionThreadsLock_;
  std::list<DeletionThread> deletionThreads_ GUARDED_BY(deletionThreadsLock_);
};
