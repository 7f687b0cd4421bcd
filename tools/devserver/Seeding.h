// The seeding and inspection interface of the fake cloud server: what a test,
// a benchmark or the program puts on the server before a client runs, and
// what they read back afterwards. Each call locks the server's state for its
// own duration and hands out copies, never references into the state.
//
//     devserver::Seeding seed(server);
//     devserver::Account alice = seed.addUser("alice", "secret");
//     std::string token = seed.issueTokens(alice.cloudUserId).token;
//     int64_t folder = seed.addFolder(alice.cloudUserId, 0, "Reports");
//     ... run the client ...
//     EXPECT_EQ("bytes", seed.contentOf(fileId));
//
// Plain C++ with std types only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Messages.h"
#include "tools/devserver/MiscState.h"
#include "tools/devserver/Settings.h"
#include "tools/devserver/Sharing.h"
#include "tools/devserver/Trash.h"

namespace devserver {

class DevServer;

class Seeding {
 public:
  explicit Seeding(DevServer& server) : server_(server) {}

  // ---- accounts and tokens ----

  // Adds a user with new ids; `change` may adjust it before it is stored.
  // Returns a copy of the stored user.
  Account addUser(const std::string& loginName, const std::string& password,
                  const std::function<void(Account&)>& change = nullptr);
  // Changes a stored user; false when there is none with that id.
  bool changeUser(int64_t cloudUserId, const std::function<void(Account&)>& change);
  // Returns a copy of a user (cloudUserId 0 when there is none).
  Account user(int64_t cloudUserId);
  // Returns the cloudUserId of the user of that login name, or 0.
  int64_t userIdByName(const std::string& loginName);
  // Issues an access and a refresh token for a user.
  TokenPair issueTokens(int64_t cloudUserId);
  // Whether the server knows a token (an access or a refresh token).
  bool hasToken(const std::string& token);
  // Returns a copy of a token's record (cloudUserId 0 when unknown).
  TokenRecord tokenRecord(const std::string& token);
  // The application credential that the domain login and the health check
  // must carry, and the token of the health-check path.
  void setAppCredential(const std::string& credential);
  void setHealthCheckToken(const std::string& token);
  // The verification code last sent to a mobile and not yet used ("" when none).
  std::string verificationCodeSentTo(const std::string& mobile);
  // Fixes the verification code sent to a mobile (instead of a random one).
  void setVerificationCode(const std::string& mobile, const std::string& code);
  // A QR-code login: scanned on the phone, then confirmed by a user.
  void scanQrLogin(const std::string& uuid);
  void confirmQrLogin(const std::string& uuid, int64_t cloudUserId);
  // Moves the server's clock (token expiry) by `offset`.
  void moveClock(std::chrono::seconds offset);
  // The event counter answered by "/event/listen".
  void setSyncVersion(int64_t version);
  // A value of the enterprise dictionary ("0": allowed).
  void setEnterpriseDict(const std::string& key, int64_t accountId, const std::string& value);

  // ---- settings ----

  void setSystemConfig(const std::string& key, const std::string& value);
  void setClientUpdate(const std::string& clientName, const ClientUpdate& update);
  void clearClientUpdates();
  void setLogo(const std::string& bytes);
  void setFeatureCode(const std::string& key, const std::string& code);
  void setMobileOpen(const std::string& value);

  // ---- file store ----

  // Adds a folder or a file with `content` under `parent` (0: the root) of
  // `ownerId`; returns its id.
  int64_t addFolder(int64_t ownerId, int64_t parent, const std::string& name);
  int64_t addFile(int64_t ownerId, int64_t parent, const std::string& name, const std::string& content);
  // Returns a copy of a live node (id 0 when there is none).
  StoredNode node(int64_t id);
  // Changes a live node; false when there is none.
  bool changeNode(int64_t id, const std::function<void(StoredNode&)>& change);
  // Returns the id of the live child of that name, or 0.
  int64_t childNamed(int64_t ownerId, int64_t parent, const std::string& name);
  // Copies of the children of `parent` (0: the root) of `ownerId`, by id.
  std::vector<StoredNode> children(int64_t ownerId, int64_t parent);
  // Returns the stored content of a file ("" for a folder or an unknown id).
  std::string contentOf(int64_t fileId);
  // The edit lock of a file (userId 0 when it is free), and sets or, with
  // userId 0, clears it.
  StoredEditLock editLock(int64_t fileId);
  void setEditLock(int64_t fileId, int64_t userId, const std::string& userName);
  // Members of shared spaces.
  void addSpaceMember(int64_t spaceOwnerId, int64_t cloudUserId);
  bool isSpaceMember(int64_t spaceOwnerId, int64_t cloudUserId);
  // The listing of a zip file's content.
  void setZipEntries(int64_t zipFileId, const std::vector<StoredZipEntry>& entries);
  // The size of a PDF rendering ("<group>/<object id>").
  void setPdfSize(const std::string& key, int64_t size);
  // Marks an upload (its address or key) as expired, and the `renewals`
  // addresses the next refreshes hand out as well; false when unknown.
  bool expireUpload(const std::string& uploadUrl, int renewals = 0);
  // Hands out the addresses of the next `count` uploads started (whole,
  // parts or batch) already expired: each answers 403 until refreshed.
  void expireNextUploads(int count);
  // Stores `bytes` as part `partId` (from 1) of an upload in progress (its
  // address or key), as if the client had sent it; false when unknown.
  bool addUploadPart(const std::string& uploadUrl, int partId, const std::string& bytes);
  // The status of unknown upload addresses (404, or 412 "UploadNotExist").
  void setUnknownUploadStatus(int status);
  // The node limit that failed metadata downloads report.
  void setNodeLimit(int64_t limit);
  // The download counter of a user.
  void setDownloadCount(int64_t cloudUserId, int64_t count);
  // The storage limits of an owner: the nodes it may hold and the bytes
  // its files may take (a negative value: no limit). New folders and
  // announced files beyond them are refused (412 "ExceedUserMaxNodeNum",
  // "ExceedQuota").
  void setStorageLimits(int64_t ownerId, int64_t maxNodes, int64_t quotaBytes);
  // The mails the server was asked to send.
  std::vector<SentMail> sentMails();

