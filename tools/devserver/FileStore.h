// The file store of the fake cloud server: folders and files per owner, their
// versions and contents, uploads in progress, download addresses, file locks
// and edit locks, zip listings and the mails the server was asked to send.
//
// Owners are users (their cloudUserId) or shared spaces (any other owner id
// listed in spaceMembers). A token reaches the nodes of its own user and of
// the spaces it is a member of; everything else answers 403 "Forbidden".
// The root folder of every owner has the id 0 and is not stored as a node.
//
// Contents live on disk in the server's data folder, one file per received
// part and per content sent whole; a committed multi-part upload keeps its
// parts as the content's files (read across them, never joined into a copy). A pre-upload whose announced fingerprint
// and size match content already stored answers 201 with the new file at
// once (instant upload); otherwise it hands out an absolute upload address
// "<origin>/ufm/api/v1/uploads/<key>" that takes the whole content (PUT), a
// numbered part (PUT "?partId=N"), the commit of parts (PUT "?commit", the
// assembled content is checked against the announced size and fingerprint),
// the list of parts received (GET) and the cancel (DELETE). Contents and
// parts go straight into files as they arrive; the content's fingerprint, of
// the kind the upload announced (SHA-1 when only that was announced, else
// MD5), is computed on the way (the parts of an upload in the order of their
// numbers, as they arrive) and kept on the node.
//
// Switches for the tests (set them through the seeding interface, Seeding.h):
//  - expireUpload(url): the upload answers 403
//    "UploadUrlExpired" until its address is refreshed (the refresh hands out
//    a new address; the old one is then unknown); expireUpload(url, n)
//    expires the next n addresses as well (a client that renews once sees
//    the renewed address refused too);
//  - setUnknownUploadStatus: the status that unknown upload addresses answer
//    (404 "NoSuchUpload" by default; set 412 for "UploadNotExist");
//  - slow or dropped connections: use DevServer::script with a delay, a
//    trickled body or drop on the upload or download address.
//
// Plain C++ with std types only.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace devserver {

class ServerState;
struct Request;
class Reply;
struct Account;

// One folder or file.
struct StoredNode {
  int64_t id = 0;
  int64_t ownerId = 0;
  int64_t parent = 0;  // 0: the owner's root folder
  int type = 1;        // 0 folder, 1 file
  std::string name;    // UTF-8
  int64_t size = 0;
  int64_t createdAt = 0;  // milliseconds since 1970
  int64_t modifiedAt = 0;
  int64_t contentCreatedAt = 0;
  int64_t contentModifiedAt = 0;
  int64_t createdBy = 0;
  int64_t modifiedBy = 0;
  int versions = 1;
  std::string md5;  // lower-case hex of the content (files)
  std::string sha1;
  std::string blockMD5;
  std::string objectId;  // names the stored content
  // Native paths of the content (files): its bytes are those of these files
  // one after the other, one file or the parts of a multi-part upload in
  // the order they were committed (the parts become the content as they
  // are, without a joined copy). Stored contents are never changed in place.
  std::vector<std::string> contentFiles;
  std::string extraType;    // "computer", "disk" or "" (folders)
  bool isSync = true;
  int status = 0;  // 4: being deleted (the readers answer -1404)
};

// One upload that a pre-upload started.
struct PartJoin;
class PartJoiner;

struct StoredUpload {
  std::string key;  // last segment of the upload address
  int64_t ownerId = 0;
  int64_t fileId = 0;  // id handed out by the pre-upload
  int64_t parent = 0;
  std::string name;
  int64_t size = 0;  // announced size
  std::string md5;   // announced fingerprint ("" when none)
  std::string sha1;
  std::string blockMD5;
  int64_t contentCreatedAt = 0;
  int64_t contentModifiedAt = 0;
  int64_t createdBy = 0;
  // Part number -> native path of its bytes (a part sent again gets a new file).
  std::map<int, std::string> parts;
  // Parts 1, 2, ... hashed in order as they arrive, so that committing them
  // in that order needs no second pass over the bytes (null: none yet).
  std::shared_ptr<PartJoin> join;
  bool expired = false;              // answers 403 until refreshed
  int expiredRenewals = 0;           // refreshed addresses that are expired again
};

// A file lock of a shared space.
struct StoredFileLock {
  int64_t userId = 0;  // cloudUserId of the holder
  int64_t expireType = 0;
  bool unlockAsked = false;  // another user asked the holder to unlock
};

// An edit lock of a file.
struct StoredEditLock {
  int64_t userId = 0;
  std::string userName;
};

// One entry of a zip file's content listing.
struct StoredZipEntry {
  std::string id;        // entry id inside the zip (text)
  std::string parentId;  // "" or "0" for the zip's top level
  std::string name;
  int type = 1;  // 0 folder, 1 file
  int64_t size = 0;
  std::string content;  // bytes of a file entry
};

// A mail the server was asked to send.
struct SentMail {
  int64_t senderId = 0;
  std::string body;  // the request body as received
};

