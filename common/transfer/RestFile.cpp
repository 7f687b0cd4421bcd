// A file on the cloud server.
#include "common/transfer/RestFile.h"

#include <cinttypes>

#include "common/context/NetworkMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/internal/RestClientLoan.h"
#include "common/transfer/TransTask.h"
#include "common/transfer/TransferBody.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"

namespace {

const char kLogCategory[] = "RestFile";

// -9009: the object does not exist.
constexpr int kObjectMissing = RC_CONFIG_MISSING;
// A client that cannot be had.
constexpr int kNoClient = RC_NO_MEMORY;

std::string utf8(const std::wstring& text) { return Utility::wideToUtf8(text); }
std::wstring utf16(const std::string& text) { return Utility::utf8ToWide(text); }

// A taken name arrives as an HTTP conflict; renaming, copying, moving and announcing an upload
// turn that into RC_NAME_CONFLICT and pass other codes through unchanged.
int conflictToNameTaken(int rc) { return rc == RC_HTTP_CONFLICT ? RC_NAME_CONFLICT : rc; }
int notFoundToMissing(int rc) { return rc == RC_HTTP_NOT_FOUND ? kObjectMissing : rc; }

int flagsOf(const FileItem& item) {
  int flags = 0;
  if (item.isEncrypt) flags |= FILE_DIR_FLAG_ENCRYPT;
  if (item.isSharelink) flags |= FILE_DIR_FLAG_SHARELINK;
  if (item.isShare) flags |= FILE_DIR_FLAG_SHARE;
  if (item.isSync) flags |= FILE_DIR_FLAG_SYNC;
  return flags;
}

FileVersionRecord versionRecordOf(const FileVersionItem& item) {
  FileVersionRecord record;
  record.id = item.id;
  record.parentId = item.parent;
  record.name = utf16(item.name);
  record.type = item.type;
  record.ownerId = item.ownedBy;
  record.size = item.size;
  record.status = item.status;
  record.modifiedAt = item.modifiedAt;
  record.createdAt = item.createdAt;
  record.createdBy = item.createdBy;
  record.modifiedBy = item.modifiedBy;
  record.objectId = utf16(item.objectId);
  record.fingerprint = item.fingerprint;
  record.contentCreatedAt = item.contentCreatedAt;
  record.contentModifiedAt = item.contentModifiedAt;
  record.creatorName = utf16(item.createdByName);
  return record;
}

}  // namespace

RestFile::RestFile(const FileObjectId& id, UserContext* context)
    : IFile(id), contentCreatedAt(-1), contentModifiedAt(-1),
      context_(context),
      network_(context != nullptr ? context->getNetworkMgr() : nullptr) {}

RestFile::~RestFile() = default;

// Replaces the cached info with the server's view, including name and parent, so values set
// locally before are lost. The content times are not cached; getContentProperty takes them from
// the item itself.
void RestFile::cacheFrom(const FileItem& item) {
  info.id = item.id;
  info.parent = item.parent;
  info.name = utf16(item.name);
  info.type = item.type;
  info.size = item.size;
  info.modifiedAt = item.modifiedAt;
  info.createdAt = item.createdAt;
  info.versions = item.versions;
  info.objectId = utf16(item.objectId);
  info.fingerprint = item.fingerprint;
  info.modifiedBy = item.modifiedBy;
  info.ownedBy = item.ownedBy;
  info.flags = flagsOf(item);
}

int RestFile::remove() {
  if (ownerOrIdMissing()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  int rc = client->removeFile(ownerId, info.id, FILE_TYPE_FILE);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "remove remote file of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  return 0;
}

// The cached name changes only after the server agreed, so a failed rename leaves the object with
// the old name. The name kept is newName, not the one in the reply.
int RestFile::rename(const std::wstring& newName) {
  if (ownerOrIdMissing() || newName.empty()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  FileItem reply;
  int rc = conflictToNameTaken(client->renameFile(ownerId, info.id, utf8(newName), FILE_TYPE_FILE, reply));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "rename remote file: %" PRId64 " to %s failed.", info.id, utf8(newName).c_str());
    return failWith(rc);
  }
  info.name = newName;
  return 0;
}

// A copy may cross owners, so the target's ownerId must be set here, whereas move passes only this
// object's owner and does not ask for the target's.
int RestFile::copy(const FileObjectId& targetFolder, int flag) {
  if (ownerOrIdMissing() || targetFolder.id == -1 || targetFolder.ownerId == -1) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  FileItem reply;
  int rc = conflictToNameTaken(
      client->copyFile(ownerId, info.id, targetFolder.ownerId, targetFolder.id, flag != 0, FILE_TYPE_FILE, reply));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "copy remote file %" PRId64 " to %" PRId64 " failed.", info.id, targetFolder.id);
    return failWith(rc);
  }
  info.parent = targetFolder.id;
  return 0;
}

