// Helpers of the fake cloud server's file store: nodes, contents on disk,
// fingerprints, access to owners and the node objects of the replies.
#include "tools/devserver/FileStore.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <json/json.h>
#include <openssl/evp.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/Router.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

namespace {

// Hex digest of `bytes` read through `feed` with the digest `md`.
template <class Feed>
std::string digestHex(const EVP_MD* md, Feed feed) {
  // The && chain runs init, feed and final in that order and stops at the first failure, while the
  // context is freed on both outcomes. An empty string therefore means failure, since even empty
  // input has a digest.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::string();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && feed(ctx) && EVP_DigestFinal_ex(ctx, out, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::string();
  return lowerHex(out, length);
}

std::string textDigest(const EVP_MD* md, const std::string& bytes) {
  return digestHex(md, [&](EVP_MD_CTX* ctx) { return EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1; });
}

// Hashes in 64 KiB pieces, so memory use doesn't grow with the file. A file that cannot be opened
// makes the feed fail, and the result is "".
std::string fileDigest(const EVP_MD* md, const std::string& path) {
  return digestHex(md, [&](EVP_MD_CTX* ctx) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char chunk[65536];
    while (in) {
      in.read(chunk, sizeof chunk);
      // The last read usually comes up short and fails the stream, yet its bytes still count, so
      // gcount decides. A 70000-byte file gives 65536 bytes, then 4464.
      if (in.gcount() > 0 && EVP_DigestUpdate(ctx, chunk, static_cast<size_t>(in.gcount())) != 1) return false;
    }
    // The loop also ends on a read error; only reaching the end of the file makes the digest
    // valid.
    return in.eof();
  });
}

}  // namespace

