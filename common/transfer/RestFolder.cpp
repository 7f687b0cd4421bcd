// A folder on the cloud server.
#include "common/transfer/RestFolder.h"

#include <cinttypes>
#include <cwctype>

#include "common/context/NetworkMgr.h"
#include "common/context/UserContext.h"
#include "common/transfer/internal/RestClientLoan.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"

namespace {

// Carries out folder operations as single server requests and keeps a cached record, info, in step
// with the replies. A call on the folder itself checks the ids it needs, borrows a REST client for
// its own duration, sends the request and turns the reply into the cache or an output list through
// fileItemToDirInfo. create, rename, copy, move and getProperty replace the whole cache, so the
// calls that follow use the ids from that reply. Look-ups by name, permission queries and zip
// calls work on the ids passed in and leave the cache alone.
const char kLogCategory[] = "RestFolder";

// -9009: the object does not exist.
constexpr int kObjectMissing = RC_CONFIG_MISSING;
// A client that cannot be had.
constexpr int kNoClient = RC_NO_MEMORY;
// Entries asked for per page of a whole listing.
constexpr unsigned kListPageSize = 1000;

// Names are wide strings on this side and UTF-8 at the REST client, so text crosses through this
// helper or its counterpart below.
std::string utf8(const std::wstring& text) { return Utility::wideToUtf8(text); }
std::wstring utf16(const std::string& text) { return Utility::utf8ToWide(text); }

// Gives a taken name one code for callers, -9008, in place of the raw HTTP conflict. Other
// results, 0 included, pass through unchanged.
int conflictToNameTaken(int rc) { return rc == RC_HTTP_CONFLICT ? RC_NAME_CONFLICT : rc; }

// Owns the records a listing call hands out.
struct OwnedItems {
  // The listing calls fill this list with raw pointers. Deleting them in the destructor covers
  // every exit, including an error return after some pages have already arrived.
  std::list<FileItem*> items;
  ~OwnedItems() {
    for (FileItem* item : items) delete item;
  }
};

}  // namespace

// The result is built from scratch, so assigning it to a cache drops whatever the cache held
// before. The four booleans become bits of one flags value; a record that is only shared and
// synced yields FILE_DIR_FLAG_SHARE | FILE_DIR_FLAG_SYNC.
FILE_DIR_INFO fileItemToDirInfo(const FileItem& item) {
  FILE_DIR_INFO info;
  info.id = item.id;
  info.ownedBy = item.ownedBy;
  info.parent = item.parent;
  info.name = utf16(item.name);
  info.type = item.type;
  info.size = item.size;
  info.modifiedAt = item.modifiedAt;
  info.createdAt = item.createdAt;
  info.versions = item.versions;
  info.objectId = utf16(item.objectId);
  info.menderName = utf16(item.menderName);
  info.fingerprint = item.fingerprint;
  info.modifiedBy = item.modifiedBy;
  info.extraType = utf16(item.extraType);
  info.fileLockedStatus = item.fileLockedStatus;
  info.status = item.status;
  info.permissions = item.permissions;
  info.setAuthor = item.setAuthor;
  int flags = 0;
  if (item.isEncrypt) flags |= FILE_DIR_FLAG_ENCRYPT;
  if (item.isSharelink) flags |= FILE_DIR_FLAG_SHARELINK;
  if (item.isShare) flags |= FILE_DIR_FLAG_SHARE;
  if (item.isSync) flags |= FILE_DIR_FLAG_SYNC;
  info.flags = flags;
  return info;
}

std::wstring nextFreeNameCandidate(const std::wstring& name, int64_t counter) {
  std::wstring base = name;
  // Only a counter that an earlier candidate appended is replaced: a final
  // "(" followed by at least one digit and the closing ")".
  if (base.size() >= 3 && base.back() == L')') {
    // The last "(" is the one that can pair with the final ")". Requiring open + 2 < size demands
    // at least one character between them: "a()" has open 1 and size 3, fails the test and becomes
    // "a()(2)".
    size_t open = base.find_last_of(L'(');
    if (open != std::wstring::npos && open + 2 < base.size()) {
      bool digits = true;
      for (size_t i = open + 1; i + 1 < base.size(); ++i) {
        if (!std::iswdigit(base[i])) {
          digits = false;
          break;
        }
      }
      // Cuts from the bracket to the end. For "b(2)" open is 1, the one character checked is "2",
      // and "b" remains to receive the new counter.
      if (digits) base.erase(open);
    }
  }
  return base + L"(" + std::to_wstring(counter) + L")";
}

// A null context leaves network_ null, and each server call then hands that null to its client
// loan. The context's manager must outlive this object, because the pointer is kept and not
// fetched again.
RestFolder::RestFolder(const FileObjectId& id, UserContext* context)
    : IFolder(id), context_(context), network_(context != nullptr ? context->getNetworkMgr() : nullptr) {}

RestFolder::~RestFolder() = default;