  // ---- trash, favourites, messages, access control, status ----

  int64_t addTrashedFile(int64_t ownerId, int64_t parent, const std::string& name, const std::string& content);
  int64_t addTrashedFolder(int64_t ownerId, int64_t parent, const std::string& name);
  // Moves a live node (and what it holds) into its owner's trash.
  void trashNode(int64_t id);
  std::size_t trashSize(int64_t ownerId);
  // The ids of the nodes in an owner's trash, in id order.
  std::vector<int64_t> trashedIds(int64_t ownerId);
  // Stores a favourite with a new id; returns the id.
  int64_t addFavorite(StoredFavorite favorite);
  // Adds a message for a user; returns its id.
  int64_t addMessage(int64_t receiver, const std::string& type, const std::string& status = "unread");
  bool changeMessage(int64_t id, const std::function<void(StoredMessage&)>& change);
  StoredMessage message(int64_t id);
  // The message as the server sends it (JSON text).
  std::string messageJson(int64_t id);
  void addAnnouncement(const StoredAnnouncement& announcement);
  // The websocket address "/messages/listener" hands out (without ticket).
  void setListenerUrl(const std::string& url);
  // A one-time ticket of the websocket channel for a user.
  void addListenerTicket(const std::string& ticket, int64_t cloudUserId);
  // Changes the settings of regions, online edit and the file service's
  // roles (MiscState.h).
  void changeMisc(const std::function<void(MiscState&)>& change);
  // Stores an access-control entry with a new id; returns the id.
  int64_t addAcl(StoredAcl acl);
  std::size_t aclCount();
  std::vector<FaultReport> faultReports();
  void setLoginStatus(const std::string& loginName, const std::string& status);
  std::vector<DeviceCall> deviceCalls();

  // ---- shares, links, groups, tasks, teamspaces, directory ----

  // Shares a node with a user or a group ("user" or "group") under a role.
  void addShare(int64_t ownerId, int64_t nodeId, int64_t sharedWith, const std::string& type = "user",
                const std::string& roleName = "viewer");
  // Copies of the shares of a node, in the order they were made.
  std::vector<StoredShare> sharesOf(int64_t nodeId);
  int64_t addGroup(const std::string& name, int64_t ownerId, const std::vector<int64_t>& members);
  void addGroupMember(int64_t groupId, int64_t cloudUserId, const std::string& role = std::string());
  int64_t addTeamspace(const std::string& name, int64_t ownerId);
  int64_t addMembership(int64_t teamspaceId, int64_t cloudUserId, const std::string& role);
  // Sets the role text ("viewer" by default) of a membership; false when unknown.
  bool setMembershipRole(int64_t teamspaceId, int64_t membershipId, const std::string& role);
  // The membership ids of a teamspace, in id order.
  std::vector<int64_t> memberships(int64_t teamspaceId);
  void setTeamspaceMaxMembers(int64_t teamspaceId, int64_t maxMembers);
  // Stores a link under its code (seq gets a new id when 0).
  void addLink(StoredLink link);
  bool hasLink(const std::string& code);
  void addTask(const StoredTask& task);
  bool hasTask(const std::string& id);
  // How tasks run: polls before a task finishes, conflicts of the next task.
  void setTaskPolls(int polls);
  void setNextTaskConflicts(const std::vector<int64_t>& nodeIds);
  void addDepartment(const DirectoryDepartment& department);
  void addDirectoryUser(const DirectoryUser& user);
  std::vector<std::string> sentLinkMails();

 private:
  DevServer& server_;
};

}  // namespace devserver
