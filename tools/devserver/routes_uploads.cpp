// Upload routes of the fake cloud server: pre-upload of one file and of a
// list of files, refreshed upload addresses, file versions, and the upload
// addresses themselves (whole content, numbered parts, commit, list of parts,
// cancel). See FileStore.h for the store and the test switches.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

#include <json/json.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"
#include "tools/devserver/internal/BodyReceiver.h"
#include "tools/devserver/internal/PartJoiner.h"

namespace devserver {

namespace {

using filestore::findChild;
using filestore::findNode;
using filestore::folderExists;
using filestore::lowerCase;
using filestore::nodeValue;
using filestore::ownerAccess;
using filestore::parseId;
using filestore::storageRefusal;
using jsonbody::int64Member;
using jsonbody::stringMember;

const char kUploadSegment[] = "/uploads/";

// Returns a new random key for an upload address.
std::string newUploadKey() {
  static std::mt19937_64 generator{std::random_device{}()};
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(generator()),
                static_cast<unsigned long long>(generator()));
  return text;
}

// Returns the absolute upload address of a key as seen by this request.
std::string uploadUrlOf(const Request& request, const std::string& key) {
  return request.serverOrigin + servicePrefix(Service::Ufm) + kUploadSegment + key;
}

// What a client announces of one file.
struct Announced {
  int64_t parent = 0;
  std::string name;
  int64_t size = 0;
  std::string md5;
  std::string sha1;
  std::string blockMD5;
  int64_t contentCreatedAt = 0;
  int64_t contentModifiedAt = 0;
};

// Finds a stored file of the given size whose content has the announced
// fingerprint. Null when none (or when nothing is announced).
const StoredNode* knownContent(ServerState& state, const Announced& file) {
  if (file.md5.empty() && file.sha1.empty()) return nullptr;
  for (const auto& entry : state.files.nodes) {
    const StoredNode& node = entry.second;
    if (node.type != 1 || node.size != file.size || node.contentFiles.empty()) continue;
    if (!file.md5.empty() && node.md5 == file.md5) return &node;
    if (file.md5.empty() && node.sha1 == file.sha1) return &node;
  }
  return nullptr;
}

// Stores `contentFiles` (already in the data folder) as the content of the
// announced file: a new version of the file of that name in the parent, or a
// new file with `fileId`. The node keeps the fingerprint of the content that
// was computed (the kind the upload announced). Returns the node.
StoredNode& storeContent(ServerState& state, int64_t ownerId, int64_t fileId, int64_t userId, const Announced& file,
                         const std::vector<std::string>& contentFiles, const std::string& md5,
                         const std::string& sha1) {
  StoredNode* node = findNode(state, ownerId, fileId, 1);
  if (node == nullptr) {
    StoredNode* same = findChild(state, ownerId, file.parent, file.name);
    if (same != nullptr && same->type == 1) node = same;
  }
  const int64_t now = filestore::nowMillis(state);
  if (node == nullptr) {
    StoredNode fresh;
    fresh.id = fileId;
    fresh.ownerId = ownerId;
    fresh.parent = file.parent;
    fresh.type = 1;
    fresh.name = file.name;
    fresh.createdAt = now;
    fresh.createdBy = userId;
    fresh.versions = 0;
    node = &(state.files.nodes[fileId] = fresh);
  } else {
    // The older version's bytes are no longer served.
    for (const std::string& old : node->contentFiles)
      if (std::find(contentFiles.begin(), contentFiles.end(), old) == contentFiles.end()) std::remove(old.c_str());
  }
  node->contentFiles = contentFiles;
  node->size = file.size;
  node->md5 = md5;
  node->sha1 = sha1;
  node->blockMD5 = file.blockMD5;
  node->objectId = node->md5;
  node->contentCreatedAt = file.contentCreatedAt;
  node->contentModifiedAt = file.contentModifiedAt;
  node->modifiedAt = now;
  node->modifiedBy = userId;
  node->versions += 1;
  node->status = 0;
  ++state.files.uploadsCommitted;
  return *node;
}

// Copies the content of a known file into a new content file and stores it.
StoredNode& storeInstant(ServerState& state, int64_t ownerId, int64_t userId, const Announced& file,
                         const StoredNode& source) {
  std::vector<std::string> copy = filestore::cloneContent(state, source.contentFiles);
  const std::string md5 = source.md5;
  const std::string sha1 = source.sha1;
  StoredNode* existing = findChild(state, ownerId, file.parent, file.name);
  int64_t id = existing != nullptr && existing->type == 1 ? existing->id : state.nextId();
  return storeContent(state, ownerId, id, userId, file, copy, md5, sha1);
}

// Reads the announced file of a pre-upload body or of a batch entry.
Announced readAnnounced(const Json::Value& body, int64_t parent) {
  Announced file;
  file.parent = parent;
  file.name = stringMember(body, "name");
  file.size = int64Member(body, "size");
  file.md5 = lowerCase(stringMember(body, "md5"));
  file.sha1 = lowerCase(stringMember(body, "sha1"));
  file.blockMD5 = stringMember(body, "blockMD5");
  file.contentCreatedAt = int64Member(body, "contentCreatedAt");
  file.contentModifiedAt = int64Member(body, "contentModifiedAt");
  return file;
}

// Starts an upload of the announced file and returns its key.
std::string startUpload(ServerState& state, int64_t ownerId, int64_t userId, const Announced& file) {
  StoredNode* existing = findChild(state, ownerId, file.parent, file.name);
  StoredUpload upload;
  upload.key = newUploadKey();
  upload.ownerId = ownerId;
  upload.fileId = existing != nullptr ? existing->id : state.nextId();
  upload.parent = file.parent;
  upload.name = file.name;
  upload.size = file.size;
  upload.md5 = file.md5;
  upload.sha1 = file.sha1;
  upload.blockMD5 = file.blockMD5;
  upload.contentCreatedAt = file.contentCreatedAt;
  upload.contentModifiedAt = file.contentModifiedAt;
  upload.createdBy = userId;
  if (state.files.expireNextUploads > 0) {
    --state.files.expireNextUploads;
    upload.expired = true;
  }
  state.files.uploads[upload.key] = upload;
  return upload.key;
}

// PUT /files/{ownerId}/ : announces one file. 201 with the stored file when
// its fingerprint is known, else 200 {"fileId","uploadUrl"}.
void preUpload(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  Announced file = readAnnounced(body, int64Member(body, "parent"));
  if (file.name.empty() || file.size < 0) {
    reply.error(400, "InvalidParameter", "name and size are required");
    return;
  }
  if (!folderExists(state, ownerId, file.parent)) {
    reply.error(404, "NoSuchFolder", "the parent folder does not exist");
    return;
  }
  StoredNode* same = findChild(state, ownerId, file.parent, file.name);
  if (same != nullptr && same->type == 0) {
    reply.error(409, "RepeatNameConflict", "a folder of that name exists");
    return;
  }
  const std::string refusal =
      storageRefusal(state, ownerId, same == nullptr ? 1 : 0, file.size - (same != nullptr ? same->size : 0));
  if (!refusal.empty()) {
    reply.error(412, refusal, "the owner's storage limit is reached");
    return;
  }
  if (const StoredNode* known = knownContent(state, file)) {
    Json::Value value;
    nodeValue(storeInstant(state, ownerId, user.cloudUserId, file, *known), value);
    reply.json(201, value);
    return;
  }
  std::string key = startUpload(state, ownerId, user.cloudUserId, file);
  Json::Value value(Json::objectValue);
  value["fileId"] = Json::Int64(state.files.uploads[key].fileId);
  value["uploadUrl"] = uploadUrlOf(request, key);
  reply.json(200, value);
}

// PUT /files/{ownerId}/multi : announces several files of one folder.
void batchPreUpload(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  int64_t parent = int64Member(body, "parent");
  if (!folderExists(state, ownerId, parent)) {
    reply.error(404, "NoSuchFolder", "the parent folder does not exist");
    return;
  }
  Json::Value urls(Json::arrayValue), uploaded(Json::arrayValue), failed(Json::arrayValue);
  const Json::Value& files = body["files"];
  if (files.isArray()) {
    for (const Json::Value& entry : files) {
      Announced file = readAnnounced(entry, parent);
      StoredNode* same = findChild(state, ownerId, parent, file.name);
      if (file.name.empty() || (same != nullptr && same->type == 0)) {
        Json::Value refused(Json::objectValue);
        refused["name"] = file.name;
        Json::Value exception(Json::objectValue);
        exception["type"] = "error";
        exception["code"] = file.name.empty() ? "InvalidParameter" : "RepeatNameConflict";
        exception["message"] = file.name.empty() ? "empty name" : "a folder of that name exists";
        exception["requestId"] = std::to_string(state.nextId());
        refused["exception"] = exception;
        failed.append(refused);
        continue;
      }
      const std::string refusal =
          storageRefusal(state, ownerId, same == nullptr ? 1 : 0, file.size - (same != nullptr ? same->size : 0));
      if (!refusal.empty()) {
        Json::Value refused(Json::objectValue);
        refused["name"] = file.name;
        Json::Value exception(Json::objectValue);
        exception["type"] = "error";
        exception["code"] = refusal;
        exception["message"] = "the owner's storage limit is reached";
        exception["requestId"] = std::to_string(state.nextId());
        refused["exception"] = exception;
        failed.append(refused);
        continue;
      }
      if (const StoredNode* known = knownContent(state, file)) {
        Json::Value value;
        nodeValue(storeInstant(state, ownerId, user.cloudUserId, file, *known), value);
        uploaded.append(value);
        continue;
      }
      std::string key = startUpload(state, ownerId, user.cloudUserId, file);
      Json::Value url(Json::objectValue);
      url["name"] = file.name;
      url["fileId"] = Json::Int64(state.files.uploads[key].fileId);
      url["uploadUrl"] = uploadUrlOf(request, key);
      urls.append(url);
    }
  }
  Json::Value value(Json::objectValue);
  value["uploadUrlList"] = urls;
  value["uploadedList"] = uploaded;
  value["failedList"] = failed;
  reply.json(200, value);
}

// Answers the failure of an upload address that is not known.
void unknownUpload(Reply& reply, const ServerState& state) {
  if (state.files.unknownUploadStatus == 412)
    reply.error(412, "UploadNotExist", "the upload is not known");
  else
    reply.error(state.files.unknownUploadStatus, "NoSuchUpload", "the upload is not known");
}

// Returns the key of an upload address (its last segment, without a query).
std::string keyOfUrl(const std::string& url) {
  std::string key = url;
  size_t query = key.find('?');
  if (query != std::string::npos) key.erase(query);
  size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// PUT /files/{ownerId}/{fileId}/refreshurl : replaces an upload address.
void refreshUrl(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, fileId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  if (!parseId(request.param("fileId"), fileId)) {
    reply.error(400, "InvalidParameter", "bad file id");
    return;
  }
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  auto found = state.files.uploads.find(keyOfUrl(stringMember(body, "uploadUrl")));
  if (found == state.files.uploads.end() || found->second.ownerId != ownerId || found->second.fileId != fileId) {
    unknownUpload(reply, state);
    return;
  }
  StoredUpload upload = found->second;
  state.files.uploads.erase(found);
  upload.key = newUploadKey();
  upload.expired = upload.expiredRenewals > 0;
  if (upload.expiredRenewals > 0) --upload.expiredRenewals;
  state.files.uploads[upload.key] = upload;
  Json::Value value(Json::objectValue);
  value["uploadUrl"] = uploadUrlOf(request, upload.key);
  reply.json(200, value);
}

// PUT /files/{ownerId}/{fileId}/versions : keeps the current content as a
// version and answers the file.
void createVersion(const Request& request, Reply& reply, ServerState& state, Account& user) {
  int64_t ownerId = 0, fileId = 0;
  if (!ownerAccess(request, reply, state, user, "ownerId", ownerId)) return;
  StoredNode* node = parseId(request.param("fileId"), fileId) ? findNode(state, ownerId, fileId, 1) : nullptr;
  if (node == nullptr) {
    reply.error(404, "NoSuchFile", "no such file");
    return;
  }
  node->versions += 1;
  node->modifiedAt = filestore::nowMillis(state);
  Json::Value value;
  nodeValue(*node, value);
  reply.json(200, value);
}

// Removes the part files of an upload, except those in `kept` (the files
// of a content that the parts became).
void dropParts(StoredUpload& upload, const std::vector<std::string>& kept = std::vector<std::string>()) {
  for (auto& part : upload.parts)
    if (std::find(kept.begin(), kept.end(), part.second) == kept.end()) std::remove(part.second.c_str());
  upload.parts.clear();
}

// Which fingerprint an upload's content gets: the SHA-1 when only that was
// announced, else the MD5.
bool wantsSha1(const StoredUpload& upload) { return upload.md5.empty() && !upload.sha1.empty(); }

// Checks received content (its size and computed fingerprint) against the
// announcement; fills `reply` and returns false when it does not match.
bool contentMatches(const StoredUpload& upload, int64_t size, const std::string& md5, const std::string& sha1,
                    Reply& reply) {
  if (size != upload.size) {
    reply.error(400, "InvalidParameter",
                "received " + std::to_string(size) + " bytes, announced " + std::to_string(upload.size));
    return false;
  }
  if ((!upload.md5.empty() && md5 != upload.md5) || (wantsSha1(upload) && sha1 != upload.sha1)) {
    reply.error(400, "InvalidParameter", "the content does not match the announced fingerprint");
    return false;
  }
  return true;
}

// Stores a finished upload whose content is `files` and answers the file.
void finishUpload(ServerState& state, const std::string& key, const std::vector<std::string>& files,
                  const std::string& md5, const std::string& sha1, Reply& reply) {
  StoredUpload upload = state.files.uploads[key];
  Announced file;
  file.parent = upload.parent;
  file.name = upload.name;
  file.size = upload.size;
  file.blockMD5 = upload.blockMD5;
  file.contentCreatedAt = upload.contentCreatedAt;
  file.contentModifiedAt = upload.contentModifiedAt;
  StoredNode& node = storeContent(state, upload.ownerId, upload.fileId, upload.createdBy, file, files, md5, sha1);
  dropParts(upload, files);
  state.files.uploads.erase(key);
  Json::Value value;
  nodeValue(node, value);
  reply.json(200, value);
}

// Bytes read from a part file at a time: small enough to be hashed while
// still in the processor's cache after the copy out of the page cache.
constexpr std::size_t kFeedBufferBytes = 256 * 1024;

// Feeds the files, one after the other, to `digest`, read into a buffer
// (mapping them cost this host more: a page fault for every page). Returns
// their bytes, or -1 when one cannot be read.
int64_t feedFiles(StreamDigest& digest, const std::vector<std::string>& files) {
  std::unique_ptr<char[]> buffer(new char[kFeedBufferBytes]);
  int64_t size = 0;
  for (const std::string& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      const ssize_t got = ::read(fd, buffer.get(), kFeedBufferBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ::close(fd);
        return -1;
      }
      if (got == 0) break;
      digest.update(buffer.get(), static_cast<std::size_t>(got));
      size += got;
    }
    ::close(fd);
  }
  return size;
}

// The ordered part files of the listed part numbers; false when one was not
// received (`missing` then names it).
bool partFiles(const StoredUpload& upload, const std::vector<int>& ids, std::vector<std::string>& files,
               int& missing) {
  files.clear();
  for (int id : ids) {
    auto found = upload.parts.find(id);
    if (found == upload.parts.end()) {
      missing = id;
      return false;
    }
    files.push_back(found->second);
  }
  return true;
}

}  // namespace