int RestFile::move(const FileObjectId& targetFolder, int flag) {
  if (ownerOrIdMissing() || targetFolder.id == -1) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  FileItem reply;
  int rc = conflictToNameTaken(client->moveFile(ownerId, info.id, targetFolder.id, flag != 0, FILE_TYPE_FILE, reply));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "move remote file %" PRId64 " to %" PRId64 " failed.", info.id, targetFolder.id);
    return failWith(rc);
  }
  info.parent = targetFolder.id;
  return 0;
}

// False stands for a missing file and for a failed check alike; lastError tells them apart: 0 when
// the file is there, kObjectMissing when the server does not know it, another code for a failure.
// A missing file is an ordinary answer and is not logged.
bool RestFile::isExist() {
  if (ownerOrIdMissing()) {
    lastError = RC_INVALID_PARAM;
    return false;
  }
  RestClientLoan client(network_, RestClient_Other);
  if (!client) {
    lastError = kNoClient;
    return false;
  }
  int rc = notFoundToMissing(client->checkFileExist(ownerId, info.id, FILE_TYPE_FILE));
  lastError = rc;
  if (rc != 0 && rc != kObjectMissing) {
    VD_LOG(LEVEL_ERROR, rc, "check exist remote file of %" PRId64 " failed.", info.id);
  }
  return rc == 0;
}

// Asks for a fresh download address, then reads at the given offset. count goes in as the wanted
// size and comes back as the number of bytes that arrived, so a successful result may be smaller
// than size.
int RestFile::read(const int64_t& offset, int size, void* buffer) {
  if (size <= 0 || buffer == nullptr) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Download);
  if (!client) return failWith(kNoClient);
  std::string address;
  int rc = client->getDownloadUrl(ownerId, info.id, address);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "get download url of remote file of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  int64_t count = size;
  rc = client->downloadFile(address, static_cast<unsigned char*>(buffer), count, offset);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "read remote file of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  // The bytes that arrived, never more than asked for.
  return static_cast<int>(count);
}

