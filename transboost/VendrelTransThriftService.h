// The VDThriftService handler: one object per program run, built by the
// server thread and held by the server through its processor. Its current
// user context is the logged-in user of every method (null while nobody is
// logged in).
//
// Methods whose behaviour is not built yet give the answer they give while
// no user is logged in (never a success they did not earn).
#pragma once

#include <cstdint>
#include <string>

#include <boost/thread/thread.hpp>

#include "idl/VDThriftService.h"
#include "transboost/ClientDownload.h"

class UserContext;

class VendrelTransThriftService : public VDThriftServiceIf {
 public:
  // Starts the program's file log ("VendrelTransBoost.log").
  VendrelTransThriftService();
  // Ends the program's file log and the login.
  ~VendrelTransThriftService() override;

  int32_t LoginEx(const std::string& account, const std::string& password, const int32_t mode, const bool reserved) override;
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

 private:
  UserContext* userContext_ = nullptr;
  boost::thread autoLoginThread_;
  // The client installer download and its threads.
  ClientInstallerDownload clientDownload_;
  boost::thread uploadDeletionThread_;
};