int RestFolder::create(int extraType, bool autoMerge) {
  // The folder does not exist yet, so info.id is not checked here; the owner, the parent and the
  // name identify what to create.
  if (ownerId == -1 || info.parent == -1 || info.name.empty()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  FileItem reply;
  int rc = conflictToNameTaken(
      client->createFolder(ownerId, info.parent, utf8(info.name), 0, 0, extraType, autoMerge, reply));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "create remote folder of %" PRId64 " failed.", info.parent);
    return failWith(rc);
  }
  // Brings in the id the server assigned, which remove, rename and the other calls on this folder
  // need.
  info = fileItemToDirInfo(reply);
  return 0;
}

int RestFolder::create() { return create(0, false); }

int RestFolder::remove() {
  if (ownerOrIdMissing()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  int rc = client->removeFile(ownerId, info.id, FILE_TYPE_DIR);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "remove remote folder of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  return 0;
}

int RestFolder::rename(const std::wstring& newName) {
  if (ownerOrIdMissing() || newName.empty()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  FileItem reply;
  int rc = conflictToNameTaken(client->renameFile(ownerId, info.id, utf8(newName), FILE_TYPE_DIR, reply));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "rename remote folder of %" PRId64 " to %s failed.", info.id, utf8(newName).c_str());
    return failWith(rc);
  }
  info = fileItemToDirInfo(reply);
  // Set after the reply has replaced the cache, so the requested name stands whatever name the
  // record carried.
  info.name = newName;
  return 0;
}

int RestFolder::copy(const FileObjectId& targetFolder, int flag) {
  // Unlike move, a copy also sends the target's owner id, so that must be known too.
  if (ownerOrIdMissing() || targetFolder.id == -1 || targetFolder.ownerId == -1) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  FileItem reply;
  int rc = conflictToNameTaken(
      client->copyFile(ownerId, info.id, targetFolder.ownerId, targetFolder.id, flag != 0, FILE_TYPE_DIR, reply));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "copy remote folder of %" PRId64 " to %" PRId64 " failed.", info.id, targetFolder.id);
    return failWith(rc);
  }
  // The object now describes the record returned for the copy; later calls use that record's id
  // and no longer the source's.
  info = fileItemToDirInfo(reply);
  info.parent = targetFolder.id;
  return 0;
}

int RestFolder::move(const FileObjectId& targetFolder, int flag) {
  if (ownerOrIdMissing() || targetFolder.id == -1) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  FileItem reply;
  int rc = conflictToNameTaken(client->moveFile(ownerId, info.id, targetFolder.id, flag != 0, FILE_TYPE_DIR, reply));
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "move remote folder of %" PRId64 " to %" PRId64 " failed.", info.id, targetFolder.id);
    return failWith(rc);
  }
  info = fileItemToDirInfo(reply);
  // Must follow the assignment above, which overwrites the parent with the one in the reply.
  info.parent = targetFolder.id;
  return 0;
}

bool RestFolder::isExist() {
  if (ownerOrIdMissing()) {
    lastError = RC_INVALID_PARAM;
    return false;
  }
  RestClientLoan client(network_, RestClient_Other);
  if (!client) {
    lastError = kNoClient;
    return false;
  }
  int rc = client->checkFileExist(ownerId, info.id, FILE_TYPE_DIR);
  // A missing folder is an answer and not a failure: it is stored as -9009 and not logged. Both
  // cases return false, so a caller has to read lastError to tell absence from a failed check.
  if (rc == RC_HTTP_NOT_FOUND) rc = kObjectMissing;
  lastError = rc;
  if (rc != 0 && rc != kObjectMissing) {
    VD_LOG(LEVEL_ERROR, rc, "check remote folder of %" PRId64 " exist failed.", info.id);
  }
  return rc == 0;
}

int RestFolder::listFolder(std::list<FILE_DIR_INFO>& out) {
  out.clear();
  if (ownerOrIdMissing()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  PageParam page;
  page.offset = 0;
  page.limit = kListPageSize;
  OwnedItems received;
  int64_t total = 0;
  // The first request has to go out before total is known. The offset then advances by the page
  // size, not by the number of entries received: with a total of 2500 the offsets are 0, 1000 and
  // 2000, and 3000 ends the loop.
  do {
    int rc = client->listPage(ownerId, info.id, page, total, received.items);
    if (rc != 0) {
      VD_LOG(LEVEL_ERROR, rc, "list remote folder of %" PRId64 " failed.", info.id);
      return rc;
    }
    page.offset += kListPageSize;
  } while (page.offset < total);
  // Entries are converted only once all pages have arrived, so a failure midway leaves out empty,
  // not partly filled.
  for (const FileItem* item : received.items) {
    if (item != nullptr) out.push_back(fileItemToDirInfo(*item));
  }
  return 0;
}

int RestFolder::getProperty(FILE_DIR_INFO& out, const int& mask) {
  if (ownerOrIdMissing()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  FileItem item;
  int rc = client->getFileInfo(ownerId, info.id, FILE_TYPE_DIR, item);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "get remote folder info of %" PRId64 " failed.", info.id);
    return failWith(rc);
  }
  info = fileItemToDirInfo(item);
  // Read after the cache has been replaced, so the caller gets the fresh values; on failure both
  // out and the cache keep their old contents.
  out = getInfo(mask);
  return 0;
}