// Shared by both property getters, which pass their own name so that a failure is logged under it.
// It fills the caller's item and refreshes the cached info in one step.
int RestFile::fetchItem(FileItem& item, const char* function) {
  if (ownerOrIdMissing()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  int rc = notFoundToMissing(client->getFileInfo(ownerId, info.id, FILE_TYPE_FILE, item));
  if (rc != 0) {
    VD_LOG_AS(function, LEVEL_ERROR, rc, "get information of remote file of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  cacheFrom(item);
  return 0;
}

int RestFile::getProperty(FILE_DIR_INFO& out, const int& mask) {
  FileItem item;
  int rc = fetchItem(item, "RestFile::getProperty");
  if (rc != 0) return rc;
  out = getInfo(mask);
  return 0;
}

int RestFile::getContentProperty(FILE_DIR_INFO& out, const int& mask) {
  FileItem item;
  int rc = fetchItem(item, "RestFile::getContentProperty");
  if (rc != 0) return rc;
  out = getInfo(mask);
  // The plain times are replaced by the content's own times, which the cache does not hold.
  out.createdAt = item.contentCreatedAt;
  out.modifiedAt = item.contentModifiedAt;
  return 0;
}

// Asks for page after page, up to 100 versions each, until the next offset comes back as 0.
// Records are converted only after the last page, so a failure half way leaves out as it was; on
// success they are appended to what it already holds.
int RestFile::listFileVersion(std::vector<FileVersionRecord>& out) {
  if (ownerOrIdMissing()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  PageParam page;
  page.offset = 0;
  page.limit = 100;
  std::vector<FileVersionItem> items;
  int64_t next = 0;
  do {
    page.offset = next;
    int rc = client->listFileVersion(ownerId, info.id, page, next, items);
    if (rc != 0) {
      VD_LOG(LEVEL_ERROR, rc, "list versions of remote file of %" PRId64 " failed.", info.id);
      return failWith(rc);
    }
  } while (next != 0);
  for (const FileVersionItem& item : items) out.push_back(versionRecordOf(item));
  return 0;
}

// Announces a file before its bytes are sent. It needs a parent, an owner, a name and a
// fingerprint that has a hash and algorithm 0 or 1. Two different outcomes are returned as 0.
int RestFile::preUpload() {
  const bool fingerprintUsable =
      (info.fingerprint.algorithm == 0 || info.fingerprint.algorithm == 1) && !info.fingerprint.hash.empty();
  if (info.parent == -1 || ownerId == -1 || info.name.empty() || !fingerprintUsable) {
    return failWith(RC_INVALID_PARAM);
  }
  FileItem request;
  request.ownedBy = ownerId;
  request.id = info.id;
  request.parent = info.parent;
  request.name = utf8(info.name);
  request.size = info.size;
  request.type = FILE_TYPE_FILE;
  request.fingerprint = info.fingerprint;
  request.contentCreatedAt = contentCreatedAt;
  request.contentModifiedAt = contentModifiedAt;

  RestClientLoan client(network_, RestClient_Upload);
  if (!client) return failWith(kNoClient);
  FileItem existing;
  UploadInfo uploadInfo;
  int rc = client->preUpload(request, existing, uploadInfo, std::string());
  // The server expects the bytes: its address is kept for totalUpload and uploadPart, and the id
  // it gave replaces the cached one.
  if (rc == 0) {
    setUploadUrl(utf16(uploadInfo.uploadUrl));
    info.id = uploadInfo.fileId;
    return 0;
  }
  // The reply brings a file item in place of an upload address. The item is cached and no address
  // is stored; since the result is 0 here too, RC_HTTP_CREATED in lastError is what tells a caller
  // about this case.
  if (rc == RC_HTTP_CREATED) {
    cacheFrom(existing);
    lastError = RC_HTTP_CREATED;
    return 0;
  }
  rc = conflictToNameTaken(rc);
  VD_LOG(LEVEL_ERROR, rc, "preUpload remote file of %s failed.", utf8(info.name).c_str());
  return failWith(rc);
}

// Sends the whole body in one request. The client pulls the bytes through transferBodyRead, which
// gets source as a void pointer, so source and task must stay alive during the call. Unlike
// uploadPart it lets a size of 0 through.
int RestFile::totalUpload(TransferStream* source, int64_t size, TransTask* task) {
  const std::string address = utf8(getUploadUrl());
  if (address.empty() || source == nullptr) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Upload);
  if (!client) return failWith(kNoClient);
  int rc = client->totalUpload(address, size, transferBodyRead, static_cast<void*>(source), transferContinueCallback,
                               static_cast<void*>(task));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "total upload remote file of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  return 0;
}

int RestFile::uploadPart(TransferStream* source, int partIndex, int64_t size, TransTask* task) {
  const std::string address = utf8(getUploadUrl());
  if (address.empty() || source == nullptr || size <= 0) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Upload);
  if (!client) return failWith(kNoClient);
  // Parts are counted from 0 by the caller and from 1 in the request: index 0 is sent as part 1,
  // index 4 as part 5.
  int rc = client->partUpload(address, partIndex + 1, size, transferBodyRead, static_cast<void*>(source),
                              transferContinueCallback, static_cast<void*>(task));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "part upload remote file of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  return 0;
}

// Runs call with the stored upload address. When the server answers forbidden, the address is
// renewed and call runs once more with the new one; a second refusal is returned as it is. call
// must therefore bear being run twice.
template <class Call>
int RestFile::withAddressRenewal(Call call, const char* function) {
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  int rc = call(*client.get(), utf8(getUploadUrl()));
  if (rc == RC_HTTP_FORBIDDEN) {
    int renewed = refreshUploadURL();
    if (renewed != 0) {
      VD_LOG_AS(function, LEVEL_ERROR, renewed, "refresh upload url of remote file %" PRId64 " failed.", info.id);
      return failWith(renewed);
    }
    rc = call(*client.get(), utf8(getUploadUrl()));
  }
  return rc;
}

int RestFile::completeUploadPart(const std::list<int>& parts) {
  if (getUploadUrl().empty() || parts.empty()) return failWith(RC_INVALID_PARAM);
  int rc = withAddressRenewal(
      [&parts](RestClient& client, const std::string& address) { return client.partUploadComplete(address, parts); },
      "RestFile::completeUploadPart");
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "complete upload remote file of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  return 0;
}

int RestFile::getUploadParts(std::vector<PartInfo>& out) {
  if (getUploadUrl().empty()) return failWith(RC_INVALID_PARAM);
  std::vector<PartInfo> parts;
  int rc = withAddressRenewal(
      [&parts](RestClient& client, const std::string& address) {
        // The lambda may run a second time after a renewal, and entries from a refused first reply
        // must not stay in the list.
        parts.clear();
        return client.getUploadPart(address, parts);
      },
      "RestFile::getUploadParts");
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "get remote file of %" PRId64 " upload partial id failed.", info.id);
    return failWith(rc);
  }
  // Assigned only now, so out keeps its old content after a failure.
  out = parts;
  return 0;
}

