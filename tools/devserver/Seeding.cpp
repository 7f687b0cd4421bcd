// The seeding and inspection interface of the fake cloud server.
#include "tools/devserver/Seeding.h"

#include "tools/devserver/DevServer.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

namespace {

// Looks a key up with find, not operator[], so that reading an unknown key doesn't insert an empty
// entry into the server's state. A missing key gives a value-initialised record, which is how
// user(), node() or editLock() come to report id 0 for something that isn't there. The result is
// returned by value, so it stays usable once the state is unlocked; the mapped type must be
// default-constructible and copyable.
template <class Map>
auto copyOr(const Map& map, const typename Map::key_type& key) -> typename Map::mapped_type {
  auto found = map.find(key);
  return found == map.end() ? typename Map::mapped_type() : found->second;
}

}  // namespace

// ---- accounts and tokens ----

Account Seeding::addUser(const std::string& loginName, const std::string& password,
                         const std::function<void(Account&)>& change) {
  // The account is added first, and `change` then works on it through the reference that
  // addAccount returns, so the returned copy includes the change. The lambda has no declared
  // return type, so `return account` deduces a plain Account and copies it while the state is
  // still held. Declaring it to return a reference would let that reference out of the lock.
  return server_.withState([&](ServerState& s) {
    Account& account = devserver::addAccount(s, loginName, password);
    if (change) change(account);
    return account;
  });
}

// `change` gets the stored record itself and runs inside withState, so it must not keep the
// reference or call other Seeding methods, which would ask for the state again. The map key isn't
// updated: an altered cloudUserId inside the record leaves it filed under the old id. Unlike in
// addUser, an empty `change` isn't skipped here, and std::function throws when the user exists.
bool Seeding::changeUser(int64_t cloudUserId, const std::function<void(Account&)>& change) {
  return server_.withState([&](ServerState& s) {
    auto found = s.accounts.users.find(cloudUserId);
    if (found == s.accounts.users.end()) return false;
    change(found->second);
    return true;
  });
}

Account Seeding::user(int64_t cloudUserId) {
  return server_.withState([&](ServerState& s) { return copyOr(s.accounts.users, cloudUserId); });
}

int64_t Seeding::userIdByName(const std::string& loginName) {
  return server_.withState([&](ServerState& s) {
    Account* found = findAccountByName(s, loginName);
    // The pointer refers into the state, so the id is read out before the lambda ends. Writing the
    // zero as int64_t gives both branches the same type.
    return found != nullptr ? found->cloudUserId : int64_t(0);
  });
}

TokenPair Seeding::issueTokens(int64_t cloudUserId) {
  // The devserver:: qualifier is needed: inside this method the plain name finds the member
  // Seeding::issueTokens, which hides the namespace function that takes the state. The same holds
  // for expireUpload, addUploadPart, addTrashedFile, addTrashedFolder, trashNode and messageJson
  // below.
  return server_.withState([&](ServerState& s) { return devserver::issueTokens(s, cloudUserId); });
}

bool Seeding::hasToken(const std::string& token) {
  // Tests for presence alone and doesn't look at the expiry, so a token that moveClock has made
  // out of date still counts as long as its record is in the map.
  return server_.withState([&](ServerState& s) { return s.accounts.tokens.count(token) != 0; });
}

TokenRecord Seeding::tokenRecord(const std::string& token) {
  return server_.withState([&](ServerState& s) { return copyOr(s.accounts.tokens, token); });
}

void Seeding::setAppCredential(const std::string& credential) {
  server_.withState([&](ServerState& s) { s.accounts.appCredential = credential; });
}

void Seeding::setHealthCheckToken(const std::string& token) {
  server_.withState([&](ServerState& s) { s.accounts.healthCheckToken = token; });
}

std::string Seeding::verificationCodeSentTo(const std::string& mobile) {
  return server_.withState([&](ServerState& s) { return copyOr(s.accounts.verifyCodes, mobile); });
}

void Seeding::setVerificationCode(const std::string& mobile, const std::string& code) {
  // Fixed codes have their own map, apart from the one verificationCodeSentTo reads. Setting a
  // code here therefore doesn't by itself make it show up as sent.
  server_.withState([&](ServerState& s) { s.accounts.fixedVerifyCodes[mobile] = code; });
}

void Seeding::scanQrLogin(const std::string& uuid) {
  // operator[] creates the login when the uuid is unknown, so a mistyped uuid yields a new entry
  // instead of an error.
  server_.withState([&](ServerState& s) { s.accounts.qrLogins[uuid].scanned = true; });
}