// The running fingerprint of the parts 1..joined of an upload, hashed in
// order as they arrive (their files stay as they are). One thread at a time
// extends it: `claimed` is above `joined` while one does, with the state
// released; that is the joiner (parts already stored) or the request that
// brings part joined+1 (its bytes as they arrive, see PartStream).
struct PartJoin {
  explicit PartJoin(bool sha1) : digest(sha1 ? StreamDigest::Sha1 : StreamDigest::Md5), sha1(sha1) {}
  StreamDigest digest;
  bool sha1;
  int joined = 0;
  int claimed = 0;
  int64_t size = 0;
  bool failed = false;
  std::vector<std::string> files;  // the part files hashed, in order
};

namespace {

// Hashes the part that continues a join while its body arrives. Made by the
// body plan, which claims the join for it; the part's handler takes the
// hashed part into the join (take). A body that does not arrive whole, or
// that the handler refuses, gives the claim back with the fingerprint as it
// was before (when the last reference goes, outside the state's mutex).
class PartStream : public BodySink {
 public:
  // Call with the state's mutex held; claims the join for part `partId`.
  PartStream(ServerState& state, std::shared_ptr<PartJoin> join, int partId)
      : state_(state),
        join_(std::move(join)),
        partId_(partId),
        before_(join_->sha1 ? StreamDigest::Sha1 : StreamDigest::Md5) {
    before_.copyFrom(join_->digest);
    join_->claimed = partId_;
  }
  ~PartStream() override {
    if (taken_) return;
    locking::MutexLock guard(state_.mutex);
    if (join_->claimed != partId_ || join_->joined != partId_ - 1) return;
    if (!join_->digest.copyFrom(before_)) join_->failed = true;
    join_->claimed = join_->joined;
    // The joiner goes on with the parts that are stored (and wakes a
    // commit that waits for the join).
    if (state_.files.joiner == nullptr || !state_.files.joiner->running()) return;
    for (const auto& upload : state_.files.uploads)
      if (upload.second.join == join_) state_.files.joiner->post(upload.first);
  }
  void update(const char* data, std::size_t size) override { join_->digest.update(data, size); }

