#pragma once
// Records of the cloud server's files, folders, shares, share links and
// directory users, with the paging parameters of list requests and the
// request records that the body writers read. Plain data: the default
// constructors set the documented defaults, readers fill the fields and
// writers read them. Every field is named after the JSON key it maps to.
// std::string fields hold UTF-8 text; std::wstring fields hold wide text.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "net/VDNetExport.h"

// Kind of a node: 0 folder, 1 file.
enum FILE_TYPE : int {
  FILE_TYPE_DIR = 0,
  FILE_TYPE_FILE = 1,
};

// Content hash of a file. algorithm: 0 SHA-1, 1 MD5, 2 none.
struct FingerprintInfo {
  int algorithm = 2;
  std::string hash;
  std::string blockMD5;
};

// One cloud file or folder as the server describes it. Times are FILETIME
// values (100-ns units since 1601-01-01 UTC).
class VDNET_API FileItem {
 public:
  virtual ~FileItem() {}

  int64_t id = 0;
  int type = 0;
  std::string name;
  std::string description;
  int64_t parent = 0;
  int64_t ownedBy = 0;
  int64_t size = 0;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  std::string objectId;
  int versions = 0;
  bool isShare = false;
  bool isSync = false;
  bool isEncrypt = false;
  bool isSharelink = false;
  bool setAuthor = false;
  int status = 0;
  FingerprintInfo fingerprint;
  int64_t contentCreatedAt = -1;
  int64_t contentModifiedAt = -1;
  int64_t createdBy = 0;
  int64_t modifiedBy = 0;
  std::string extraType;
  std::string menderName;
  int fileLockedStatus = 0;
  int permissions = 0;
  // Spare text and number for the callers' own use; no reader or writer
  // touches them.
  std::string userText;
  int userValue = 0;

  // Setters used by the readers; each assigns the given value.
  void setName(const std::string& value) { name = value; }
  void setDescription(const std::string& value) { description = value; }
  void setObjectId(const std::string& value) { objectId = value; }
  void setExtraType(const std::string& value) { extraType = value; }
  void setMenderName(const std::string& value) { menderName = value; }
  void setFingerprint(const FingerprintInfo& value) { fingerprint = value; }
};

// Bits of FILE_DIR_INFO::flags.
enum {
  FILE_DIR_FLAG_ENCRYPT = 1,
  FILE_DIR_FLAG_SHARELINK = 2,
  FILE_DIR_FLAG_SHARE = 4,
  FILE_DIR_FLAG_SYNC = 8,
};

// One entry of a folder or zip listing as the transfer engine keeps it.
// Times are FILETIME values.
struct FILE_DIR_INFO {
  int64_t id = -1;
  int64_t parent = -1;
  std::wstring name;
  int type = 1;
  int64_t size = 0;
  int64_t modifiedAt = 0;
  int64_t createdAt = 0;
  int versions = 0;
  std::wstring objectId;
  FingerprintInfo fingerprint;
  int flags = 0;
  int64_t modifiedBy = 0;
  std::wstring menderName;
  std::wstring extraType;
  int64_t ownedBy = 0;
  std::wstring locked;
  int status = 0;
  int fileLockedStatus = 0;
  int permissions = 0;
  bool setAuthor = false;
};

// One version of a file. Times are FILETIME values.
class VDNET_API FileVersionItem {
 public:
  virtual ~FileVersionItem() {}

  int64_t id = 0;
  int type = 0;
  std::string name;
  int64_t parent = 0;
  int64_t ownedBy = 0;
  int64_t size = 0;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  std::string objectId;
  bool isEncrypt = false;
  int status = 0;
  FingerprintInfo fingerprint;
  int64_t contentCreatedAt = -1;
  int64_t contentModifiedAt = -1;
  int64_t createdBy = 0;
  int64_t modifiedBy = 0;
  std::string createdByName;
};

// An item that the user shares or that has share links.
struct MyShareNode {
  int64_t nodeId = -1;
  int64_t size = 0;
  int64_t linkCount = 0;
  int type = -1;
  std::string name;
  std::string extraType;
  // Spare number and text for the callers' own use.
  int64_t userValue = -1;
  std::string userText;
};

// A storage region.
struct RegionIdInfo {
  int64_t id = 0;
  std::string name;
  std::string description;
};

// One shareship: a node shared by its owner with a user or group.
// Times are FILETIME values.
class VDNET_API ShareNode {
 public:
  virtual ~ShareNode() {}

  int64_t nodeId = 0;
  int type = 0;
  int64_t ownerId = 0;
  std::string ownerName;
  int64_t sharedUserId = 0;
  std::string sharedUserType;
  std::string sharedUserName;
  std::string sharedUserLoginName;
  std::string sharedUserDescription;
  int64_t inodeId = 0;
  std::string name;
  int64_t modifiedAt = 0;
  int64_t modifiedBy = 0;
  std::string roleName;
  int status = 0;
  int64_t size = 0;
  std::string extraType;
  std::string departName;
  // Spare text and number for the callers' own use.
  std::string userText;
  int64_t userValue = 0;
};

