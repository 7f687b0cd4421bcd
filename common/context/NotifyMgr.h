#pragma once
// The notification hub of the own space (shared by its clones): numbered
// notifications posted by managers and transfers, handled in order by one
// thread; explorer messages for the shell-integration clients; the uploads in
// parts that stopped with an address on the server.
#include <cstdint>
#include <string>
#include <vector>

#include "common/VDCommonExport.h"

// One notification: a code and seven texts whose meaning depends on the code.
struct VDCOMMON_API NOTIFY_PARAM {
  NOTIFY_PARAM();
  NOTIFY_PARAM(int code, const std::wstring& param1, const std::wstring& param2, const std::wstring& param3,
               const std::wstring& param4, const std::wstring& param5, const std::wstring& param6,
               const std::wstring& param7);
  NOTIFY_PARAM(const NOTIFY_PARAM&);
  NOTIFY_PARAM& operator=(const NOTIFY_PARAM&);
  ~NOTIFY_PARAM();

  int code;
  std::wstring param1;
  std::wstring param2;
  std::wstring param3;
  std::wstring param4;
  std::wstring param5;
  std::wstring param6;
  std::wstring param7;
};

// Notification codes.
enum NotifyCode : int {
  NOTIFY_TRANS_PROGRESS = 202,
  NOTIFY_TRANS_FAILED = 204,
  NOTIFY_TRANS_COMPLETE = 205,
  NOTIFY_TRANS_SPEED = 206,
  NOTIFY_TRANS_PROGRESS_EX = 207,
  NOTIFY_SCAN_DONE = 208,
  NOTIFY_WORK_MODE = 213,
  NOTIFY_SERVER_TASK_RUNNING = 230,
  NOTIFY_SERVER_TASK_DONE = 231,
  NOTIFY_SERVER_TASK_FAILED = 232,
  NOTIFY_NEED_SIGN_DECLARATION = 263,
  // The stored credentials were refused: automatic logins stay off until the
  // next interactive login. param1: the refusal code in decimal.
  NOTIFY_CREDENTIAL_REFUSED = 264,
  NOTIFY_PART_UPLOAD = 1005,
  NOTIFY_EXPLORER_BASE = 8192,
  EXPLORER_LOCAL_EDIT_READY = 8448,
  EXPLORER_LOCAL_EDIT_OPENAS = 8449,
  EXPLORER_REFRESH = 8704,
  EXPLORER_VIEW_CACHE_READY = 9984,
};

// One explorer message, handed out by pointer; the receiver deletes it.
struct VDCOMMON_API ExplorerMsgItem {
  int code = 0;
  std::wstring param;
};

// One upload in parts that stopped with its address on the server.
struct VDCOMMON_API PartUploadItem {
  int reserved = 0;
  std::wstring groupId;
  std::wstring uploadAddress;
};

class VDCOMMON_API NotifyMgr {
 public:
  virtual ~NotifyMgr();

  // 1: queues a copy of the notification; 0.
  virtual int notify(const NOTIFY_PARAM& param) = 0;
  // 2: adds a listener window.
  virtual void addNotify(int64_t window) = 0;
  // 3: removes every entry of that window.
  virtual void removeNotify(int64_t window) = 0;
  // 4: copies the part-upload list; 0.
  virtual int getPartUploads(std::vector<PartUploadItem>& items) = 0;
  // 5: empties the list (`all`), or removes the first entry of that address.
  virtual void removePartUpload(std::wstring uploadAddress, bool all) = 0;
  // 6: ends the notification thread and waits for it.
  virtual void stop() = 0;
  // 7: every waiting explorer message, oldest first; the caller deletes them.
  virtual std::vector<ExplorerMsgItem*> getExplorerMsg() = 0;
};