  // Takes the whole part, now stored at `path`, into the upload's join;
  // false when the join is no longer the upload's or no longer waits for
  // this part. Call with the state's mutex held.
  bool take(StoredUpload& upload, int partId, const std::string& path, int64_t size) {
    if (partId != partId_ || upload.join != join_ || join_->claimed != partId_ || join_->joined != partId_ - 1)
      return false;
    join_->joined = partId_;
    join_->size += size;
    join_->files.push_back(path);
    taken_ = true;
    return true;
  }

 private:
  ServerState& state_;
  std::shared_ptr<PartJoin> join_;
  int partId_;
  StreamDigest before_;  // the fingerprint before this part
  bool taken_ = false;
};

// Extends the join of the upload `key` with every stored part that continues
// it in order, unless another thread is extending it. The hashing runs with
// the state released; the upload is looked up again afterwards.
void extendJoin(ServerState& state, const std::string& key) {
  auto found = state.files.uploads.find(key);
  if (found == state.files.uploads.end() || !found->second.join) return;
  std::shared_ptr<PartJoin> join = found->second.join;
  if (join->claimed != join->joined || join->failed) return;
  for (;;) {
    auto again = state.files.uploads.find(key);
    if (again == state.files.uploads.end() || again->second.join != join) return;
    std::vector<std::string> files;
    for (auto next = again->second.parts.find(join->joined + 1);
         next != again->second.parts.end() && next->first == join->joined + 1 + static_cast<int>(files.size());
         ++next)
      files.push_back(next->second);
    if (files.empty()) return;
    join->claimed = join->joined + static_cast<int>(files.size());
    int64_t size;
    {
      StateUnlock unlocked(state);
      size = feedFiles(join->digest, files);
    }
    join->joined = join->claimed;
    if (size < 0) {
      join->failed = true;
      return;
    }
    join->size += size;
    join->files.insert(join->files.end(), files.begin(), files.end());
  }
}

// After part `partId` of the upload `key` was stored: drops a join that
// already holds (or is taking) that part, or that failed, unless the part was
// hashed into it as it arrived (`streamed`); then has the parts that continue
// the join hashed: by the server's joiner when it runs, else here.
void notePart(ServerState& state, const std::string& key, int partId, bool streamed) {
  auto found = state.files.uploads.find(key);
  if (found == state.files.uploads.end()) return;
  StoredUpload& upload = found->second;
  if (!streamed && upload.join && (partId <= upload.join->claimed || upload.join->failed)) upload.join.reset();
  if (!upload.join) upload.join = std::make_shared<PartJoin>(wantsSha1(upload));
  if (state.files.joiner != nullptr && state.files.joiner->running()) {
    state.files.joiner->post(key);
    return;
  }
  extendJoin(state, key);
}

// Commits the parts listed in the body, in that order: they become the
// content's files as they are. The fingerprint comes from the join when the
// parts are 1..n in order, else from a pass over the parts with the state
// released (the upload is then looked up again).
void commitParts(const Request& request, Reply& reply, ServerState& state, StoredUpload& upload) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const Json::Value& parts = body["parts"];
  if (!parts.isArray() || parts.empty()) {
    reply.error(400, "InvalidPart", "no parts to commit");
    return;
  }
  std::vector<int> ids;
  for (const Json::Value& part : parts) ids.push_back(part["partId"].isInt() ? part["partId"].asInt() : 0);
  std::vector<std::string> files;
  int missing = 0;
  if (!partFiles(upload, ids, files, missing)) {
    reply.error(400, "InvalidPart", "part " + std::to_string(missing) + " was not received");
    return;
  }
  const std::string key = upload.key;
  const bool sha1 = wantsSha1(upload);
  const int count = static_cast<int>(ids.size());
  bool inOrder = true;
  for (int i = 0; inOrder && i < count; ++i) inOrder = ids[static_cast<std::size_t>(i)] == i + 1;
  std::shared_ptr<PartJoin> join = upload.join;
  // Parts 1..n committed in that order were hashed as they arrived; the
  // last ones may still be on their way into the fingerprint.
  if (inOrder && join && !join->failed && join->sha1 == sha1 &&
      (join->joined < count || join->claimed != join->joined) && state.files.joiner != nullptr &&
      state.files.joiner->running()) {
    state.files.joiner->post(key);
    state.files.joiner->waitUntil([&] {
      auto now = state.files.uploads.find(key);
      return now == state.files.uploads.end() || now->second.join != join || join->failed ||
             (join->claimed == join->joined && join->joined >= count);
    });
    auto now = state.files.uploads.find(key);
    if (now == state.files.uploads.end()) {
      unknownUpload(reply, state);
      return;
    }
    // The parts may have changed meanwhile: collect them again.
    if (!partFiles(now->second, ids, files, missing)) {
      reply.error(400, "InvalidPart", "part " + std::to_string(missing) + " was not received");
      return;
    }
    join = now->second.join;
  }
  std::string digest;
  int64_t size = 0;
  if (inOrder && join && !join->failed && join->claimed == join->joined && join->joined == count &&
      join->sha1 == sha1 && join->files == files) {
    size = join->size;
    digest = join->digest.finish();
    state.files.uploads.find(key)->second.join.reset();
  } else {
    for (;;) {
      StreamDigest hash(sha1 ? StreamDigest::Sha1 : StreamDigest::Md5);
      {
        StateUnlock unlocked(state);
        size = feedFiles(hash, files);
      }
      digest = hash.finish();
      auto again = state.files.uploads.find(key);
      if (again == state.files.uploads.end()) {
        unknownUpload(reply, state);
        return;
      }
      // A part sent again meanwhile came in a new file: hash the parts as they are now.
      std::vector<std::string> now;
      if (!partFiles(again->second, ids, now, missing)) {
        reply.error(400, "InvalidPart", "part " + std::to_string(missing) + " was not received");
        return;
      }
      if (now == files) break;
      files = now;
    }
  }
  if (size < 0) {
    reply.error(507, "InsufficientStorage", "cannot read the parts");
    return;
  }
  const std::string md5 = sha1 ? std::string() : digest;
  const std::string sha1Hex = sha1 ? digest : std::string();
  if (!contentMatches(state.files.uploads.find(key)->second, size, md5, sha1Hex, reply)) return;
  finishUpload(state, key, files, md5, sha1Hex, reply);
}