// Writes two digits per byte, high half first: 0xAF becomes "af". The unsigned type keeps the
// shifted index within 0 to 15.
std::string lowerHex(const unsigned char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

std::string md5Hex(const std::string& bytes) { return textDigest(EVP_md5(), bytes); }
std::string sha1Hex(const std::string& bytes) { return textDigest(EVP_sha1(), bytes); }
std::string md5HexOfFile(const std::string& path) { return fileDigest(EVP_md5(), path); }
std::string sha1HexOfFile(const std::string& path) { return fileDigest(EVP_sha1(), path); }

// An owner id is either the user's own cloudUserId or a space that lists the user as a member. An
// id that is neither gives false.
bool mayReachOwner(const ServerState& state, const Account& user, int64_t ownerId) {
  if (user.cloudUserId == ownerId) return true;
  auto space = state.files.spaceMembers.find(ownerId);
  return space != state.files.spaceMembers.end() && space->second.count(user.cloudUserId) != 0;
}

namespace {

// Returns a new node of `ownerId` with a fresh id, made and changed now by
// its owner. The caller stores it.
StoredNode newStoredNode(ServerState& state, int64_t ownerId, int64_t parent, int type, const std::string& name) {
  StoredNode node;
  node.id = state.nextId();
  node.ownerId = ownerId;
  node.parent = parent;
  node.type = type;
  node.name = name;
  // One clock reading fills both fields, so a new node's created and modified times are equal.
  node.createdAt = node.modifiedAt = filestore::nowMillis(state);
  node.createdBy = node.modifiedBy = ownerId;
  return node;
}

// The key of an upload in its URL: the last path component without the query.
std::string uploadKey(const std::string& uploadUrl) {
  // For "/x/abc?n=2" the cut at the last slash leaves "abc?n=2" and the cut at "?" leaves "abc". A
  // bare key passes through unchanged, so callers may give either form.
  std::string key = uploadUrl;
  size_t slash = key.rfind('/');
  if (slash != std::string::npos) key = key.substr(slash + 1);
  size_t query = key.find('?');
  if (query != std::string::npos) key = key.substr(0, query);
  return key;
}

}  // namespace

// Stores the folder without looking at the parent or at siblings of the same name; a caller that
// cares uses folderExists and findChild first.
int64_t addStoredFolder(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name) {
  StoredNode node = newStoredNode(state, ownerId, parent, 0, name);
  node.versions = 0;
  state.files.nodes[node.id] = node;
  return node.id;
}

int64_t addStoredFile(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name,
                      const std::string& content) {
  StoredNode node = newStoredNode(state, ownerId, parent, 1, name);
  node.size = static_cast<int64_t>(content.size());
  node.contentCreatedAt = node.contentModifiedAt = node.createdAt;
  node.md5 = md5Hex(content);
  node.sha1 = sha1Hex(content);
  // The object id follows from the content, so two files with equal bytes share it while their
  // node ids differ.
  node.objectId = node.md5;
  // This draws a second id from the same counter, so the number in the file's name is not the
  // node's id.
  node.contentFiles = {filestore::newContentPath(state, "content")};
  filestore::writeBytes(node.contentFiles.front(), content);
  state.files.nodes[node.id] = node;
  return node.id;
}

// An empty result can mean an unknown id, a folder or a file of zero bytes.
std::string storedContent(const ServerState& state, int64_t fileId) {
  auto found = state.files.nodes.find(fileId);
  if (found == state.files.nodes.end() || found->second.type != 1) return std::string();
  std::string content;
  filestore::readContent(found->second.contentFiles, content);
  return content;
}

bool expireUpload(ServerState& state, const std::string& uploadUrl) { return expireUpload(state, uploadUrl, 0); }

// Only marks the upload: its entry and the parts received stay in place. Returns false when no
// upload has the key.
bool expireUpload(ServerState& state, const std::string& uploadUrl, int renewals) {
  auto found = state.files.uploads.find(uploadKey(uploadUrl));
  if (found == state.files.uploads.end()) return false;
  found->second.expired = true;
  // Negative counts are stored as 0, the same as the overload without a count.
  found->second.expiredRenewals = renewals > 0 ? renewals : 0;
  return true;
}

bool addUploadPart(ServerState& state, const std::string& uploadUrl, int partId, const std::string& bytes) {
  auto found = state.files.uploads.find(uploadKey(uploadUrl));
  if (found == state.files.uploads.end() || partId < 1) return false;
  const std::string path = filestore::newContentPath(state, "part");
  // The new bytes go to a file of their own before the part table changes, so a failed write
  // leaves an earlier copy of the part intact.
  if (!filestore::writeBytes(path, bytes)) {
    std::remove(path.c_str());
    return false;
  }
  // The lookup creates an empty path for a new part number. A path already there means the part
  // was sent again, and its old file is deleted before the new one takes its place.
  std::string& stored = found->second.parts[partId];
  if (!stored.empty()) std::remove(stored.c_str());
  stored = path;
  return true;
}

// Unlike expireUpload, this leaves each upload's expiredRenewals as it was.
void expireAllUploads(ServerState& state) {
  for (auto& upload : state.files.uploads) upload.second.expired = true;
}

namespace filestore {

// Goes through serverNow rather than reading the system clock directly, so node times follow the
// server's own idea of now.
int64_t nowMillis(const ServerState& state) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(serverNow(state).time_since_epoch()).count();
}

void nodeValue(const StoredNode& node, Json::Value& out) {
  out = Json::Value(Json::objectValue);
  out["id"] = Json::Int64(node.id);
  out["type"] = node.type;
  out["name"] = node.name;
  out["description"] = "";
  out["parent"] = Json::Int64(node.parent);
  out["ownedBy"] = Json::Int64(node.ownerId);
  out["createdBy"] = Json::Int64(node.createdBy);
  out["modifiedBy"] = Json::Int64(node.modifiedBy);
  out["size"] = Json::Int64(node.size);
  out["status"] = node.status;
  out["createdAt"] = Json::Int64(node.createdAt);
  out["modifiedAt"] = Json::Int64(node.modifiedAt);
  out["contentCreatedAt"] = Json::Int64(node.contentCreatedAt);
  out["contentModifiedAt"] = Json::Int64(node.contentModifiedAt);
  out["objectId"] = node.objectId;
  out["versions"] = node.versions;
  out["isShare"] = false;
  out["isSync"] = node.isSync;
  out["isEncrypt"] = false;
  out["isSharelink"] = false;
  // Folders carry no hashes. The SHA-1 is sent only when there is no MD5, so a file made by
  // addStoredFile, which has both, shows just "md5".
  if (node.type == 1) {
    if (!node.sha1.empty() && node.md5.empty()) out["sha1"] = node.sha1;
    if (!node.md5.empty()) out["md5"] = node.md5;
    if (!node.blockMD5.empty()) out["blockMD5"] = node.blockMD5;
  }
  if (!node.extraType.empty()) out["extraType"] = node.extraType;
}

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool parseId(const std::string& text, int64_t& out) {
  // Twenty characters hold the longest 64-bit value, "-9223372036854775808".
  if (text.empty() || text.size() > 20) return false;
  // strtoll reports overflow through errno but never clears it, so a stale value would reject a
  // good id. The end pointer catches trailing text such as "12a"; `out` is written only on
  // success.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  out = value;
  return true;
}

// A node of another owner looks the same as a missing one. A negative type accepts any node, and
// the pointer leads into the store, so changes through it take effect directly.
StoredNode* findNode(ServerState& state, int64_t ownerId, int64_t id, int type) {
  auto found = state.files.nodes.find(id);
  if (found == state.files.nodes.end() || found->second.ownerId != ownerId) return nullptr;
  if (type >= 0 && found->second.type != type) return nullptr;
  return &found->second;
}

// Scans the nodes of all owners, so the cost grows with the whole store. Names are compared
// exactly, case included.
StoredNode* findChild(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name) {
  for (auto& entry : state.files.nodes) {
    StoredNode& node = entry.second;
    if (node.ownerId == ownerId && node.parent == parent && node.name == name) return &node;
  }
  return nullptr;
}

bool folderExists(ServerState& state, int64_t ownerId, int64_t parent) {
  // Parent 0 is the owner's root, which has no node of its own and so counts as existing for every
  // owner.
  return parent == 0 || findNode(state, ownerId, parent, 0) != nullptr;
}

// Only forms a name and creates nothing on disk. The fresh id keeps names apart, which link() in
// cloneContent relies on, as it fails on an existing target.
std::string newContentPath(ServerState& state, const std::string& prefix) {
  return state.dataDir + "/" + prefix + "-" + std::to_string(state.nextId());
}

std::vector<std::string> cloneContent(ServerState& state, const std::vector<std::string>& source) {
  std::vector<std::string> copies;
  for (const std::string& file : source) {
    std::string copy = newContentPath(state, "content");
    // A hard link shares the bytes without copying them, and removing one name leaves the other
    // readable. Content files must therefore not be rewritten in place, or every clone would
    // change too. Where linking fails, the bytes are copied.
    if (::link(file.c_str(), copy.c_str()) != 0) {
      std::ifstream in(file, std::ios::binary);
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
    }
    copies.push_back(copy);
  }
  return copies;
}

// Joins the files in list order, so the order of the list is the order of the content. On a file
// that won't open it returns false, with the earlier files' bytes still in `out`.
bool readContent(const std::vector<std::string>& files, std::string& out) {
  out.clear();
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    // Whole blocks at a time: read a character at a time, a stored file of
    // 100 MiB took the better part of a minute in a sanitized build.
    std::error_code ec;
    // The size only serves to reserve memory; if it can't be read, the loop below still gets
    // everything.
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec) out.reserve(out.size() + static_cast<size_t>(size));
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
      out.append(block.data(), static_cast<size_t>(in.gcount()));
  }
  return true;
}