void Seeding::confirmQrLogin(const std::string& uuid, int64_t cloudUserId) {
  // Sets the confirming user but leaves `scanned` as it was; call scanQrLogin as well when both
  // steps should show. The user id isn't checked against the stored accounts.
  server_.withState([&](ServerState& s) { s.accounts.qrLogins[uuid].confirmedUser = cloudUserId; });
}

void Seeding::moveClock(std::chrono::seconds offset) {
  // The offset replaces the earlier one and doesn't add to it: moving by 60 seconds and then by 30
  // leaves the clock 30 seconds ahead, and an offset of 0 brings it back to real time.
  server_.withState([&](ServerState& s) { s.accounts.clockOffset = offset; });
}

void Seeding::setSyncVersion(int64_t version) {
  server_.withState([&](ServerState& s) { s.accounts.syncVersion = version; });
}

void Seeding::setEnterpriseDict(const std::string& key, int64_t accountId, const std::string& value) {
  server_.withState([&](ServerState& s) { s.accounts.enterpriseDict[key][accountId] = value; });
}

// ---- settings ----

void Seeding::setSystemConfig(const std::string& key, const std::string& value) {
  server_.withState([&](ServerState& s) { s.settings.systemConfig[key] = value; });
}

void Seeding::setClientUpdate(const std::string& clientName, const ClientUpdate& update) {
  server_.withState([&](ServerState& s) { s.settings.updates[clientName] = update; });
}

void Seeding::clearClientUpdates() {
  server_.withState([&](ServerState& s) { s.settings.updates.clear(); });
}

void Seeding::setLogo(const std::string& bytes) {
  server_.withState([&](ServerState& s) { s.settings.logo = bytes; });
}

void Seeding::setFeatureCode(const std::string& key, const std::string& code) {
  server_.withState([&](ServerState& s) { s.settings.featureCodes[key] = code; });
}

void Seeding::setMobileOpen(const std::string& value) {
  server_.withState([&](ServerState& s) { s.settings.mobileOpen = value; });
}

// ---- file store ----

int64_t Seeding::addFolder(int64_t ownerId, int64_t parent, const std::string& name) {
  return server_.withState([&](ServerState& s) { return addStoredFolder(s, ownerId, parent, name); });
}

int64_t Seeding::addFile(int64_t ownerId, int64_t parent, const std::string& name, const std::string& content) {
  return server_.withState([&](ServerState& s) { return addStoredFile(s, ownerId, parent, name, content); });
}

StoredNode Seeding::node(int64_t id) {
  return server_.withState([&](ServerState& s) { return copyOr(s.files.nodes, id); });
}

// Follows the same rules as changeUser. Since children() filters on the ownerId and parent fields
// of the record, changing those here also changes which listing the node appears in.
bool Seeding::changeNode(int64_t id, const std::function<void(StoredNode&)>& change) {
  return server_.withState([&](ServerState& s) {
    auto found = s.files.nodes.find(id);
    if (found == s.files.nodes.end()) return false;
    change(found->second);
    return true;
  });
}

int64_t Seeding::childNamed(int64_t ownerId, int64_t parent, const std::string& name) {
  return server_.withState([&](ServerState& s) {
    StoredNode* child = filestore::findChild(s, ownerId, parent, name);
    // Check for 0 before passing the result on as a parent: there 0 stands for the root, so a
    // failed lookup would quietly send the next call to the owner's root folder.
    return child != nullptr ? child->id : int64_t(0);
  });
}

std::vector<StoredNode> Seeding::children(int64_t ownerId, int64_t parent) {
  return server_.withState([&](ServerState& s) {
    std::vector<StoredNode> out;
    // Walks the nodes of every owner, so the cost grows with the whole store and not with the
    // folder.
    for (const auto& entry : s.files.nodes) {
      // Both tests are needed because parent 0 is the root of each owner: with parent 0 alone, the
      // top-level nodes of all owners would come back together.
      if (entry.second.ownerId == ownerId && entry.second.parent == parent) out.push_back(entry.second);
    }
    return out;
  });
}

std::string Seeding::contentOf(int64_t fileId) {
  return server_.withState([&](ServerState& s) { return storedContent(s, fileId); });
}

StoredEditLock Seeding::editLock(int64_t fileId) {
  return server_.withState([&](ServerState& s) { return copyOr(s.files.editLocks, fileId); });
}

