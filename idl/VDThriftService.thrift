// The interface through which the product UI drives the transfer service:
// login and logout, transfers, whole-disk backup, settings, logs, device and
// drive information and the client installer download. Served on
// 127.0.0.1:21000 over a buffered transport with the binary protocol.
// Lists and records travel as UTF-8 JSON text inside string arguments and
// results.
//
// Setting's argument carries the field id -1: clients send it with -1, and
// an argument sent with id 1 is skipped.

namespace py VDThriftService

service VDThriftService {
  i32 LoginEx(1: string account, 2: string password, 3: i32 mode, 4: bool reserved),
  i32 Login(1: string loginInfo),
  i32 LoginDomain(1: string account, 2: bool reserved),
  i32 Logout(),
  i32 SetBackupSetting(1: string settingJson),
  i32 StartBackup(),
  i32 PauseBackup(),
  i32 ResumeBackup(),
  i32 CloseBackup(),
  i32 StopBackup(),
  string GetFailedList(),
  i32 ExportFailedList(1: string filePath),
  i32 DeleteFailedList(1: string failedListJson),
  string GetBackupStatus(),
  i32 Upload(1: string uploadJson),
  i32 Download(1: string downloadJson),
  string GetTransferringList(),
  string GetTransferredList(),
  i32 OperateTransTask(1: string operateJson),
  i32 Setting(-1: string settingJson),
  i32 ExportLog(1: string targetPath),
  i32 ReportLog(),
  string GetSystemLanguage(),
  string GetDriverInfo(),
  string ListFolder(1: string folderPath),
  string GetUserCredentialInfo(),
  string GetUserToken(),
  string GetTransSpeed(),
  string GetBackupLogs(),
  string GetSetting(),
  string GetDeviceInfo(),
  i32 GetBackupRoot(),
  string GetDacsPath(),
  bool IsNetPath(1: string path),
  i32 ClientDownload(),
  string GetDownloadSize(),
  string GetTransErrorList(1: string groupId),
  string getServiceFullPath(),
  i32 DownloadPdf(1: string downloadJson),
  i32 DownloadOnlineFile(1: string downloadJson),
  string GetLocalEditProcess()
}