void removeContent(const std::vector<std::string>& files) {
  for (const std::string& file : files) std::remove(file.c_str());
}

bool writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// On false the reply already holds the error, 400 for an id that doesn't parse and 403 for one out
// of reach, so the caller just returns.
bool ownerAccess(const Request& request, Reply& reply, ServerState& state, const Account& user,
                 const std::string& capture, int64_t& ownerId) {
  if (!parseId(request.param(capture), ownerId)) {
    reply.error(400, "InvalidParameter", "bad owner id");
    return false;
  }
  if (!mayReachOwner(state, user, ownerId)) {
    reply.error(403, "Forbidden", "no access to this owner");
    return false;
  }
  return true;
}

std::string storageRefusal(ServerState& state, int64_t ownerId, int64_t newNodes, int64_t addedBytes) {
  auto maxNodes = state.files.maxNodes.find(ownerId);
  auto quota = state.files.quotas.find(ownerId);
  // An owner without limits skips the scan over all nodes. The empty string means the change is
  // allowed.
  if (maxNodes == state.files.maxNodes.end() && quota == state.files.quotas.end()) return std::string();
  int64_t nodes = 0, bytes = 0;
  for (const auto& entry : state.files.nodes) {
    if (entry.second.ownerId != ownerId) continue;
    ++nodes;
    if (entry.second.type == 1) bytes += entry.second.size;
  }
  // Limits are inclusive: with a maximum of 10 and 9 nodes stored, one more passes and two are
  // refused. Folders count as nodes but add no bytes, and a change that adds nothing passes even
  // when the owner is over the limit. The node limit is reported first if both are exceeded.
  if (maxNodes != state.files.maxNodes.end() && newNodes > 0 && nodes + newNodes > maxNodes->second)
    return "ExceedUserMaxNodeNum";
  if (quota != state.files.quotas.end() && addedBytes > 0 && bytes + addedBytes > quota->second) return "ExceedQuota";
  return std::string();
}

}  // namespace filestore

}  // namespace devserver