void Seeding::setEditLock(int64_t fileId, int64_t userId, const std::string& userName) {
  server_.withState([&](ServerState& s) {
    if (userId == 0) {
      // The entry is erased, not stored with user 0, so editLock() falls back to an empty record
      // for a free file. Clearing a file that has no lock does nothing, and userName is ignored in
      // this case.
      s.files.editLocks.erase(fileId);
    } else {
      s.files.editLocks[fileId] = StoredEditLock{userId, userName};
    }
  });
}

void Seeding::addSpaceMember(int64_t spaceOwnerId, int64_t cloudUserId) {
  server_.withState([&](ServerState& s) { s.files.spaceMembers[spaceOwnerId].insert(cloudUserId); });
}

bool Seeding::isSpaceMember(int64_t spaceOwnerId, int64_t cloudUserId) {
  return server_.withState([&](ServerState& s) {
    auto found = s.files.spaceMembers.find(spaceOwnerId);
    // The end check must come first, as found->second may not be read without an entry. Using find
    // also keeps the question from creating an empty member set for an unknown space.
    return found != s.files.spaceMembers.end() && found->second.count(cloudUserId) != 0;
  });
}

void Seeding::setZipEntries(int64_t zipFileId, const std::vector<StoredZipEntry>& entries) {
  server_.withState([&](ServerState& s) { s.files.zipEntries[zipFileId] = entries; });
}

void Seeding::setPdfSize(const std::string& key, int64_t size) {
  server_.withState([&](ServerState& s) { s.files.pdfSizes[key] = size; });
}

bool Seeding::expireUpload(const std::string& uploadUrl, int renewals) {
  return server_.withState([&](ServerState& s) { return devserver::expireUpload(s, uploadUrl, renewals); });
}

void Seeding::expireNextUploads(int count) {
  // Sets the counter and doesn't add to it: a call with 3 followed at once by a call with 1 leaves
  // 1.
  server_.withState([&](ServerState& s) { s.files.expireNextUploads = count; });
}

bool Seeding::addUploadPart(const std::string& uploadUrl, int partId, const std::string& bytes) {
  return server_.withState([&](ServerState& s) { return devserver::addUploadPart(s, uploadUrl, partId, bytes); });
}

void Seeding::setUnknownUploadStatus(int status) {
  server_.withState([&](ServerState& s) { s.files.unknownUploadStatus = status; });
}

void Seeding::setNodeLimit(int64_t limit) {
  server_.withState([&](ServerState& s) { s.files.nodeLimit = limit; });
}

void Seeding::setDownloadCount(int64_t cloudUserId, int64_t count) {
  server_.withState([&](ServerState& s) { s.files.downloadNumbers[cloudUserId] = count; });
}

void Seeding::setStorageLimits(int64_t ownerId, int64_t maxNodes, int64_t quotaBytes) {
  // Each call settles both limits, so pass the current value of the one that should stay. For
  // example, maxNodes 10 with quotaBytes -1 stores a limit of 10 nodes and removes any byte quota
  // set before. Zero isn't negative and is stored as a real limit of 0.
  server_.withState([&](ServerState& s) {
    if (maxNodes < 0) {
      s.files.maxNodes.erase(ownerId);
    } else {
      s.files.maxNodes[ownerId] = maxNodes;
    }
    if (quotaBytes < 0) {
      s.files.quotas.erase(ownerId);
    } else {
      s.files.quotas[ownerId] = quotaBytes;
    }
  });
}

std::vector<SentMail> Seeding::sentMails() {
  return server_.withState([&](ServerState& s) { return s.files.mails; });
}

// ---- trash, favourites, messages, access control, status ----

int64_t Seeding::addTrashedFile(int64_t ownerId, int64_t parent, const std::string& name, const std::string& content) {
  return server_.withState(
      [&](ServerState& s) { return devserver::addTrashedFile(s, ownerId, parent, name, content); });
}

int64_t Seeding::addTrashedFolder(int64_t ownerId, int64_t parent, const std::string& name) {
  return server_.withState([&](ServerState& s) { return devserver::addTrashedFolder(s, ownerId, parent, name); });
}

void Seeding::trashNode(int64_t id) {
  server_.withState([&](ServerState& s) { devserver::trashNode(s, id); });
}

