// A file on the cloud server, named by its owner id and node id: removal,
// renaming, copies, moves, existence, its information, byte-range reads and
// its versions through the slots; the server side of uploads (pre-upload,
// whole and part uploads, the part list, the commit, the renewal of an
// expired upload address) and of downloads; the online-edit settings, a
// user's permission bits and the edit lock. Every server call borrows its own
// REST client from the network manager of the context it was
// made in, taken once when it is made. The block threads of a transfer
// share one object: they renew and read the upload address.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "common/transfer/FileObject.h"
#include "foundation/ThreadAnnotations.h"

class NetworkMgr;

class TransferStream;
class TransTask;
struct PartInfo;

// One version of a file as listFileVersion returns it.
struct VDCOMMON_API FileVersionRecord {
  int64_t id = -1;
  int64_t parentId = -1;
  std::wstring name;
  int type = 1;
  int64_t ownerId = 0;
  int64_t size = 0;
  int status = 0;
  int64_t modifiedAt = 0;
  int64_t createdAt = 0;
  int64_t createdBy = 0;
  int64_t modifiedBy = 0;
  std::wstring objectId;
  FingerprintInfo fingerprint;
  int64_t contentCreatedAt = -1;
  int64_t contentModifiedAt = -1;
  std::wstring text;  // not filled
  std::wstring creatorName;
};

class VDCOMMON_API RestFile : public IFile {
 public:
  RestFile(const FileObjectId& id, UserContext* context);
  ~RestFile() override;

  // Slots. A missing owner or id (-1) fails with -1000; failures are stored
  // in lastError and logged.
  int remove() override;
  // -9008 when the name is taken; the cache takes the new name.
  int rename(const std::wstring& newName) override;
  // The cache's parent becomes the target's id.
  int copy(const FileObjectId& targetFolder, int flag) override;
  int move(const FileObjectId& targetFolder, int flag) override;
  // True when the file exists; lastError holds 0, -9009 (missing) or the
  // server's code.
  bool isExist() override;
  // Reads up to `size` bytes at `offset` into `buffer`: the count delivered,
  // or a negative code.
  int read(const int64_t& offset, int size, void* buffer) override;
  // Refreshes the cache from the server (-9009 when the file is missing).
  int getProperty(FILE_DIR_INFO& out, const int& mask) override;
  // Slot 17: every version of the file, in the server's order.
  virtual int listFileVersion(std::vector<FileVersionRecord>& out);

  // Announces the cached file (name, parent, size, fingerprint and content
  // times) to the server. 0 with a new upload address and id; 0 with
  // lastError -1005 when the server holds the content already (the cache then
  // holds the stored file and no address is set); -9008 for a name conflict.
  int preUpload();
  // Sends the whole content (`size` bytes read from `source`) to the upload
  // address. -1403 (expired address) is returned to the caller.
  int totalUpload(TransferStream* source, int64_t size, TransTask* task);
  // Sends part `partIndex` (counted from 0; part numbers on the wire start at 1).
  int uploadPart(TransferStream* source, int partIndex, int64_t size, TransTask* task);
  // Commits the listed part numbers; renews an expired address once.
  int completeUploadPart(const std::list<int>& parts);
  // The parts the server holds; renews an expired address once.
  int getUploadParts(std::vector<PartInfo>& out);
  // Replaces the upload address with a fresh one from the server.
  int refreshUploadURL() EXCLUDES(uploadUrlMutex_);
  void setUploadUrl(const std::wstring& url) EXCLUDES(uploadUrlMutex_);
  std::wstring getUploadUrl() EXCLUDES(uploadUrlMutex_);
  // Downloads `length` bytes from `offset` into `sink`, with a fresh download
  // address for every call.
  int download(TransferStream* sink, int64_t offset, int64_t length, TransTask* task);
  // As getProperty, with the server's content times as creation and
  // modification time.
  int getContentProperty(FILE_DIR_INFO& out, const int& mask);

  // For the sync file-system manager; nothing stored or logged unless said.
  int getOnlineEditEnable(std::wstring& preview, std::wstring& preedit, int& sizeMax, bool& canEdit);
  int getOnLineEditUri(int mode, int64_t id, int64_t ownerId, std::wstring& uri);
  // A user's permission bits on `file` (stored and logged on failure).
  int getFilePermissions(const FileObjectId& file, const int64_t& userId, int& permissions);
  int GetEditFileLock(std::wstring& lockInfo);
  int SetEditFileLock();
  int ReleaseEditFileLock();

  // FILETIMEs of the local content, sent with the pre-upload (-1: unknown).
  int64_t contentCreatedAt;
  int64_t contentModifiedAt;

 private:
  int failWith(int code) {
    lastError = code;
    return code;
  }
  bool ownerOrIdMissing() const { return ownerId == -1 || info.id == -1; }
  // Fills the cache from a server record (the fields a file keeps).
  void cacheFrom(const FileItem& item);
  // Reads the file's record into `item` and the cache (-9009 when missing).
  int fetchItem(FileItem& item, const char* function);
  // The commit or the part list, with one renewal of an expired address.
  template <class Call>
  int withAddressRenewal(Call call, const char* function);
  // The owner of the edit-lock calls: the server's owner id when known.
  int64_t lockOwner() const { return info.ownedBy != 0 ? info.ownedBy : ownerId; }

  UserContext* context_;   // not owned
  NetworkMgr* network_;    // the context's, taken when made; not owned
  locking::Mutex uploadUrlMutex_;
  std::wstring uploadUrl GUARDED_BY(uploadUrlMutex_);  // the current upload address
};
