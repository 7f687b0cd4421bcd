// Small pieces shared by the share, task and teamspace routes of the fake
// cloud server (routes_shares.cpp, routes_tasks.cpp, routes_teamspaces.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/FileStore.h"
#include "tools/devserver/Router.h"
#include "tools/devserver/ServerState.h"
#include "tools/devserver/Sharing.h"

namespace devserver {
namespace sharing {

// Returns whether `text` holds `keyword`, compared without ASCII case; an
// empty keyword matches everything.
inline bool containsNoCase(const std::string& text, const std::string& keyword) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  return keyword.empty() || lower(text).find(lower(keyword)) != std::string::npos;
}

// Reads the id captures "ownerId" and "nodeId"; fills a 400 and returns
// false when either is no decimal id.
inline bool ownerAndNode(const Request& request, Reply& reply, int64_t& ownerId, int64_t& nodeId) {
  if (!filestore::parseId(request.param("ownerId"), ownerId) || !filestore::parseId(request.param("nodeId"), nodeId)) {
    reply.error(400, "InvalidParameter", "bad id");
    return false;
  }
  return true;
}

// Checks that the user may manage the nodes of `ownerId` and that the node
// exists. Fills 403 "Forbidden" or 404 "NoSuchItem" and returns null when not.
inline StoredNode* reachableNode(ServerState& state, Reply& reply, const Account& user, int64_t ownerId,
                                 int64_t nodeId) {
  if (!mayReachOwner(state, user, ownerId)) {
    reply.error(403, "Forbidden", "no access to this owner");
    return nullptr;
  }
  StoredNode* node = filestore::findNode(state, ownerId, nodeId);
  if (node == nullptr) reply.error(404, "NoSuchItem", "no such node");
  return node;
}

// Returns the display name of a user ("" for an unknown id).
inline std::string userName(const ServerState& state, int64_t cloudUserId) {
  auto found = state.accounts.users.find(cloudUserId);
  return found == state.accounts.users.end() ? std::string() : found->second.name;
}

// Returns a page of `items`: at most `limit` entries from `offset` on (a
// negative limit takes the rest).
template <class List>
List page(const List& items, int64_t offset, int64_t limit) {
  List out;
  if (offset < 0) offset = 0;
  int64_t index = 0;
  for (const auto& item : items) {
    if (index++ < offset) continue;
    if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(item);
  }
  return out;
}

// Reads the paging of a list body: "offset" (default 0) and "limit"
// (default 100).
inline void pagingOf(const Json::Value& body, int64_t& offset, int64_t& limit) {
  offset = jsonbody::int64Member(body, "offset", 0);
  limit = jsonbody::int64Member(body, "limit", 100);
}

// Returns a list reply: "totalCount", the number of `items`, and under `key`
// what `toValue` makes of each item of the page from `offset`.
template <class List, class ToValue>
Json::Value pageValue(const List& items, int64_t offset, int64_t limit, const char* key, ToValue toValue) {
  Json::Value value(Json::objectValue);
  value["totalCount"] = Json::Int64(items.size());
  value[key] = Json::Value(Json::arrayValue);
  for (const auto& item : page(items, offset, limit)) value[key].append(toValue(item));
  return value;
}

}  // namespace sharing
}  // namespace devserver
