// Upload routes of the fake cloud server: pre-upload of one file and of a
// list of files, refreshed upload addresses, file versions, and the upload
// addresses themselves (whole content, numbered parts, commit, list of parts,
// cancel). See FileStore.h for the store and the test switches.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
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
    if (node.type != 1 || node.size != file.size || node.contentFile.empty()) continue;
    if (!file.md5.empty() && node.md5 == file.md5) return &node;
    if (file.md5.empty() && node.sha1 == file.sha1) return &node;
  }
  return nullptr;
}

// Stores `contentFile` (already in the data folder) as the content of the
// announced file: a new version of the file of that name in the parent, or a
// new file with `fileId`. The node keeps the fingerprint of the content that
// was computed (the kind the upload announced). Returns the node.
StoredNode& storeContent(ServerState& state, int64_t ownerId, int64_t fileId, int64_t userId, const Announced& file,
                         const std::string& contentFile, const std::string& md5, const std::string& sha1) {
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
  } else if (!node->contentFile.empty() && node->contentFile != contentFile) {
    // The older version's bytes are no longer served.
    std::remove(node->contentFile.c_str());
  }
  node->contentFile = contentFile;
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
  std::string copy = filestore::cloneContent(state, source.contentFile);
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

// Removes the part files of an upload.
void dropParts(StoredUpload& upload) {
  for (auto& part : upload.parts) std::remove(part.second.c_str());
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

// Stores a finished upload and answers the file.
void finishUpload(ServerState& state, const std::string& key, const std::string& path, const std::string& md5,
                  const std::string& sha1, Reply& reply) {
  StoredUpload upload = state.files.uploads[key];
  Announced file;
  file.parent = upload.parent;
  file.name = upload.name;
  file.size = upload.size;
  file.blockMD5 = upload.blockMD5;
  file.contentCreatedAt = upload.contentCreatedAt;
  file.contentModifiedAt = upload.contentModifiedAt;
  StoredNode& node = storeContent(state, upload.ownerId, upload.fileId, upload.createdBy, file, path, md5, sha1);
  dropParts(upload);
  state.files.uploads.erase(key);
  Json::Value value;
  nodeValue(node, value);
  reply.json(200, value);
}

}  // namespace

// The parts 1..joined of an upload appended to one content file with their
// running fingerprint. One request at a time extends it (`claimed` above
// `joined` while it does, with the state released); a part that arrives
// again at or below `claimed` drops the join (see notePart).
struct PartJoin {
  explicit PartJoin(std::string file, bool sha1)
      : path(std::move(file)), digest(sha1 ? StreamDigest::Sha1 : StreamDigest::Md5), sha1(sha1) {}
  ~PartJoin() {
    if (!handedOver) std::remove(path.c_str());
  }
  std::string path;
  StreamDigest digest;
  bool sha1;
  int joined = 0;
  int claimed = 0;
  int64_t size = 0;
  bool failed = false;
  bool handedOver = false;
};

namespace {

// Appends the part files to the join's file while hashing them; false when
// one cannot be read or the file written.
bool appendParts(PartJoin& join, const std::vector<std::string>& files) {
  std::ofstream out(join.path, std::ios::binary | std::ios::app);
  std::vector<char> chunk(1 << 20);
  for (const std::string& part : files) {
    std::ifstream in(part, std::ios::binary);
    if (!in) return false;
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      std::streamsize got = in.gcount();
      if (got <= 0) break;
      join.digest.update(chunk.data(), static_cast<std::size_t>(got));
      out.write(chunk.data(), got);
      join.size += got;
    }
  }
  out.flush();
  return static_cast<bool>(out);
}

// Extends the join of the upload `key` with every stored part that continues
// it in order, unless another thread is extending it. The appending runs
// with the state released; the upload is looked up again afterwards.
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
    bool ok;
    {
      StateUnlock unlocked(state);
      ok = appendParts(*join, files);
    }
    join->joined = join->claimed;
    if (!ok) {
      join->failed = true;
      return;
    }
  }
}

// After part `partId` of the upload `key` was stored: drops a join that
// already holds (or is taking) that part, then has the parts that continue
// the join appended: by the server's joiner when it runs, else here.
void notePart(ServerState& state, const std::string& key, int partId) {
  auto found = state.files.uploads.find(key);
  if (found == state.files.uploads.end()) return;
  StoredUpload& upload = found->second;
  if (upload.join && partId <= upload.join->claimed) upload.join.reset();
  if (!upload.join) upload.join = std::make_shared<PartJoin>(filestore::newContentPath(state, "content"), wantsSha1(upload));
  if (state.files.joiner != nullptr && state.files.joiner->running()) {
    state.files.joiner->post(key);
    return;
  }
  extendJoin(state, key);
}

// Joins the part files into `path` while computing the fingerprint the upload
// needs. Returns the size, or -1 when a part cannot be read or the file written.
int64_t joinParts(const std::vector<std::string>& parts, const std::string& path, bool sha1, std::string& digest) {
  StreamDigest hash(sha1 ? StreamDigest::Sha1 : StreamDigest::Md5);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 20);
  int64_t size = 0;
  for (const std::string& part : parts) {
    std::ifstream in(part, std::ios::binary);
    if (!in) return -1;
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      std::streamsize got = in.gcount();
      if (got <= 0) break;
      hash.update(chunk.data(), static_cast<std::size_t>(got));
      out.write(chunk.data(), got);
      size += got;
    }
  }
  out.flush();
  if (!out) return -1;
  digest = hash.finish();
  return size;
}