// The mutex is held across the request, so threads that read the address wait for the new one, and
// of two threads renewing at once the second starts from the address the first obtained. The field
// is used directly, since the accessors would take the same mutex again.
int RestFile::refreshUploadURL() {
  locking::MutexLock guard(uploadUrlMutex_);
  if (ownerOrIdMissing() || uploadUrl.empty()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  std::string renewed;
  int rc = client->refreshUploadURL(ownerId, info.id, utf8(uploadUrl), renewed);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "refresh upload url of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  uploadUrl = utf16(renewed);
  return 0;
}

void RestFile::setUploadUrl(const std::wstring& url) {
  locking::MutexLock guard(uploadUrlMutex_);
  uploadUrl = url;
}

// Returns a copy made under the mutex, so the caller can use it while another thread renews the
// address.
std::wstring RestFile::getUploadUrl() {
  locking::MutexLock guard(uploadUrlMutex_);
  return uploadUrl;
}

// Streams length bytes from offset into sink. The download address is requested anew for each
// call, so each block that RestDownload fetches gets its own.
int RestFile::download(TransferStream* sink, int64_t offset, int64_t length, TransTask* task) {
  if (length <= 0 || sink == nullptr) return failWith(RC_INVALID_PARAM);
  std::string address;
  {
    // This loan ends with the scope, before the download client is borrowed, so the method does
    // not hold two clients at once.
    RestClientLoan client(network_, RestClient_Other);
    if (!client) return failWith(kNoClient);
    int rc;
    // These two names act as switches: they select getNewDownloadUrl, with its last argument true
    // for PDF_TEST and false for EDIT_TEST. RestDownload puts the root's userName into this name,
    // so the choice is made through that field.
    if (info.name == L"PDF_TEST" || info.name == L"EDIT_TEST") {
      DownloadFile record;
      rc = client->getNewDownloadUrl(ownerId, info.id, record, info.name == L"PDF_TEST");
      address = record.downloadUrl;
    } else {
      rc = client->getDownloadUrl(ownerId, info.id, address);
    }
    if (rc != 0) {
      VD_LOG(LEVEL_ERROR, rc, "get download url of remote file of %" PRId64 " failed.", info.id);
      return failWith(rc);
    }
  }
  RestClientLoan client(network_, RestClient_Download);
  if (!client) return failWith(kNoClient);
  int rc = client->downloadFile(address, offset, length, transferBodyWrite, static_cast<void*>(sink),
                                transferContinueCallback, static_cast<void*>(task));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "read remote file of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  return 0;
}

// This method and getOnLineEditUri hand back the client's code as it is, without logging it or
// passing it through failWith, and use none of the object's cached ids.
int RestFile::getOnlineEditEnable(std::wstring& preview, std::wstring& preedit, int& sizeMax, bool& canEdit) {
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  return client->getOnlineEditEnable(preview, preedit, sizeMax, canEdit);
}

int RestFile::getOnLineEditUri(int mode, int64_t id, int64_t owner, std::wstring& uri) {
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  return client->getOnLineEditUri(mode, id, owner, uri);
}

// Works on the file given as a parameter, not on this object's own id. permissions is written only
// on success, through a local of the client's enum type.
int RestFile::getFilePermissions(const FileObjectId& file, const int64_t& userId, int& permissions) {
  if (file.ownerId == -1 || file.id == -1 || userId == -1) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  File_Permissions bits = static_cast<File_Permissions>(0);
  int rc = client->getFilePermissions(file.ownerId, file.id, userId, bits);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "get permissions of remote file of %" PRId64 " failed.", file.id);
    return failWith(rc);
  }
  permissions = static_cast<int>(bits);
  return 0;
}

// The three lock calls name the file by its id, without an owner id, and identify the holder by
// lockOwner(). An error code comes back unlogged.
int RestFile::GetEditFileLock(std::wstring& lockInfo) {
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  return client->GetEditFileLock(info.id, lockOwner(), lockInfo);
}

int RestFile::SetEditFileLock() {
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  return client->SetEditFileLock(info.id, lockOwner());
}

// Nothing about the lock is remembered in these methods, so a release is sent whether or not this
// object set the lock, and the client's answer is the result.
int RestFile::ReleaseEditFileLock() {
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  return client->ReleaseEditFileLock(info.id, lockOwner());
}