std::size_t Seeding::trashSize(int64_t ownerId) {
  return server_.withState([&](ServerState& s) {
    auto found = s.trash.nodes.find(ownerId);
    // An owner without a trash entry counts as 0, and the lookup doesn't create one.
    return found == s.trash.nodes.end() ? std::size_t(0) : found->second.size();
  });
}

std::vector<int64_t> Seeding::trashedIds(int64_t ownerId) {
  return server_.withState([&](ServerState& s) {
    std::vector<int64_t> ids;
    auto found = s.trash.nodes.find(ownerId);
    if (found != s.trash.nodes.end())
      for (const auto& node : found->second) ids.push_back(node.first);
    return ids;
  });
}

int64_t Seeding::addFavorite(StoredFavorite favorite) {
  return server_.withState([&](ServerState& s) {
    // `favorite` is the method's own copy, so an id set by the caller is overwritten and the
    // caller's object never learns the new one; use the returned id. addAcl works the same way and
    // draws from the same nextId().
    favorite.id = s.nextId();
    s.trash.favorites[favorite.id] = favorite;
    return favorite.id;
  });
}

int64_t Seeding::addMessage(int64_t receiver, const std::string& type, const std::string& status) {
  return server_.withState([&](ServerState& s) { return addStoredMessage(s, receiver, type, status); });
}

bool Seeding::changeMessage(int64_t id, const std::function<void(StoredMessage&)>& change) {
  // The reference and map-key rules of changeUser apply here too.
  return server_.withState([&](ServerState& s) {
    auto found = s.messaging.messages.find(id);
    if (found == s.messaging.messages.end()) return false;
    change(found->second);
    return true;
  });
}

StoredMessage Seeding::message(int64_t id) {
  return server_.withState([&](ServerState& s) { return copyOr(s.messaging.messages, id); });
}

std::string Seeding::messageJson(int64_t id) {
  // An unknown id isn't reported: copyOr supplies an empty message, and the JSON of that is
  // returned. Use message() to find out whether the id exists.
  return server_.withState([&](ServerState& s) { return devserver::messageJson(copyOr(s.messaging.messages, id)); });
}

void Seeding::addAnnouncement(const StoredAnnouncement& announcement) {
  server_.withState([&](ServerState& s) { s.messaging.announcements.push_back(announcement); });
}

void Seeding::setListenerUrl(const std::string& url) {
  server_.withState([&](ServerState& s) { s.messaging.listenerUrl = url; });
}

void Seeding::addListenerTicket(const std::string& ticket, int64_t cloudUserId) {
  server_.withState([&](ServerState& s) { s.messaging.listenerTickets[ticket] = cloudUserId; });
}

void Seeding::changeMisc(const std::function<void(MiscState&)>& change) {
  // Passes the live MiscState, which also holds the access-control entries, fault reports, login
  // statuses, device calls and group roles used by the methods around here. Assigning a whole new
  // MiscState would wipe those as well, so change single fields.
  server_.withState([&](ServerState& s) { change(s.misc); });
}

int64_t Seeding::addAcl(StoredAcl acl) {
  return server_.withState([&](ServerState& s) {
    acl.id = s.nextId();
    s.misc.acls[acl.id] = acl;
    return acl.id;
  });
}

std::size_t Seeding::aclCount() {
  return server_.withState([&](ServerState& s) { return s.misc.acls.size(); });
}

std::vector<FaultReport> Seeding::faultReports() {
  return server_.withState([&](ServerState& s) { return s.misc.faultReports; });
}

void Seeding::setLoginStatus(const std::string& loginName, const std::string& status) {
  server_.withState([&](ServerState& s) { s.misc.loginStatus[loginName] = status; });
}

std::vector<DeviceCall> Seeding::deviceCalls() {
  return server_.withState([&](ServerState& s) { return s.misc.deviceCalls; });
}

// ---- shares, links, groups, tasks, teamspaces, directory ----

void Seeding::addShare(int64_t ownerId, int64_t nodeId, int64_t sharedWith, const std::string& type,
                       const std::string& roleName) {
  server_.withState([&](ServerState& s) { addStoredShare(s, ownerId, nodeId, sharedWith, type, roleName); });
}

std::vector<StoredShare> Seeding::sharesOf(int64_t nodeId) {
  return server_.withState([&](ServerState& s) {
    std::vector<StoredShare> shares;
    for (const StoredShare& share : s.sharing.shares)
      if (share.nodeId == nodeId) shares.push_back(share);
    return shares;
  });
}