// Moves the received body of the request into a new file of the data folder
// named with `prefix` (or writes it there when it came in memory) and
// returns its path, or "" when that fails.
std::string takeBody(const Request& request, ServerState& state, const std::string& prefix) {
  const std::string target = filestore::newContentPath(state, prefix);
  if (!request.bodyFile.empty()) return std::rename(request.bodyFile.c_str(), target.c_str()) == 0 ? target : "";
  if (filestore::writeBytes(target, request.body)) return target;
  std::remove(target.c_str());
  return std::string();
}

// Any method on an upload address.
void uploadAddress(const Request& request, Reply& reply, ServerState& state, Account& user) {
  auto found = state.files.uploads.find(request.param("key"));
  if (found == state.files.uploads.end()) {
    unknownUpload(reply, state);
    return;
  }
  StoredUpload& upload = found->second;
  if (!mayReachOwner(state, user, upload.ownerId)) {
    reply.error(403, "Forbidden", "no access to this upload");
    return;
  }
  // An expired address takes neither bytes nor questions about them.
  if (upload.expired && (request.method == "GET" || request.method == "PUT")) {
    reply.error(403, "UploadUrlExpired", "the upload address has expired");
    return;
  }
  if (request.method == "GET") {
    Json::Value parts(Json::arrayValue);
    for (const auto& part : upload.parts) {
      Json::Value entry(Json::objectValue);
      entry["partId"] = part.first;
      std::ifstream in(part.second, std::ios::binary | std::ios::ate);
      entry["size"] = Json::Int64(in ? static_cast<int64_t>(in.tellg()) : 0);
      parts.append(entry);
    }
    Json::Value value(Json::objectValue);
    value["parts"] = parts;
    reply.json(200, value);
    return;
  }
  if (request.method == "DELETE") {
    dropParts(upload);
    state.files.uploads.erase(found);
    reply.setStatus(200);
    return;
  }
  if (request.method != "PUT") {
    reply.error(405, "MethodNotAllowed", "PUT, GET or DELETE");
    return;
  }
  if (request.hasQueryParam("commit")) {
    commitParts(request, reply, state, upload);
    return;
  }
  if (request.hasQueryParam("partId")) {
    int64_t partId = 0;
    if (!parseId(request.queryParam("partId"), partId) || partId < 1 || partId > 100000) {
      reply.error(400, "InvalidPart", "bad part number");
      return;
    }
    // Every part received gets a file of its own (a part sent again
    // replaces the file), so that a content made of parts never changes.
    const std::string path = takeBody(request, state, "part");
    if (path.empty()) {
      reply.error(507, "InsufficientStorage", "cannot store the part");
      return;
    }
    std::string& stored = upload.parts[static_cast<int>(partId)];
    if (!stored.empty()) std::remove(stored.c_str());
    stored = path;
    auto* stream = dynamic_cast<PartStream*>(request.bodySink.get());
    const bool streamed = stream != nullptr && stream->take(upload, static_cast<int>(partId), path, request.bodySize);
    notePart(state, upload.key, static_cast<int>(partId), streamed);
    reply.setStatus(200);
    return;
  }
  std::string path = takeBody(request, state, "content");
  if (path.empty()) {
    reply.error(507, "InsufficientStorage", "cannot store the content");
    return;
  }
  // The fingerprint was computed while the body arrived (see uploadBodyPlan),
  // unless the body came in memory.
  std::string md5 = request.bodyMd5;
  std::string sha1 = request.bodySha1;
  if (request.bodyFile.empty()) {
    if (wantsSha1(upload))
      sha1 = sha1Hex(request.body);
    else
      md5 = md5Hex(request.body);
  }
  if (!contentMatches(upload, request.bodySize, md5, sha1, reply)) {
    std::remove(path.c_str());
    return;
  }
  finishUpload(state, upload.key, {path}, md5, sha1, reply);
}

