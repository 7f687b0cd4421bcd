// Favourites, trash, messages, announcements, storage regions, online-edit
// settings, access-control entries, group member roles, login status and fault
// reports of the fake cloud server.
//
//  - Trash: per owner, the nodes moved there (tests put them there with
//    addTrashedFile / addTrashedFolder, or move a live node with trashNode).
//    Restoring puts a node back under its old parent; when that parent is
//    gone the batch restore answers 404 "NoSuchParent" with the ids it could
//    not restore in "message". A restore into a folder that holds the name
//    already renames it ("name(1)"). The whole-trash tasks ("cleanTrash",
//    "restoreTrash") run at once when they are created.
//  - Messages: per receiver, with "unread"/"read" status; announcements are
//    for everyone. "/messages/listener" hands out the address of the
//    websocket endpoint (WebsocketEndpoint.h) with a one-time ticket.
//  - Access-control entries: grants of a role on a node to a user or group;
//    only the owner (or a member of the owning space) manages them.
//  - Fault reports: the multipart form is checked part by part; a report
//    is kept only when the form is complete.
//
// Plain C++ with std types only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/devserver/FileStore.h"

namespace devserver {

class ServerState;
class Router;

// A node in an owner's trash, with the place it was deleted from.
struct TrashedNode {
    StoredNode node;                      // node.parent: the folder it came from
    std::vector<StoredNode> below;        // what a trashed folder held
    int64_t trashedAt = 0;                // milliseconds since 1970
};

// One favourite of a user.
struct StoredFavorite {
    int64_t id = 0;
    int64_t ownedBy = 0;                  // cloudUserId of the user
    std::string type = "node";
    int64_t parent = 0;
    std::string name;
    int64_t createdAt = 0;
    int64_t modifiedAt = 0;
    int64_t nodeOwner = 0;                // the favoured node
    int64_t nodeId = 0;
    std::string nodeType = "file";
    std::map<std::string, std::string> params;
};

// One message for a user.
struct StoredMessage {
    int64_t id = 0;
    int64_t receiverId = 0;               // cloudUserId
    int64_t providerId = 0;
    std::string providerUsername;
    std::string providerName;
    std::string appId = "OneBox";
    std::string type = "share";           // "share", "system", "groupAddMember", ...
    std::string status = "unread";        // "unread" or "read"
    int64_t createdAt = 0;                // milliseconds since 1970
    int64_t expiredAt = 0;
    std::map<std::string, std::string> params;  // text members of "params"
    std::map<std::string, int64_t> numberParams; // number members of "params"
};

// One system announcement.
struct StoredAnnouncement {
    int64_t id = 0;
    std::string title;
    std::string content;
    int64_t createdAt = 0;
};

// One storage region.
struct StoredRegion {
    int64_t id = 0;
    std::string name;
    std::string description;
};

// One access-control entry.
struct StoredAcl {
    int64_t id = 0;
    int64_t ownerId = 0;
    int64_t nodeId = 0;
    int64_t userId = 0;
    std::string userType = "user";
    std::string role;
};

// A role of the file service with its permissions (each 0 or 1).
struct PermissionRoleRecord {
    std::string name;
    std::string description;
    int status = 0;
    std::map<std::string, int> permissions;
};

// A fault report as received.
struct FaultReport {
    std::string account;
    std::string clientVersion;
    std::string osInfo;
    std::string fileName;
    std::string archive;
    std::string contentType;              // of the "files[]" part
};

// One call of the login-status or device-switch routes.
struct DeviceCall {
    std::string path;
    std::map<std::string, std::string> headers;  // the "x-device-*" and "x-client-version" values, decoded
    std::string body;
};

// The state of this area, a member of ServerState.
struct MiscState {
    std::map<int64_t, std::map<int64_t, TrashedNode>> trash;   // owner -> node id -> node
    std::map<int64_t, StoredFavorite> favorites;               // by id
    std::map<int64_t, StoredMessage> messages;                 // by id
    std::vector<StoredAnnouncement> announcements;
    // Address of the websocket endpoint handed out by "/messages/listener"
    // ("" answers a reply without "url"); a ticket is appended to it.
    std::string listenerUrl;
    std::map<std::string, int64_t> listenerTickets;            // one-time ticket -> cloudUserId
    std::vector<StoredRegion> regions{{1, "region-1", "default region"}, {2, "region-2", "second region"}};
    // Online editing ("/fileOnline/...").
    bool onlineEdit = true;
    std::string previewTypes = "doc;docx;xls;xlsx;ppt;pptx;pdf";
    std::string preeditTypes = "doc;docx;xls;xlsx";
    std::string sizeMax = "100";                               // megabytes as text ("" none)
    std::map<int64_t, StoredAcl> acls;                         // by id
    std::vector<PermissionRoleRecord> permissionRoles{
        {"viewer", "may view", 0, {{"browse", 1}, {"preview", 1}, {"download", 1}}},
        {"editor", "may edit", 0,
         {{"browse", 1}, {"preview", 1}, {"download", 1}, {"upload", 1}, {"edit", 1}, {"Delete", 1}}},
    };
    // Roles of group members: group id -> member cloudUserId -> role.
    std::map<int64_t, std::map<int64_t, std::string>> groupRoles;
    // Login status by login name ("online" when not listed).
    std::map<std::string, std::string> loginStatus;
    std::vector<DeviceCall> deviceCalls;
    std::vector<FaultReport> faultReports;
    std::vector<std::string> virusApplications;                // bodies of "/mails/virusApply"
};

// Puts a new file (with `content`) or folder of `ownerId` into the trash as
// if it had been deleted from `parent`; returns its id. Call with the state's
// mutex held (as every helper below).
int64_t addTrashedFile(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name,
                       const std::string& content = std::string());
int64_t addTrashedFolder(ServerState& state, int64_t ownerId, int64_t parent, const std::string& name);

// Moves a live node and everything below it into its owner's trash (only the
// node itself is listed there). Returns false when no such node exists.
bool trashNode(ServerState& state, int64_t nodeId);

// Runs a whole-trash task of `ownerId` at once: "cleanTrash" empties the
// trash, "restoreTrash" restores every node whose folder still exists
// (renaming on name conflicts); other types change nothing.
void runTrashTask(ServerState& state, int64_t ownerId, const std::string& type);

// Adds a message for `receiverId` and returns its id.
int64_t addStoredMessage(ServerState& state, int64_t receiverId, const std::string& type,
                         const std::string& status = "unread");

// Returns a message in the JSON form that the listing and the websocket
// endpoint send.
std::string messageJson(const StoredMessage& message);


}  // namespace devserver
