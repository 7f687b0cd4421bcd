// Message routes of the fake cloud server: the user's messages (pages by
// start id or offset, read status, delete), the system announcements and the
// address of the websocket message channel.
#include <random>
#include <vector>

#include <json/json.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Messages.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"

namespace devserver {

namespace {

using filestore::parseId;
using jsonbody::int64Member;
using jsonbody::stringMember;

Json::Value messageValue(const StoredMessage& m) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(m.id);
  v["providerId"] = Json::Int64(m.providerId);
  v["providerUsername"] = m.providerUsername;
  v["providerName"] = m.providerName;
  v["receiverId"] = Json::Int64(m.receiverId);
  v["appId"] = m.appId;
  v["type"] = m.type;
  v["status"] = m.status;
  v["createdAt"] = Json::Int64(m.createdAt);
  v["expiredAt"] = Json::Int64(m.expiredAt);
  Json::Value params(Json::objectValue);
  for (const auto& p : m.params) params[p.first] = p.second;
  for (const auto& p : m.numberParams) params[p.first] = Json::Int64(p.second);
  v["params"] = params;
  return v;
}

// Reads the "status" filter of a page request: "all", "unread" or "read".
// Fills 400 and returns false for anything else.
bool statusFilter(const Json::Value& body, Reply& reply, std::string& status) {
  status = stringMember(body, "status");
  if (status != "all" && status != "unread" && status != "read") {
    reply.error(400, "InvalidParameter", "bad status '" + status + "'");
    return false;
  }
  return true;
}

// Reads a page's "limit" (1 to 1000); fills 400 and returns false otherwise.
bool pageLimit(const Json::Value& body, Reply& reply, int64_t& limit) {
  limit = int64Member(body, "limit", 0);
  if (limit <= 0 || limit > 1000) {
    reply.error(400, "InvalidParameter", "bad limit");
    return false;
  }
  return true;
}

// Reads a page's "offset" (0 or more); fills 400 and returns false otherwise.
bool pageOffset(const Json::Value& body, Reply& reply, int64_t& offset) {
  offset = int64Member(body, "offset", -1);
  if (offset < 0) {
    reply.error(400, "InvalidParameter", "bad offset");
    return false;
  }
  return true;
}

// The caller's messages that pass the filter, by ascending id.
std::vector<const StoredMessage*> messagesOf(const ServerState& state, int64_t userId, const std::string& status) {
  std::vector<const StoredMessage*> out;
  for (const auto& entry : state.messaging.messages) {
    const StoredMessage& m = entry.second;
    if (m.receiverId == userId && (status == "all" || m.status == status)) out.push_back(&m);
  }
  return out;
}

// Replies 200 with the count of `all` and, under `key`, what `toValue` makes
// of up to `limit` of them from index `first` on.
template <class Item, class ToValue>
void answerPage(Reply& reply, const std::vector<Item>& all, size_t first, int64_t limit, const char* key,
                ToValue toValue) {
  Json::Value list(Json::arrayValue);
  for (size_t i = first; i < all.size() && list.size() < static_cast<Json::ArrayIndex>(limit); ++i)
    list.append(toValue(all[i]));
  Json::Value v(Json::objectValue);
  v["totalCount"] = Json::Int64(all.size());
  v[key] = list;
  reply.json(200, v);
}

// Replies with a page of messages as answerPage does.
void answerMessages(Reply& reply, const std::vector<const StoredMessage*>& all, size_t first, int64_t limit) {
  answerPage(reply, all, first, limit, "messages", [](const StoredMessage* m) { return messageValue(*m); });
}

// POST ufm /message/items {"status","startId","limit"}: messages from startId on.
void messagesFromId(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  std::string status;
  int64_t limit = 0;
  if (!parseJsonBody(request, reply, body) || !statusFilter(body, reply, status) || !pageLimit(body, reply, limit))
    return;
  const int64_t startId = int64Member(body, "startId", 0);
  auto all = messagesOf(state, user.cloudUserId, status);
  size_t first = 0;
  while (first < all.size() && all[first]->id < startId) ++first;
  answerMessages(reply, all, first, limit);
}

// POST uam|ufm /messages/items {"status","offset","limit"}: one page.
void messagesFromOffset(const Request& request, Reply& reply, ServerState& state, Account& user) {
  Json::Value body;
  std::string status;
  int64_t limit = 0;
  int64_t offset = 0;
  if (!parseJsonBody(request, reply, body) || !statusFilter(body, reply, status) || !pageLimit(body, reply, limit) ||
      !pageOffset(body, reply, offset))
    return;
  answerMessages(reply, messagesOf(state, user.cloudUserId, status), static_cast<size_t>(offset), limit);
}

// POST uam /announcements/items {"offset","limit"}
void announcements(const Request& request, Reply& reply, ServerState& state, Account&) {
  Json::Value body;
  int64_t limit = 0;
  int64_t offset = 0;
  if (!parseJsonBody(request, reply, body) || !pageLimit(body, reply, limit) || !pageOffset(body, reply, offset))
    return;
  answerPage(reply, state.messaging.announcements, static_cast<size_t>(offset), limit, "announcements",
             [](const StoredAnnouncement& a) {
               Json::Value v(Json::objectValue);
               v["id"] = Json::Int64(a.id);
               v["title"] = a.title;
               v["content"] = a.content;
               v["createdAt"] = Json::Int64(a.createdAt);
               return v;
             });
}

// Finds a message of the caller named by the path; fills 404 otherwise.
StoredMessage* ownMessage(const Request& request, Reply& reply, ServerState& state, const Account& user) {
  int64_t id = 0;
  if (!parseId(request.param("msgId"), id)) {
    reply.error(400, "InvalidParameter", "bad message id");
    return nullptr;
  }
  auto found = state.messaging.messages.find(id);
  if (found == state.messaging.messages.end() || found->second.receiverId != user.cloudUserId) {
    reply.error(404, "NoSuchItem", "no such message");
    return nullptr;
  }
  return &found->second;
}

// PUT uam|ufm /messages/{msgId} {"status": "read"|"unread"}
void updateMessage(const Request& request, Reply& reply, ServerState& state, Account& user) {
  StoredMessage* message = ownMessage(request, reply, state, user);
  if (message == nullptr) return;
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const std::string status = stringMember(body, "status");
  if (status != "read" && status != "unread") {
    reply.error(400, "InvalidParameter", "bad status '" + status + "'");
    return;
  }
  message->status = status;
  reply.json(200, messageValue(*message));
}

// DELETE ufm /messages/{msgId}
void deleteMessage(const Request& request, Reply& reply, ServerState& state, Account& user) {
  if (StoredMessage* message = ownMessage(request, reply, state, user)) {
    state.messaging.messages.erase(message->id);
    reply.setStatus(200);
  }
}

// GET ufm /messages/listener: the websocket address with a one-time ticket
// for the caller; a reply without "url" while no endpoint is set.
void listener(const Request&, Reply& reply, ServerState& state, Account& user) {
  Json::Value v(Json::objectValue);
  if (!state.messaging.listenerUrl.empty()) {
    std::random_device random;
    std::string ticket;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) ticket += kHex[random() % 16];
    state.messaging.listenerTickets[ticket] = user.cloudUserId;
    const std::string& url = state.messaging.listenerUrl;
    v["url"] = url + (url.find('?') == std::string::npos ? "?" : "&") + "ticket=" + ticket;
  }
  reply.json(200, v);
}

}  // namespace

