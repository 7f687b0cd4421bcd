// The records of the transfer engine's task tables: one root row per task
// group, one detail row per file or folder of a group, the resumable state of
// one file with its block plan, and one completion row per finished group;
// with the parameter records that callers queue work with, the paging pair of
// the list queries, and the task types and status values.
//
// The records cross module boundaries (the service program, the proxy and
// the backup build parameter records and read root, detail and completion
// records), so their member order and types do not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/VDCommonExport.h"
#include "foundation/ThreadAnnotations.h"
#include "net/records/Records.h"

// Task type, a bit value of the `type` columns; queries select rows whose type
// shares a bit with a mask.
enum AsyncTransType : int {
  ATT_Upload = 1,  // files or folders chosen by the user
  ATT_Download = 2,
  ATT_Outlook = 16,    // a mail-client attachment; a share link follows
  ATT_Office = 32,     // an office document
  ATT_BackupAll = 64,  // the whole-disk backup (a root table of its own)
};

// Mask of the groups listed in the historical list (uploads and downloads).
constexpr int kHistoricalTypeMask = ATT_Upload | ATT_Download;

// Status of a root or detail row: one bit set; queries select rows whose
// status shares a bit with a mask.
enum AsyncTransStatus : int {
  ATS_None = 0,  // a new record the manager has not queued yet
  ATS_Waiting = 1,
  ATS_Running = 2,  // queued on a transfer thread pool
  ATS_Paused = 8,   // paused or cancelled by the user
  ATS_Failed = 16,  // errorCode holds the reason
};

// Bits of a root record's statusEx.
enum AsyncTransRootStatusEx : int {
  ROOT_STATUSEX_SCAN = 2,    // the group's folders still have to be listed
  ROOT_STATUSEX_ADDING = 4,  // the caller is still adding rows
};

// Bits and values of a detail record's statusEx.
enum AsyncTransDetailStatusEx : int {
  DETAIL_STATUSEX_READY = 0,           // ready when waiting
  DETAIL_STATUSEX_WAIT_PARENT = 1,     // parent not final, or waits for its batch
  DETAIL_STATUSEX_SCAN = 2,            // a folder still to list
  DETAIL_STATUSEX_VIRTUAL_PARENT = 8,  // carries its batch's pre-upload
};

// Files below this size (100 MiB) are uploaded in batches.
constexpr int64_t kBatchUploadSizeLimit = 104857600;

// Kind of a download (st_AsyncDownloadTaskParamEx::downloadKind).
enum AsyncDownloadKind : int {
  ADK_Normal = 1,
  ADK_PdfPreview = 2,  // root userName "PDF_TEST"
  ADK_OnlineEdit = 3,  // root userName "EDIT_TEST"
};

// The common part of a root row and a completion row.
struct VDCOMMON_API st_AsyncTransRootNodeBase {
  st_AsyncTransRootNodeBase();
  st_AsyncTransRootNodeBase(const st_AsyncTransRootNodeBase&);
  st_AsyncTransRootNodeBase& operator=(const st_AsyncTransRootNodeBase&);
  virtual ~st_AsyncTransRootNodeBase();

  std::wstring groupId;   // name of the task group; unique in a root table
  std::wstring source;    // upload: local path; download: remote id in decimal
  std::wstring parent;    // upload: remote parent id in decimal; download: local folder
  std::wstring name;      // last path component, or the remote name
  int type = 0;           // AsyncTransType
  int fileType = 0;       // 1 file, 0 folder
  int64_t userId = -1;    // id of the user context the transfer runs in
  int userType = 0;       // type of that context
  std::wstring userName;  // name of that context, or "PDF_TEST" / "EDIT_TEST"
  int64_t size = 0;       // total bytes of the task
};

// One row of tb_trans_root; always held by a std::shared_ptr.
struct VDCOMMON_API st_AsyncTransRootNode : public st_AsyncTransRootNodeBase {
  st_AsyncTransRootNode();
  ~st_AsyncTransRootNode() override;

  int status = ATS_None;
  int statusEx = 0;
  int priority = 4;
  int64_t transedSize = 0;  // bytes transferred so far
  int errorCode = 0;
};

// One row of tb_trans_complete; always held by a std::shared_ptr.
struct VDCOMMON_API st_AsyncTransCompleteNode : public st_AsyncTransRootNodeBase {
  st_AsyncTransCompleteNode();
  ~st_AsyncTransCompleteNode() override;

