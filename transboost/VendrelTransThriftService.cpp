#include "transboost/VendrelTransThriftService.h"

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "transboost/LogExport.h"
#include "transboost/helpers/ServiceUtility.h"

VendrelTransThriftService::VendrelTransThriftService() { InitModuleLog(L"VendrelTransBoost.log"); }

VendrelTransThriftService::~VendrelTransThriftService() {
  CLogAssist::UnInitFileLog();
  Logout();
  if (autoLoginThread_.joinable()) autoLoginThread_.detach();
  if (uploadDeletionThread_.joinable()) uploadDeletionThread_.detach();
}

int32_t VendrelTransThriftService::LoginEx(const std::string& /*account*/, const std::string& /*password*/, const int32_t /*mode*/, const bool /*reserved*/) { return 1; }

int32_t VendrelTransThriftService::Login(const std::string& /*loginInfo*/) { return RC_INVALID_PARAM; }

int32_t VendrelTransThriftService::LoginDomain(const std::string& /*account*/, const bool /*reserved*/) { return RC_INVALID_PARAM; }

int32_t VendrelTransThriftService::Logout() { return 0; }

int32_t VendrelTransThriftService::SetBackupSetting(const std::string& /*settingJson*/) { return 0; }

int32_t VendrelTransThriftService::StartBackup() { return 0; }

int32_t VendrelTransThriftService::PauseBackup() { return 0; }

int32_t VendrelTransThriftService::ResumeBackup() { return 0; }

int32_t VendrelTransThriftService::CloseBackup() { return 0; }

int32_t VendrelTransThriftService::StopBackup() { return 0; }

void VendrelTransThriftService::GetFailedList(std::string& _return) { _return = "{\"failedlist\":[],\"return\":0}"; }

int32_t VendrelTransThriftService::ExportFailedList(const std::string& /*filePath*/) { return 0; }

int32_t VendrelTransThriftService::DeleteFailedList(const std::string& /*failedListJson*/) { return -1; }

void VendrelTransThriftService::GetBackupStatus(std::string& _return) { _return = "{}"; }

int32_t VendrelTransThriftService::Upload(const std::string& /*uploadJson*/) { return -1; }

int32_t VendrelTransThriftService::Download(const std::string& /*downloadJson*/) { return -1; }

void VendrelTransThriftService::GetTransferringList(std::string& _return) { _return = "{\"tasklist\":[]}"; }

void VendrelTransThriftService::GetTransferredList(std::string& /*_return*/) {}

int32_t VendrelTransThriftService::OperateTransTask(const std::string& /*operateJson*/) { return -1; }

int32_t VendrelTransThriftService::Setting(const std::string& /*settingJson*/) { return 0; }

int32_t VendrelTransThriftService::ExportLog(const std::string& targetPath) { return exportLogs(targetPath); }

int32_t VendrelTransThriftService::ReportLog() { return 0; }

void VendrelTransThriftService::GetSystemLanguage(std::string& /*_return*/) {}

void VendrelTransThriftService::GetDriverInfo(std::string& /*_return*/) {}

void VendrelTransThriftService::ListFolder(std::string& /*_return*/, const std::string& /*folderPath*/) {}

void VendrelTransThriftService::GetUserCredentialInfo(std::string& /*_return*/) {}

void VendrelTransThriftService::GetUserToken(std::string& /*_return*/) {}

void VendrelTransThriftService::GetTransSpeed(std::string& _return) { _return = Utility::wideToUtf8(L"{\"uploadspeed\":\"" + Utility::formatFileSize(0) + L"/s\",\"downloadspeed\":\"" + Utility::formatFileSize(0) + L"/s\"}"); }

void VendrelTransThriftService::GetBackupLogs(std::string& /*_return*/) {}

void VendrelTransThriftService::GetSetting(std::string& /*_return*/) {}

void VendrelTransThriftService::GetDeviceInfo(std::string& /*_return*/) {}

int32_t VendrelTransThriftService::GetBackupRoot() { return -1; }

void VendrelTransThriftService::GetDacsPath(std::string& /*_return*/) {}

bool VendrelTransThriftService::IsNetPath(const std::string& /*path*/) { return false; }

int32_t VendrelTransThriftService::ClientDownload() { return clientDownload_.start(userContext_); }

void VendrelTransThriftService::GetDownloadSize(std::string& _return) {
  _return = ClientInstallerDownload::downloadedSize();
}

void VendrelTransThriftService::GetTransErrorList(std::string& /*_return*/, const std::string& /*groupId*/) {}

void VendrelTransThriftService::getServiceFullPath(std::string& /*_return*/) {}

int32_t VendrelTransThriftService::DownloadPdf(const std::string& /*downloadJson*/) { return -1; }

int32_t VendrelTransThriftService::DownloadOnlineFile(const std::string& /*downloadJson*/) { return -1; }

void VendrelTransThriftService::GetLocalEditProcess(std::string& /*_return*/) {}

void VendrelTransThriftService::clearBackupdb() {}

int VendrelTransThriftService::checkdownloadclient() { return clientDownload_.check(userContext_); }