int64_t addStoredMessage(ServerState& state, int64_t receiverId, const std::string& type, const std::string& status) {
  StoredMessage m;
  m.id = state.nextId();
  m.receiverId = receiverId;
  m.type = type;
  m.status = status;
  m.createdAt = filestore::nowMillis(state);
  m.expiredAt = m.createdAt + 7LL * 24 * 3600 * 1000;
  m.providerId = receiverId;
  m.providerUsername = "system";
  m.providerName = "System";
  state.messaging.messages[m.id] = m;
  return m.id;
}

std::string messageJson(const StoredMessage& message) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, messageValue(message));
}

void registerMessageRoutes(Router& router) {
  const std::string ufm = servicePrefix(Service::Ufm);
  const std::string uam = servicePrefix(Service::Uam);
  router.add("POST", ufm + "/message/items", withToken(messagesFromId));
  for (const std::string& prefix : {ufm, uam}) {
    router.add("POST", prefix + "/messages/items", withToken(messagesFromOffset));
    router.add("PUT", prefix + "/messages/{msgId}", withToken(updateMessage));
  }
  router.add("DELETE", ufm + "/messages/{msgId}", withToken(deleteMessage));
  router.add("GET", ufm + "/messages/listener", withToken(listener));
  router.add("POST", uam + "/announcements/items", withToken(announcements));
}

}  // namespace devserver