// Adds to out without clearing it, so a caller can gather several pages in one list. Only missing
// ids are recorded in lastError; a client or server failure is just returned.
int RestFolder::listPage(std::list<FILE_DIR_INFO>& out, const PageParam& page, int64_t& total) {
  if (ownerOrIdMissing()) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  OwnedItems received;
  int rc = client->listPage(ownerId, info.id, page, total, received.items);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "list page of %" PRId64 " failed.", info.id);
    return rc;
  }
  for (const FileItem* item : received.items) {
    if (item != nullptr) out.push_back(fileItemToDirInfo(*item));
  }
  return 0;
}

int RestFolder::getRemoteInfoByName(const FileObjectId& object, FILE_DIR_INFO& out) {
  if (object.parentId == -1 || object.name.empty()) return RC_INVALID_PARAM;
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  const std::string name = utf8(object.name);
  OwnedItems found;
  int rc = client->getFileInfoByParentAndName(object.ownerId, object.parentId, name, found.items);
  // An empty result shares this exit with errors. rc is then 0, so the return value alone does not
  // show that an entry was found.
  if (rc != 0 || found.items.empty()) {
    VD_LOG(LEVEL_ERROR, rc, "failed to find the same name as %s in %" PRId64 " failed.", name.c_str(), object.parentId);
    return rc;
  }
  // A name can match entries of either type; the first one with the wanted type wins.
  for (const FileItem* item : found.items) {
    if (item != nullptr && item->type == object.fileType) {
      out = fileItemToDirInfo(*item);
      return 0;
    }
  }
  // The name is taken by an entry of the other type.
  return RC_NAME_CONFLICT;
}

// Probes the server with one name after another until it answers "not found". With "a.txt" and
// "a.txt(2)" taken, the third probe, "a.txt(3)", ends the search. name is rewritten as the search
// goes, so after an error it may hold a candidate. The name is free only at the time of the check;
// nothing reserves it.
int RestFolder::getNewName(const FileObjectId& object, std::wstring& name) {
  if (object.parentId == -1) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  int64_t counter = 2;
  for (;;) {
    int rc = client->checkExistByParentAndName(object.ownerId, object.parentId, utf8(name));
    if (rc == RC_HTTP_NOT_FOUND) return 0;
    if (rc != 0) {
      VD_LOG(LEVEL_ERROR, rc, "find a free name of %s in %" PRId64 " failed.", utf8(name).c_str(), object.parentId);
      return failWith(rc);
    }
    // Counting starts at 2 whatever number the name already ends in, so a taken "b(7)" is followed
    // by "b(2)".
    name = nextFreeNameCandidate(name, counter++);
  }
}

int RestFolder::getFilePermissions(const FileObjectId& object, const int64_t& userId, int& permissions) {
  if (object.ownerId == -1 || object.id == -1 || userId == -1) return failWith(RC_INVALID_PARAM);
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return failWith(kNoClient);
  File_Permissions bits = static_cast<File_Permissions>(0);
  int rc = client->getFilePermissions(object.ownerId, object.id, userId, bits);
  if (rc != 0) {
    VD_LOG(LEVEL_ERROR, rc, "get remote folder info of %" PRId64 " failed.", object.id);
    return failWith(rc);
  }
  // Written only on success; after a failure the caller's value is unchanged.
  permissions = static_cast<int>(bits);
  return 0;
}

// Works purely on its arguments, without checking ids or touching lastError, so the return value
// is the only sign of failure. UnzipOnlineFile and getDownloadNumber behave the same way.
int RestFolder::listZipFileItem(int64_t fileId, int64_t owner, std::string parentId, int pageSize, int offset,
                                std::list<FILE_DIR_INFO>& out) {
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  int rc = client->getZipFileInnerInfo(fileId, owner, parentId, pageSize, offset, out);
  if (rc != 0) VD_LOG(LEVEL_ERROR, rc, "list the entries of zip file %" PRId64 " failed.", fileId);
  return rc;
}

int RestFolder::UnzipOnlineFile(int64_t fileId, int64_t owner, int64_t parent, std::string password, std::string ids) {
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  int rc = client->unZipFile(fileId, owner, parent, password, ids);
  if (rc != 0) VD_LOG(LEVEL_ERROR, rc, "UnzipOnlineFile of %" PRId64 " failed.", fileId);
  return rc;
}

int RestFolder::getDownloadNumber(int64_t accountId, int64_t userId, DownloadTimesInfo& out) {
  RestClientLoan client(network_, RestClient_Other);
  if (!client) return kNoClient;
  return client->getDownloadNumber(accountId, userId, out);
}