  int64_t completeTime = 0;  // seconds since 1970-01-01 UTC
};

// One block of a transfer, stored in the `blocks` column as 32 bytes,
// little-endian: length, position, start (8 bytes each), done (1 byte) and 7
// bytes of padding that are always written as zero.
struct st_AsyncTransBlock {
  int64_t length = 0;    // bytes in the block
  int64_t position = 0;  // absolute offset of the next byte to fetch
  int64_t start = 0;     // absolute offset of the block's first byte
  uint8_t done = 0;      // 1 once the block was written completely
  uint8_t padding[7] = {0, 0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(st_AsyncTransBlock) == 32, "a block is stored as 32 bytes");

// Size of one stored block.
constexpr size_t kTransBlockBytes = 32;

// Writes `count` blocks into `out` (count * 32 bytes) in the stored layout,
// padding zeroed whatever the records hold.
VDCOMMON_API void encodeTransBlocks(const st_AsyncTransBlock* blocks, int count, unsigned char* out);

// Reads the stored layout back: `count` blocks from `bytes`, which holds
// `length` bytes; a block that the bytes do not cover completely stays zero.
VDCOMMON_API void decodeTransBlocks(const unsigned char* bytes, size_t length, st_AsyncTransBlock* blocks, int count);

// The resumable state of one file (one row of tb_trans_data, keyed there by
// the MD5 of group and source). Owns its block array; copies copy it.
struct VDCOMMON_API st_AsyncTransDataNode {
  st_AsyncTransDataNode();
  st_AsyncTransDataNode(const st_AsyncTransDataNode& other);
  st_AsyncTransDataNode& operator=(const st_AsyncTransDataNode& other);
  ~st_AsyncTransDataNode();

  // Replaces the block array by `count` zero-filled blocks (none for 0 or
  // less) and sets blockNum. Throws std::bad_alloc when they cannot be made.
  void allocBlocks(int count);

  std::wstring groupId;
  std::wstring source;
  int blockNum = 0;                              // elements in `blocks`
  std::unique_ptr<st_AsyncTransBlock[]> blocks;  // the block plan, blockNum elements
  int64_t mtime = 0;                             // modification time of the local file
  FingerprintInfo fingerprint;                   // algorithm 2 (none) and empty texts
  std::wstring userDefine;                       // free text of the owning operation

  // Guards the fields above while a running transfer changes the object the
  // data table caches and saves. A leaf lock: hold it only around reading or
  // writing the fields, never while calling out. The fields carry no
  // GUARDED_BY: the thread that makes and fills a node, before the data
  // table or a transfer shares it, uses them without the lock (the backup,
  // the scanner, the tests), which the analysis cannot tell apart.
  mutable locking::Mutex mutex;
};

// One row of a group's tb_trans_detail; always held by a std::shared_ptr.
struct VDCOMMON_API st_AsyncTransDetailNode {
  st_AsyncTransDetailNode();
  ~st_AsyncTransDetailNode();

  std::wstring source;  // unique within the group
  std::wstring parent;  // not final while statusEx has bit 1
  std::wstring name;
  int fileType = 0;  // 1 file, 0 folder
  int status = ATS_None;
  int statusEx = DETAIL_STATUSEX_READY;
  int64_t size = 0;
  int errorCode = 0;
  std::shared_ptr<st_AsyncTransDataNode> dataNode;  // attached by the transfer operation
  std::shared_ptr<st_AsyncTransRootNode> rootNode;  // the group's root record
};

// One upload to add to a group (the backup queues its files with it).
struct VDCOMMON_API st_AsyncUploadTaskParam {
  std::wstring localPath;
  int fileType = 0;
  int64_t size = 0;
  int64_t remoteParentId = 0;
};

// One upload that becomes a group of its own.
struct VDCOMMON_API st_AsyncUploadTaskParamEx : public st_AsyncUploadTaskParam {
  std::wstring groupId;
};

// One download that becomes a group of its own (or a row of a group).
struct VDCOMMON_API st_AsyncDownloadTaskParamEx {
  int64_t remoteId = 0;
  std::wstring name;
  int fileType = 0;
  int64_t size = 0;
  int downloadKind = 0;  // AsyncDownloadKind; callers always set it
  std::wstring localParent;
  std::wstring groupId;
};

// The paging pair of the list queries: rows to skip and rows to return. A
// limit of 0 or less returns every row and ignores the offset.
struct TaskPage {
  int offset = 0;
  int limit = 0;
};