// Has part `partId` hashed into the upload's join as it arrives when it is
// the part that continues the join and no other thread extends it (a first
// part starts a fresh join). Other parts are hashed once stored.
void streamPart(ServerState& state, StoredUpload& upload, int partId, BodyPlan& plan) {
  const bool sha1 = wantsSha1(upload);
  std::shared_ptr<PartJoin>& join = upload.join;
  if (partId == 1 && (!join || join->failed || join->sha1 != sha1 || join->claimed > 0))
    join = std::make_shared<PartJoin>(sha1);
  if (!join || join->failed || join->claimed != join->joined || partId != join->joined + 1) return;
  plan.sink = std::make_shared<PartStream>(state, join, partId);
}

// How an upload address receives its body: the content and its parts go
// straight into files; the content's fingerprint is computed on the way.
BodyPlan uploadBodyPlan(const Request& request, ServerState& state) {
  BodyPlan plan;
  if (request.method != "PUT" || request.hasQueryParam("commit")) return plan;
  plan.toFile = true;
  auto found = state.files.uploads.find(request.param("key"));
  if (found == state.files.uploads.end() || found->second.expired) return plan;
  if (request.hasQueryParam("partId")) {
    int64_t partId = 0;
    if (parseId(request.queryParam("partId"), partId) && partId >= 1 && partId <= 100000)
      streamPart(state, found->second, static_cast<int>(partId), plan);
    return plan;
  }
  if (wantsSha1(found->second))
    plan.sha1 = true;
  else
    plan.md5 = true;
  return plan;
}

}  // namespace

