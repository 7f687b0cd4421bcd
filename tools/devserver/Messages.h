// Messages for users, system announcements and the address of the
// websocket message channel of the fake cloud server.
//
//  - Messages: per receiver, with "unread"/"read" status; announcements are
//    for everyone. "/messages/listener" hands out the address of the
//    websocket endpoint (WebsocketEndpoint.h) with a one-time ticket.
//
// Plain C++ with std types only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devserver {

class ServerState;

// One message for a user.
struct StoredMessage {
  int64_t id = 0;
  int64_t receiverId = 0;  // cloudUserId
  int64_t providerId = 0;
  std::string providerUsername;
  std::string providerName;
  std::string appId = "OneBox";
  std::string type = "share";     // "share", "system", "groupAddMember", ...
  std::string status = "unread";  // "unread" or "read"
  int64_t createdAt = 0;          // milliseconds since 1970
  int64_t expiredAt = 0;
  std::map<std::string, std::string> params;    // text members of "params"
  std::map<std::string, int64_t> numberParams;  // number members of "params"
};

// One system announcement.
struct StoredAnnouncement {
  int64_t id = 0;
  std::string title;
  std::string content;
  int64_t createdAt = 0;
};

// The state of this area, a member of ServerState.
struct MessagesState {
  std::map<int64_t, StoredMessage> messages;  // by id
  std::vector<StoredAnnouncement> announcements;
  // Address of the websocket endpoint handed out by "/messages/listener"
  // ("" answers a reply without "url"); a ticket is appended to it.
  std::string listenerUrl;
  std::map<std::string, int64_t> listenerTickets;  // one-time ticket -> cloudUserId
};

// Adds a message for `receiverId` and returns its id. Call with the state's
// mutex held.
int64_t addStoredMessage(ServerState& state, int64_t receiverId, const std::string& type,
                         const std::string& status = "unread");

// Returns a message in the JSON form that the listing and the websocket
// endpoint send.
std::string messageJson(const StoredMessage& message);

}  // namespace devserver
