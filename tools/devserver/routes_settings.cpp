// Routes of server settings and client downloads: the system configuration
// options, the client update and its installer (with ranges), the enterprise
// logo, user head portraits, feature codes and the phone-login switch.
#include <json/json.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "tools/devserver/Accounts.h"
#include "tools/devserver/Routes.h"
#include "tools/devserver/ServerState.h"
#include "tools/devserver/Settings.h"

namespace devserver {

namespace {

// Returns the MD5 digest of the bytes as 32 lower-case hexadecimal digits.
std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string text;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    text += hex;
  }
  return text;
}

// One entry of the system configuration in the reply form.
Json::Value configEntry(const std::string& option, const std::string& value) {
  Json::Value e(Json::objectValue);
  e["option"] = option;
  e["value"] = value;
  return e;
}

// GET uam /config?option=<name>|all: entries of the system configuration.
void systemConfig(const Request& request, Reply& reply, ServerState& state, Account&) {
  const std::string option = request.queryParam("option");
  const auto& config = state.settings.systemConfig;
  Json::Value entries(Json::arrayValue);
  if (option == "all") {
    for (const auto& entry : config) entries.append(configEntry(entry.first, entry.second));
  } else {
    auto found = config.find(option);
    if (option.empty() || found == config.end()) {
      reply.error(404, "NoSuchOption", "no system option '" + option + "'");
      return;
    }
    entries.append(configEntry(found->first, found->second));
  }
  reply.json(200, entries);
}

// Returns the update of a client type, or null after a 404 "NoSuchClient".
const ClientUpdate* findUpdate(const std::string& type, Reply& reply, ServerState& state) {
  auto found = state.settings.updates.find(type);
  if (type.empty() || found == state.settings.updates.end()) {
    reply.error(404, "NoSuchClient", "no client of type '" + type + "'");
    return nullptr;
  }
  return &found->second;
}

// POST cloudapp /client/info {"type"}: the update on offer. Open to callers
// without a token: clients update before anyone logs in.
void clientInfo(const Request& request, Reply& reply, ServerState& state) {
  Json::Value body;
  if (!parseJsonBody(request, reply, body)) return;
  const std::string type = jsonbody::stringMember(body, "type");
  const ClientUpdate* update = findUpdate(type, reply, state);
  if (update == nullptr) return;
  Json::Value v(Json::objectValue);
  v["type"] = type;
  v["fileName"] = update->fileName;
  v["checkCode"] = update->checkCode;
  v["version"] = update->version;
  v["downloadUrl"] =
      request.serverOrigin + servicePrefix(Service::Cloudapp) + "/client/download?type=" + percentEncode(type);
  v["versionInfo"] = update->versionInfo;
  v["md5"] = md5Hex(update->installer);
  v["size"] = static_cast<Json::Int64>(update->installer.size());
  v["forceUpdate"] = static_cast<Json::Int64>(update->forceUpdate);
  reply.json(200, v);
}