// ---------------------------------------------------------------------------
// PartJoiner

locking::Mutex& PartJoiner::stateMutex() { return state_.mutex; }

bool PartJoiner::start() {
  stop();
  {
    locking::MutexLock guard(queueMutex_);
    stopping_ = false;
    queue_.clear();
  }
  try {
    thread_ = std::thread(&PartJoiner::loop, this);
  } catch (const std::system_error&) {
    return false;
  }
  locking::MutexLock guard(state_.mutex);
  running_ = true;
  state_.files.joiner = this;
  return true;
}

void PartJoiner::stop() {
  if (!thread_.joinable()) return;
  {
    locking::MutexLock guard(state_.mutex);
    running_ = false;
    if (state_.files.joiner == this) state_.files.joiner = nullptr;
  }
  progress_.notify_all();
  {
    locking::MutexLock guard(queueMutex_);
    stopping_ = true;
  }
  queueCv_.notify_all();
  thread_.join();
}

void PartJoiner::post(const std::string& key) {
  {
    locking::MutexLock guard(queueMutex_);
    if (std::find(queue_.begin(), queue_.end(), key) == queue_.end()) queue_.push_back(key);
  }
  queueCv_.notify_one();
}

void PartJoiner::loop() {
  for (;;) {
    std::string key;
    {
      locking::MutexLock lock(queueMutex_);
      queueCv_.wait(lock.unique(), [this] {
        queueMutex_.assertHeld();
        return stopping_ || !queue_.empty();
      });
      if (stopping_) return;
      key = queue_.front();
      queue_.pop_front();
    }
    locking::MutexLock guard(state_.mutex);
    extendJoin(state_, key);
    progress_.notify_all();
  }
}

void registerUploadRoutes(Router& router) {
  const std::string ufm = servicePrefix(Service::Ufm);
  router.add("PUT", ufm + "/files/{ownerId}/", withToken(preUpload));
  router.add("PUT", ufm + "/files/{ownerId}/multi", withToken(batchPreUpload));
  router.add("PUT", ufm + "/files/{ownerId}/{fileId}/refreshurl", withToken(refreshUrl));
  router.add("PUT", ufm + "/files/{ownerId}/{fileId}/versions", withToken(createVersion));
  router.add("*", ufm + "/uploads/{key}", withToken(uploadAddress), uploadBodyPlan);
}

}  // namespace devserver