int64_t Seeding::addGroup(const std::string& name, int64_t ownerId, const std::vector<int64_t>& members) {
  return server_.withState([&](ServerState& s) { return addStoredGroup(s, name, ownerId, members); });
}

void Seeding::addGroupMember(int64_t groupId, int64_t cloudUserId, const std::string& role) {
  server_.withState([&](ServerState& s) {
    // operator[] creates a group with default fields when groupId is unknown, so take the id from
    // addGroup.
    s.sharing.groups[groupId].members.insert(cloudUserId);
    // Roles are kept in the misc state, apart from the member list. An empty role leaves an
    // earlier one in place: adding a member with a role and then again without one keeps that
    // role.
    if (!role.empty()) s.misc.groupRoles[groupId][cloudUserId] = role;
  });
}

int64_t Seeding::addTeamspace(const std::string& name, int64_t ownerId) {
  return server_.withState([&](ServerState& s) { return addStoredTeamspace(s, name, ownerId); });
}

int64_t Seeding::addMembership(int64_t teamspaceId, int64_t cloudUserId, const std::string& role) {
  return server_.withState([&](ServerState& s) { return addStoredMembership(s, teamspaceId, cloudUserId, role); });
}

bool Seeding::setMembershipRole(int64_t teamspaceId, int64_t membershipId, const std::string& role) {
  return server_.withState([&](ServerState& s) {
    auto found = s.sharing.teamspaces.find(teamspaceId);
    if (found == s.sharing.teamspaces.end()) return false;
    // The membership is looked up inside this teamspace, so an id that belongs to another
    // teamspace gives false. The role text is stored as given, without a check.
    auto membership = found->second.memberships.find(membershipId);
    if (membership == found->second.memberships.end()) return false;
    membership->second.role = role;
    return true;
  });
}

std::vector<int64_t> Seeding::memberships(int64_t teamspaceId) {
  return server_.withState([&](ServerState& s) {
    std::vector<int64_t> ids;
    auto found = s.sharing.teamspaces.find(teamspaceId);
    if (found != s.sharing.teamspaces.end())
      for (const auto& membership : found->second.memberships) ids.push_back(membership.first);
    return ids;
  });
}

void Seeding::setTeamspaceMaxMembers(int64_t teamspaceId, int64_t maxMembers) {
  server_.withState([&](ServerState& s) {
    auto found = s.sharing.teamspaces.find(teamspaceId);
    // An unknown teamspace is ignored without any sign to the caller. The limit is narrowed to
    // int, so pass a value that fits one.
    if (found != s.sharing.teamspaces.end()) found->second.maxMembers = static_cast<int>(maxMembers);
  });
}

void Seeding::addLink(StoredLink link) {
  server_.withState([&](ServerState& s) {
    // A seq other than 0 is kept, which lets the caller choose it. The assignment below replaces
    // any link already stored under the same code.
    if (link.seq == 0) link.seq = s.nextId();
    s.sharing.links[link.code] = link;
  });
}

bool Seeding::hasLink(const std::string& code) {
  return server_.withState([&](ServerState& s) { return s.sharing.links.count(code) != 0; });
}

void Seeding::addTask(const StoredTask& task) {
  // Filed under the id the caller put into the task; no new id is drawn, and a second task with
  // the same id replaces the first. Departments and directory users below are stored in the same
  // way.
  server_.withState([&](ServerState& s) { s.sharing.tasks[task.id] = task; });
}

bool Seeding::hasTask(const std::string& id) {
  return server_.withState([&](ServerState& s) { return s.sharing.tasks.count(id) != 0; });
}

void Seeding::setTaskPolls(int polls) {
  server_.withState([&](ServerState& s) { s.sharing.taskPolls = polls; });
}

void Seeding::setNextTaskConflicts(const std::vector<int64_t>& nodeIds) {
  server_.withState([&](ServerState& s) { s.sharing.nextTaskConflicts = nodeIds; });
}

void Seeding::addDepartment(const DirectoryDepartment& department) {
  server_.withState([&](ServerState& s) { s.sharing.departments[department.id] = department; });
}

void Seeding::addDirectoryUser(const DirectoryUser& user) {
  server_.withState([&](ServerState& s) { s.sharing.directoryUsers[user.id] = user; });
}

std::vector<std::string> Seeding::sentLinkMails() {
  // This list is separate from the one sentMails() returns, so a test that looks for a link mail
  // has to read it here.
  return server_.withState([&](ServerState& s) { return s.sharing.sentLinkMails; });
}

}  // namespace devserver
