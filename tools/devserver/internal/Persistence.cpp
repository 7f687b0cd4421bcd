// Saving and loading the lasting part of the fake cloud server's state.
#include "tools/devserver/internal/Persistence.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <json/json.h>

#include "tools/devserver/ServerState.h"

namespace devserver {

// Turns the lasting state into one JSON document and back. saveState() builds the whole tree in
// memory, writes it to a neighbouring temporary file and renames that over the old one;
// loadState() parses the file into local containers and moves them into the state only when every
// value has been read. accountValue() and readAccount(), and nodeValue() and readNode(), are pairs
// that must use the same keys. The contents of files are not stored here, only their names, which
// are joined to the data folder again on loading.
const char* const kStateFileName = "devserver-state.json";

namespace {

// loadState() refuses a file with another number. A new key needs no new number, since a missing
// one reads as a default; a key whose meaning changes does.
constexpr int kFormat = 1;

// Whole milliseconds since the epoch, the fraction cut off; loadState() builds the time point back
// from this number.
int64_t millis(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Gives what follows the last slash: "data/ab/c1" becomes "c1", and a name without a slash stays
// as it is. Dropping the folder lets the data folder be moved between runs.
std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Json::Value accountValue(const Account& a) {
  Json::Value v(Json::objectValue);
  v["userId"] = Json::Int64(a.userId);
  v["cloudUserId"] = Json::Int64(a.cloudUserId);
  v["enterpriseId"] = Json::Int64(a.enterpriseId);
  v["accountId"] = Json::Int64(a.accountId);
  v["loginName"] = a.loginName;
  v["password"] = a.password;
  v["domain"] = a.domain;
  v["name"] = a.name;
  v["email"] = a.email;
  v["mobile"] = a.mobile;
  v["role"] = a.role;
  v["needChangePassword"] = a.needChangePassword;
  v["declarationSigned"] = a.declarationSigned;
  v["emailLoginOnly"] = a.emailLoginOnly;
  v["uploadQos"] = Json::Int64(a.uploadQos);
  v["downloadQos"] = Json::Int64(a.downloadQos);
  v["networkType"] = a.networkType;
  return v;
}

// A missing key yields a null value, which reads as 0, false or an empty string; a value of a type
// that cannot be converted throws, and loadState() catches it.
Account readAccount(const Json::Value& v) {
  Account a;
  a.userId = v["userId"].asInt64();
  a.cloudUserId = v["cloudUserId"].asInt64();
  a.enterpriseId = v["enterpriseId"].asInt64();
  a.accountId = v["accountId"].asInt64();
  a.loginName = v["loginName"].asString();
  a.password = v["password"].asString();
  a.domain = v["domain"].asString();
  a.name = v["name"].asString();
  a.email = v["email"].asString();
  a.mobile = v["mobile"].asString();
  a.role = v["role"].asString();
  a.needChangePassword = v["needChangePassword"].asBool();
  a.declarationSigned = v["declarationSigned"].asBool();
  a.emailLoginOnly = v["emailLoginOnly"].asBool();
  a.uploadQos = v["uploadQos"].asInt64();
  a.downloadQos = v["downloadQos"].asInt64();
  a.networkType = v["networkType"].asInt();
  return a;
}

Json::Value nodeValue(const StoredNode& n) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::Int64(n.id);
  v["ownerId"] = Json::Int64(n.ownerId);
  v["parent"] = Json::Int64(n.parent);
  v["type"] = n.type;
  v["name"] = n.name;
  v["size"] = Json::Int64(n.size);
  v["createdAt"] = Json::Int64(n.createdAt);
  v["modifiedAt"] = Json::Int64(n.modifiedAt);
  v["contentCreatedAt"] = Json::Int64(n.contentCreatedAt);
  v["contentModifiedAt"] = Json::Int64(n.contentModifiedAt);
  v["createdBy"] = Json::Int64(n.createdBy);
  v["modifiedBy"] = Json::Int64(n.modifiedBy);
  v["versions"] = n.versions;
  v["md5"] = n.md5;
  v["sha1"] = n.sha1;
  v["blockMD5"] = n.blockMD5;
  v["objectId"] = n.objectId;
  // One file under "contentFile"; the files of a content kept as its parts
  // under "contentFiles".
  if (n.contentFiles.size() == 1) {
    v["contentFile"] = baseName(n.contentFiles.front());
  } else if (!n.contentFiles.empty()) {
    Json::Value files(Json::arrayValue);
    for (const std::string& file : n.contentFiles) files.append(baseName(file));
    v["contentFiles"] = files;
  }
  v["extraType"] = n.extraType;
  v["isSync"] = n.isSync;
  v["status"] = n.status;
  return v;
}

StoredNode readNode(const Json::Value& v, const std::string& dataDir) {
  StoredNode n;
  n.id = v["id"].asInt64();
  n.ownerId = v["ownerId"].asInt64();
  n.parent = v["parent"].asInt64();
  n.type = v["type"].asInt();
  n.name = v["name"].asString();
  n.size = v["size"].asInt64();
  n.createdAt = v["createdAt"].asInt64();
  n.modifiedAt = v["modifiedAt"].asInt64();
  n.contentCreatedAt = v["contentCreatedAt"].asInt64();
  n.contentModifiedAt = v["contentModifiedAt"].asInt64();
  n.createdBy = v["createdBy"].asInt64();
  n.modifiedBy = v["modifiedBy"].asInt64();
  n.versions = v["versions"].asInt();
  n.md5 = v["md5"].asString();
  n.sha1 = v["sha1"].asString();
  n.blockMD5 = v["blockMD5"].asString();
  n.objectId = v["objectId"].asString();
  // With a dataDir of "data", a contentFile of "c1" becomes "data/c1". An absent key gives an
  // empty string and adds nothing, so a node without content ends with an empty list.
  const std::string content = v["contentFile"].asString();
  if (!content.empty()) n.contentFiles.push_back(dataDir + "/" + baseName(content));
  for (const Json::Value& file : v["contentFiles"])
    if (file.isString() && !file.asString().empty()) n.contentFiles.push_back(dataDir + "/" + baseName(file.asString()));
  n.extraType = v["extraType"].asString();
  n.isSync = v["isSync"].asBool();
  n.status = v["status"].asInt();
  return n;
}

}  // namespace

bool saveState(const ServerState& state, const std::string& path, std::string* error) {
  Json::Value root(Json::objectValue);
  root["format"] = kFormat;
  root["lastId"] = Json::Int64(state.lastId);
  // The reference points into root and stays valid as further keys are added. Assigning an array
  // first makes an empty list come out as [] and not null.
  Json::Value& users = root["users"] = Json::Value(Json::arrayValue);
  for (const auto& entry : state.accounts.users) users.append(accountValue(entry.second));
  Json::Value& tokens = root["tokens"] = Json::Value(Json::arrayValue);
  for (const auto& entry : state.accounts.tokens) {
    Json::Value t(Json::objectValue);
    // The token's text is the key of the map, so it is written beside the record; for users and
    // nodes loadState() takes the key from the entry's own fields.
    t["token"] = entry.first;
    t["cloudUserId"] = Json::Int64(entry.second.cloudUserId);
    t["refresh"] = entry.second.refresh;
    t["partner"] = entry.second.partner;
    t["expiresAt"] = Json::Int64(millis(entry.second.expiresAt));
    tokens.append(t);
  }
  root["tokensIssued"] = Json::Int64(state.accounts.issued);
  Json::Value& nodes = root["nodes"] = Json::Value(Json::arrayValue);
  for (const auto& entry : state.files.nodes) nodes.append(nodeValue(entry.second));
  Json::Value& spaces = root["spaceMembers"] = Json::Value(Json::objectValue);
  for (const auto& entry : state.files.spaceMembers) {
    // JSON object keys are strings, so the owner's number is written as text: members 7 and 9 of
    // owner 12 become "12": [7, 9].
    Json::Value& members = spaces[std::to_string(entry.first)] = Json::Value(Json::arrayValue);
    for (int64_t member : entry.second) members.append(Json::Int64(member));
  }
  // Locks outlive a restart of the server, as the real one keeps them.
  Json::Value& editLocks = root["editLocks"] = Json::Value(Json::arrayValue);
  for (const auto& entry : state.files.editLocks) {
    Json::Value l(Json::objectValue);
    l["fileId"] = Json::Int64(entry.first);
    l["userId"] = Json::Int64(entry.second.userId);
    l["userName"] = entry.second.userName;
    editLocks.append(l);
  }
  Json::Value& fileLocks = root["fileLocks"] = Json::Value(Json::arrayValue);
  for (const auto& entry : state.files.fileLocks) {
    Json::Value l(Json::objectValue);
    l["fileId"] = Json::Int64(entry.first);
    l["userId"] = Json::Int64(entry.second.userId);
    l["expireType"] = Json::Int64(entry.second.expireType);
    l["unlockAsked"] = entry.second.unlockAsked;
    fileLocks.append(l);
  }

  // It lies in the same folder as the target, so the rename stays within one file system and
  // replaces the old file in one step; until then the old state remains readable.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    out << Json::writeString(builder, root);
    // Pushes the buffered bytes out now, so that a full disk shows in the stream's state below; a
    // failed open shows there as well.
    out.flush();
    if (!out) {
      if (error) *error = "cannot write " + temporary;
      std::remove(temporary.c_str());
      return false;
    }
  }
  // The stream was closed at the end of its block, so the file is complete before it takes the
  // final name.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    if (error) *error = "cannot replace " + path;
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool loadState(ServerState& state, const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The order matters: root is asked for its format only once it is known to be an object. A
  // missing format reads as 0 and is refused.
  if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors) || !root.isObject() ||
      root["format"].asInt() != kFormat) {
    if (error) *error = path + " is not a state file of this server: " + errors;
    return false;
  }
  try {
    // Starts from a copy so that whatever else AccountsState holds keeps its present value; only
    // users, tokens and issued are replaced.
    AccountsState accounts = state.accounts;
    accounts.users.clear();
    accounts.tokens.clear();
    for (const Json::Value& v : root["users"]) {
      Account a = readAccount(v);
      accounts.users[a.cloudUserId] = a;
    }
    for (const Json::Value& v : root["tokens"]) {
      TokenRecord t;
      t.cloudUserId = v["cloudUserId"].asInt64();
      t.refresh = v["refresh"].asBool();
      t.partner = v["partner"].asString();
      t.expiresAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(v["expiresAt"].asInt64()));
      accounts.tokens[v["token"].asString()] = t;
    }
    accounts.issued = root["tokensIssued"].asInt64();
    std::map<int64_t, StoredNode> nodes;
    for (const Json::Value& v : root["nodes"]) {
      StoredNode n = readNode(v, state.dataDir);
      nodes[n.id] = n;
    }
    std::map<int64_t, std::set<int64_t>> spaces;
    // An owner that is not a number makes std::stoll throw, which ends in the catch below. The set
    // drops repeated members, and an owner with an empty list gets no entry.
    for (const std::string& owner : root["spaceMembers"].getMemberNames())
      for (const Json::Value& member : root["spaceMembers"][owner]) spaces[std::stoll(owner)].insert(member.asInt64());
    // Files of an older server have no locks.
    std::map<int64_t, StoredEditLock> editLocks;
    for (const Json::Value& v : root["editLocks"]) {
      StoredEditLock l;
      l.userId = v["userId"].asInt64();
      l.userName = v["userName"].asString();
      editLocks[v["fileId"].asInt64()] = l;
    }
    std::map<int64_t, StoredFileLock> fileLocks;
    for (const Json::Value& v : root["fileLocks"]) {
      StoredFileLock l;
      l.userId = v["userId"].asInt64();
      l.expireType = v["expireType"].asInt64();
      l.unlockAsked = v["unlockAsked"].asBool();
      fileLocks[v["fileId"].asInt64()] = l;
    }
    // Read before the first assignment, since a value of the wrong type throws and must leave the
    // state as it was.
    const int64_t lastId = root["lastId"].asInt64();

    state.accounts = std::move(accounts);
    state.files.nodes = std::move(nodes);
    state.files.spaceMembers = std::move(spaces);
    state.files.editLocks = std::move(editLocks);
    state.files.fileLocks = std::move(fileLocks);
    // The counter does not move back: with 120 in memory and 95 in the file it stays 120, so ids
    // already given out are not used again.
    state.lastId = std::max(state.lastId, lastId);
  } catch (const std::exception& e) {
    if (error) *error = path + " is damaged: " + e.what();
    return false;
  }
  return true;
}

}  // namespace devserver