// One share link of a node. Times are FILETIME values.
class VDNET_API ShareLinkNode {
 public:
  virtual ~ShareLinkNode() {}

  std::vector<std::string> identities;
  std::string id;
  int64_t iNodeId = 0;
  int64_t ownedBy = 0;
  std::string url;
  std::string plainAccessCode;
  std::string accessCodeMode;
  int64_t effectiveAt = 0;
  int64_t expireAt = 0;
  int64_t createdAt = 0;
  int64_t modifiedAt = 0;
  int64_t createdBy = 0;
  int64_t modifiedBy = 0;
  std::string creator;
  std::string role;
  int64_t downLoadTimes = 0;
  int64_t downLoadRealTimes = 0;
};

// A user found by a directory search. "description" is sent as
// "department" and "cloudUserId" as "id" by the body writer.
class VDNET_API ShareUserInfo {
 public:
  virtual ~ShareUserInfo() {}

  std::string description;
  std::string domain;
  std::string email;
  int64_t cloudUserId = 0;
  std::string label;
  std::string loginName;
  std::string name;
  std::string objectSid;
  int recycleDays = 0;
  int regionId = 0;
  int64_t spaceQuota = 0;
  int64_t spaceUsed = 0;
  std::string status;
  int type = 0;
  int64_t accountId = 0;
  std::string role = "viewer";
};

// A user found by the system-user search; same fields as ShareUserInfo.
class VDNET_API SystemUserInfo {
 public:
  virtual ~SystemUserInfo() {}

  std::string description;
  std::string domain;
  std::string email;
  int64_t cloudUserId = 0;
  std::string label;
  std::string loginName;
  std::string name;
  std::string objectSid;
  int recycleDays = 0;
  int regionId = 0;
  int64_t spaceQuota = 0;
  int64_t spaceUsed = 0;
  std::string status;
  int type = 0;
  int64_t accountId = 0;
  std::string role = "viewer";
};

// One file of a batch pre-upload that the server gave an upload address.
struct UploadUrl {
  std::string name;
  int64_t fileId = 0;
  std::string uploadUrl;
};

// The "exception" object of a refused file of a batch pre-upload.
struct ExceptionInfo {
  std::string type;
  std::string code;
  std::string message;
  std::string requestId;
};

// One refused file of a batch pre-upload. The reader fills name and
// exception; the transfer engine fills the local path, size and error code.
struct FailedInfo {
  std::string name;
  ExceptionInfo exception;
  std::wstring path;
  int64_t size = 0;
  int errorCode = 0;
};

// The reply of a batch pre-upload.
struct BatchPreUploadResponse {
  std::list<UploadUrl> uploadUrlList;
  std::vector<FileItem> uploadedList;
  std::list<FailedInfo> failedList;
};

// One sort key of a list request.
struct OrderParam {
  std::string field;
  std::string direction;
};

// One thumbnail size asked for by a list request.
struct ThumbnailParam {
  int height = 0;
  int width = 0;
};

// Paging and order of a list request. paging: whether a listing or search
// sends its request body at all.
struct PageParam {
  int64_t offset = 0;
  unsigned int limit = 100;
  std::list<OrderParam> order;
  std::list<ThumbnailParam> thumbnail;
  bool paging = true;
};

// Request of the enterprise-dictionary query.
struct AllowShareReqInfo {
  int64_t accountId = 0;
  std::string key;
};

// One file of a batch pre-upload request. Content times are sent as stored.
struct BatchPreUploadFile {
  std::string name;
  int64_t size = 0;
  std::string md5;
  std::string blockMD5;
  int64_t contentCreatedAt = 0;
  int64_t contentModifiedAt = 0;
  std::string encryptKey;
};

// Request of a batch pre-upload: the target folder and the files to announce.
struct BatchPreUploadRequest {
  int64_t tokenTimeout = 0;
  int64_t parent = 0;
  int64_t rootFolderId = 0;
  std::list<BatchPreUploadFile> files;
};

// The user to whom a node is shared.
class VDNET_API ShareNodeEx {
 public:
  virtual ~ShareNodeEx() {}

  int64_t id = 0;
  std::string loginName;
  std::string type = "user";
  std::string email;
  std::string roleName;
};

// Parameters of a mail to send.
struct EmailNodeParams {
  std::string message;
  std::string nodeName;
  std::string sender;
  int nodeType = 0;
  int64_t ownerId = -1;
  int64_t nodeId = -1;
  std::string plainAccessCode;
  int64_t start = 0;
  int64_t end = 0;
  std::string linkUrl;
};

// A mail to send. type "link" and "share" add their own parameters.
struct EmailNode {
  std::string type;
  std::string email;
  std::string note;  // kept with the mail, never sent
  EmailNodeParams params;
};

// The mail template of a node.
struct EmailInfoNode {
  int64_t sender = 0;
  std::string source;
  int64_t ownedBy = 0;
  int64_t nodeId = 0;
  std::string subject;
  std::string message;
};