// The file store, a member of ServerState.
struct FilesState {
  std::map<int64_t, StoredNode> nodes;                        // by node id
  std::map<std::string, StoredUpload> uploads;                // by upload key
  // The server's background hasher of upload parts (null: parts are hashed
  // by the requests that bring them).
  PartJoiner* joiner = nullptr;
  std::map<std::string, int64_t> downloads;                   // download key -> node id
  std::map<int64_t, std::set<int64_t>> spaceMembers;          // space owner id -> member cloudUserIds
  std::map<int64_t, StoredFileLock> fileLocks;                // by file id
  std::map<int64_t, StoredEditLock> editLocks;                // by file id
  std::map<int64_t, std::vector<StoredZipEntry>> zipEntries;  // by zip file id
  std::map<std::string, int64_t> pdfSizes;                    // "<group>/<object id>" -> size of the PDF rendering
  std::map<int64_t, int64_t> downloadNumbers;                 // cloudUserId -> downloads counted
  std::vector<SentMail> mails;
  int unknownUploadStatus = 404;  // 404 or 412 for an unknown upload address
  int expireNextUploads = 0;      // upload addresses handed out expired from now on
  int64_t nodeLimit = 100000;     // reported by failed metadata downloads
  int64_t uploadsCommitted = 0;   // uploads finished (whole, commit or instant)
  // Storage limits of an owner (absent: none): the nodes it may hold and
  // the bytes its files may take. New folders and announced files beyond
  // them are refused with 412 "ExceedUserMaxNodeNum" or "ExceedQuota".
  std::map<int64_t, int64_t> maxNodes;  // owner id -> node limit
  std::map<int64_t, int64_t> quotas;    // owner id -> bytes
};

// Adds a folder under `parent` (0: the root) of `ownerId` and returns its id.
// Call with the state's mutex held (as every helper below).
int64_t addStoredFolder(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name);

// Adds a file with `content` under `parent` of `ownerId` and returns its id.
int64_t addStoredFile(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name,
                      const std::string& content);

// Returns the stored content of a file ("" for a folder or an unknown id).
std::string storedContent(const ServerState& state, int64_t fileId);

// Marks the upload of `uploadUrl` (the whole address or its key) as expired.
// Returns false when no such upload exists.
bool expireUpload(ServerState& state, const std::string& uploadUrl);

// The same, with the `renewals` addresses handed out by the next refreshes
// expired as well. Returns false when no such upload exists.
bool expireUpload(ServerState& state, const std::string& uploadUrl, int renewals);

// Stores `bytes` as part `partId` of the upload of `uploadUrl` (the whole
// address or its key). Returns false when no such upload exists or the bytes
// cannot be written.
bool addUploadPart(ServerState& state, const std::string& uploadUrl, int partId, const std::string& bytes);

// Marks every upload in progress as expired.
void expireAllUploads(ServerState& state);

// Returns whether the user may reach the nodes of `ownerId`: its own, or a
// space it is a member of.
bool mayReachOwner(const ServerState& state, const Account& user, int64_t ownerId);

// Lower-case hex MD5 and SHA-1 of a text or of a file's bytes ("" when the
// file cannot be read).
std::string md5Hex(const std::string& bytes);
std::string sha1Hex(const std::string& bytes);
std::string md5HexOfFile(const std::string& path);
std::string sha1HexOfFile(const std::string& path);

// Lower-case hex of `length` bytes (two digits a byte).
std::string lowerHex(const unsigned char* bytes, size_t length);

// Shared pieces of the file-store routes.
namespace filestore {

// Returns the content of the files one after the other; false when one
// cannot be read.
bool readContent(const std::vector<std::string>& files, std::string& out);
// Removes the files of a content.
void removeContent(const std::vector<std::string>& files);

// Milliseconds since 1970 of the server's clock.
int64_t nowMillis(const ServerState& state);
// Returns a node as the server's JSON node object.
void nodeValue(const StoredNode& node, Json::Value& out);
// Parses a decimal id; false when the text is not one.
bool parseId(const std::string& text, int64_t& out);
// Returns `text` with its ASCII letters in lower case.
std::string lowerCase(std::string text);
// Finds a live node of the owner with the given kind (-1: any). Null when none.
StoredNode* findNode(ServerState& state, int64_t ownerId, int64_t id, int type = -1);
// Finds the live child of `parent` with that name. Null when none.
StoredNode* findChild(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name);
// Whether `parent` (0 or a folder of the owner) exists.
bool folderExists(ServerState& state, int64_t ownerId, int64_t parent);
// Creates a new content file in the data folder and returns its native path.
std::string newContentPath(ServerState& state, const std::string& prefix);
// Returns new content files of the data folder holding the same bytes as
// the files of `source` (second links to them: stored contents are never
// changed in place).
std::vector<std::string> cloneContent(ServerState& state, const std::vector<std::string>& source);
// Writes bytes to a native path; false on failure.
bool writeBytes(const std::string& path, const std::string& bytes);
// The role of the share of `nodeId` (or of a folder above it) of `ownerId`
// with the user `userId`; "" when there is none.
std::string sharedRoleOf(ServerState& state, int64_t ownerId, int64_t nodeId, int64_t userId);
// Reads the owner id capture "ownerId" and checks access. Fills `reply`
// (400 or 403) and returns false when refused.
bool ownerAccess(const Request& request, Reply& reply, ServerState& state, const Account& user,
                 const std::string& capture, int64_t& ownerId);
// The refusal of `newNodes` more nodes with `addedBytes` more content for the
// owner under its storage limits: "" when they fit, else the error name
// ("ExceedUserMaxNodeNum" or "ExceedQuota").
std::string storageRefusal(ServerState& state, int64_t ownerId, int64_t newNodes, int64_t addedBytes);

}  // namespace filestore

}  // namespace devserver