// Commits the parts listed in the body, in that order. The parts are joined
// with the state released; the upload is then looked up again.
void commitParts(const Request& request, Reply& reply, ServerState& state, StoredUpload& upload) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const Json::Value& parts = body["parts"];
  if (!parts.isArray() || parts.empty()) {
    reply.error(400, "InvalidPart", "no parts to commit");
    return;
  }
  std::vector<std::string> files;
  for (const Json::Value& part : parts) {
    int id = part["partId"].isInt() ? part["partId"].asInt() : 0;
    auto found = upload.parts.find(id);
    if (found == upload.parts.end()) {
      reply.error(400, "InvalidPart", "part " + std::to_string(id) + " was not received");
      return;
    }
    files.push_back(found->second);
  }
  const std::string key = upload.key;
  const bool sha1 = wantsSha1(upload);
  std::string path;
  std::string digest;
  int64_t size = 0;
  // Parts 1..n committed in that order were joined as they arrived; the
  // joiner may still be appending the last ones.
  const int count = static_cast<int>(parts.size());
  bool inOrder = true;
  for (Json::ArrayIndex i = 0; inOrder && i < parts.size(); ++i)
    inOrder = parts[i]["partId"].isInt() && parts[i]["partId"].asInt() == static_cast<int>(i) + 1;
  std::shared_ptr<PartJoin> join = upload.join;
  if (inOrder && join && !join->failed && join->sha1 == sha1 && join->joined < count &&
      state.files.joiner != nullptr && state.files.joiner->running()) {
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
    files.clear();
    for (const Json::Value& part : parts) {
      auto stored = now->second.parts.find(part["partId"].asInt());
      if (stored == now->second.parts.end()) {
        reply.error(400, "InvalidPart", "part " + std::to_string(part["partId"].asInt()) + " was not received");
        return;
      }
      files.push_back(stored->second);
    }
    join = now->second.join;
  }
  inOrder = inOrder && join && !join->failed && join->claimed == join->joined && join->joined == count &&
            join->sha1 == sha1;
  StoredUpload& current = state.files.uploads.find(key)->second;
  if (inOrder) {
    path = join->path;
    size = join->size;
    digest = join->digest.finish();
    join->handedOver = true;
    current.join.reset();
  } else {
    path = filestore::newContentPath(state, "content");
    StateUnlock unlocked(state);
    size = joinParts(files, path, sha1, digest);
  }
  auto again = state.files.uploads.find(key);
  if (again == state.files.uploads.end()) {
    std::remove(path.c_str());
    unknownUpload(reply, state);
    return;
  }
  if (size < 0) {
    std::remove(path.c_str());
    reply.error(507, "InsufficientStorage", "cannot join the parts");
    return;
  }
  const std::string md5 = sha1 ? std::string() : digest;
  const std::string sha1Hex = sha1 ? digest : std::string();
  if (!contentMatches(again->second, size, md5, sha1Hex, reply)) {
    std::remove(path.c_str());
    return;
  }
  finishUpload(state, key, path, md5, sha1Hex, reply);
}

// Moves the received body of the request into a new file of the data folder
// named with `prefix` (or writes it there when it came in memory) and
// returns its path, or "" when that fails.
std::string takeBody(const Request& request, ServerState& state, const std::string& prefix,
                     std::string target = std::string()) {
  if (target.empty()) target = filestore::newContentPath(state, prefix);
  if (!request.bodyFile.empty()) return std::rename(request.bodyFile.c_str(), target.c_str()) == 0 ? target : "";
  return filestore::writeBytes(target, request.body) ? target : "";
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
    std::string& path = upload.parts[static_cast<int>(partId)];
    if (path.empty()) path = filestore::newContentPath(state, "part");
    if (takeBody(request, state, "part", path).empty()) {
      reply.error(507, "InsufficientStorage", "cannot store the part");
      return;
    }
    notePart(state, upload.key, static_cast<int>(partId));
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
  finishUpload(state, upload.key, path, md5, sha1, reply);
}

// How an upload address receives its body: the content and its parts go
// straight into files; the content's fingerprint is computed on the way.
BodyPlan uploadBodyPlan(const Request& request, ServerState& state) {
  BodyPlan plan;
  if (request.method != "PUT" || request.hasQueryParam("commit")) return plan;
  plan.toFile = true;
  if (request.hasQueryParam("partId")) return plan;  // hashed when the parts are joined
  auto found = state.files.uploads.find(request.param("key"));
  if (found == state.files.uploads.end()) return plan;
  if (wantsSha1(found->second))
    plan.sha1 = true;
  else
    plan.md5 = true;
  return plan;
}

}  // namespace

// ---------------------------------------------------------------------------
// PartJoiner

std::mutex& PartJoiner::stateMutex() { return state_.mutex; }

bool PartJoiner::start() {
  stop();
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    stopping_ = false;
    queue_.clear();
  }
  try {
    thread_ = std::thread(&PartJoiner::loop, this);
  } catch (const std::system_error&) {
    return false;
  }
  std::lock_guard<std::mutex> guard(state_.mutex);
  running_ = true;
  state_.files.joiner = this;
  return true;
}

void PartJoiner::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(state_.mutex);
    running_ = false;
    if (state_.files.joiner == this) state_.files.joiner = nullptr;
  }
  progress_.notify_all();
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    stopping_ = true;
  }
  queueCv_.notify_all();
  thread_.join();
}

void PartJoiner::post(const std::string& key) {
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (std::find(queue_.begin(), queue_.end(), key) == queue_.end()) queue_.push_back(key);
  }
  queueCv_.notify_one();
}

void PartJoiner::loop() {
  for (;;) {
    std::string key;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      key = queue_.front();
      queue_.pop_front();
    }
    std::lock_guard<std::mutex> guard(state_.mutex);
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