// Reads a "Range" value "bytes=<first>-[<last>]" against a body of `size`
// bytes. Returns false when it is malformed or cannot be satisfied.
bool parseRange(const std::string& value, std::size_t size, std::size_t& first, std::size_t& last) {
  const std::string prefix = "bytes=";
  if (value.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rangeText = value.substr(prefix.size());
  std::size_t dash = rangeText.find('-');
  if (dash == std::string::npos || dash == 0 || rangeText.find(',') != std::string::npos) return false;
  const std::string a = rangeText.substr(0, dash);
  const std::string b = rangeText.substr(dash + 1);
  if (a.find_first_not_of("0123456789") != std::string::npos || b.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long long from = std::strtoull(a.c_str(), nullptr, 10);
  unsigned long long to = b.empty() ? (size == 0 ? 0 : size - 1) : std::strtoull(b.c_str(), nullptr, 10);
  if (from >= size || to < from) return false;
  if (to >= size) to = size - 1;
  first = static_cast<std::size_t>(from);
  last = static_cast<std::size_t>(to);
  return true;
}

// GET cloudapp /client/download?type=<type>: the installer, whole (200) or
// the asked range (206). Open to callers without a token, like /client/info.
void clientDownload(const Request& request, Reply& reply, ServerState& state) {
  const ClientUpdate* update = findUpdate(request.queryParam("type"), reply, state);
  if (update == nullptr) return;
  const std::string& bytes = update->installer;
  const std::string range = request.header("Range");
  reply.setHeader("Accept-Ranges", "bytes");
  if (range.empty()) {
    reply.setBody(bytes, "application/octet-stream");
    return;
  }
  std::size_t first = 0;
  std::size_t last = 0;
  if (!parseRange(range, bytes.size(), first, last)) {
    reply.error(416, "InvalidRange", "the range cannot be satisfied");
    reply.setHeader("Content-Range", "bytes */" + std::to_string(bytes.size()));
    return;
  }
  reply.setStatus(206);
  reply.setHeader("Content-Range",
                  "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes.size()));
  reply.setBody(bytes.substr(first, last - first + 1), "application/octet-stream");
}

// GET uam /accounts/logo?type=pc: the enterprise logo (empty when none).
void enterpriseLogo(const Request& request, Reply& reply, ServerState& state, Account&) {
  if (request.queryParam("type").empty()) {
    reply.error(400, "InvalidParameter", "type is required");
    return;
  }
  reply.setBody(state.settings.logo, "image/png");
}

// GET uam /users/image?id=<id>: a user's head portrait (empty when none).
void userImage(const Request& request, Reply& reply, ServerState& state, Account&) {
  const std::string id = request.queryParam("id");
  char* end = nullptr;
  long long value = std::strtoll(id.c_str(), &end, 10);
  const Account* user = nullptr;
  if (!id.empty() && end != nullptr && *end == '\0') {
    for (const auto& entry : state.accounts.users) {
      if (entry.second.cloudUserId == value || entry.second.userId == value) {
        user = &entry.second;
        break;
      }
    }
  }
  if (user == nullptr) {
    reply.error(404, "NoSuchUser", "no such user");
    return;
  }
  reply.setBody(user->headImage, "image/png");
}

// GET cloudapp /client/featurecode/{first}/{second}: a feature code.
void featureCode(const Request& request, Reply& reply, ServerState& state, Account&) {
  auto found = state.settings.featureCodes.find(request.param("first") + "/" + request.param("second"));
  if (found == state.settings.featureCodes.end()) {
    reply.error(404, "NoSuchItem", "no feature code for this client");
    return;
  }
  Json::Value v(Json::objectValue);
  v["featurecode"] = found->second;
  reply.json(200, v);
}

// GET cloudapp /systemConfig: the public switches (the phone login). Open to
// callers without a token: the login screen asks before anyone logs in.
void publicSystemConfig(const Request&, Reply& reply, ServerState& state) {
  Json::Value entries(Json::arrayValue);
  entries.append(configEntry("isMobileOpen", state.settings.mobileOpen));
  reply.json(200, entries);
}

}  // namespace

void registerSettingsRoutes(Router& router) {
  const std::string cloudapp = servicePrefix(Service::Cloudapp);
  const std::string uam = servicePrefix(Service::Uam);

  router.add("GET", uam + "/config", withToken(systemConfig));
  router.add("POST", cloudapp + "/client/info", clientInfo);
  router.add("GET", cloudapp + "/client/download", clientDownload);
  router.add("GET", uam + "/accounts/logo", withToken(enterpriseLogo));
  router.add("GET", uam + "/users/image", withToken(userImage));
  router.add("GET", cloudapp + "/client/featurecode/{first}/{second}", withToken(featureCode));
  router.add("GET", cloudapp + "/systemConfig", publicSystemConfig);
}

}  // namespace devserver
