// Share-link operations of RestClient: read, create, change and delete a
// node's links, list the links of a node and the nodes that have links,
// mail a link and read the node behind a link.
#include <cinttypes>
#include <map>
#include <string>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/internal/RestExchange.h"
#include "net/rest/RestClient.h"
#include "net/rest/RestText.h"
#include "net/rest/TraceObject.h"

using restops::Exchange;

namespace {

const char kLogCategory[] = "RestClient";
const std::map<std::string, std::string> kNoHeaders;

// Returns "/links/<owner>/<node>".
std::string linkPath(int64_t ownerId, int64_t nodeId) {
  return "/links/" + std::to_string(ownerId) + "/" + std::to_string(nodeId);
}

// Returns the query that names one link of a node by its code.
std::string linkCodeQuery(const std::string& linkCode) { return "?linkCode=" + encodeUrlComponent(linkCode); }

// Sends `settings` to `path` on ufm as a link body of the first form, or of
// the second with `second`, and reads the link of the reply into `link` when
// the request returns `readOn` (-1005 for HTTP 201, 0). Returns the reader's
// result, -1002 after a log line for `function` at `line` when the body
// cannot be built, or the request's code.
int sendLink(RestClient& client, HttpRequest& http, _HttpMethod method, const std::string& path,
             const ShareLinkNode& settings, bool second, int readOn, const char* function, int line,
             ShareLinkNode& link) {
  Exchange exchange(method);
  int rc = second ? JsonGeneration::genShareLinkNodeV2(settings, exchange.body)
                  : JsonGeneration::genShareLinkNode(settings, exchange.body);
  if (exchange.useBuiltBody(
          rc, function, line,
          second ? "failed to build json of share link nodeV2." : "failed to build json of share link node.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = client.request(kNoHeaders, path, SERVICE_UFM, http, exchange.param, false);
  if (rc != readOn) return rc;
  return second ? JsonParser::parseShareLinkNodeV2(exchange.reply, link)
                : JsonParser::parseShareLinkNode(exchange.reply, link);
}

}  // namespace

// Reads a node's link in the first form. Returns 0, the request's or the
// reader's code (-1404 when the node has no link).
int RestClient::getShareLink(const int64_t& nodeId, const int64_t& ownerId, ShareLinkNode& link) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::getShareLink id:%" PRId64, nodeId));
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, linkPath(ownerId, nodeId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseShareLinkNode(exchange.reply, link);
}

// Reads the link of a node named by its code, in the second form.
int RestClient::getShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& linkCode,
                             ShareLinkNode& link) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::getShareLink id:%" PRId64, nodeId));
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, linkPath(ownerId, nodeId) + linkCodeQuery(linkCode), SERVICE_UFM, httpRequest,
                   exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseShareLinkNodeV2(exchange.reply, link);
}

// Creates a link with the default settings; reads it only from an HTTP 201
// reply. Returns the reader's result on 201, else -1002 or the request's
// code (0 included) with `link` untouched.
int RestClient::addShareLink(const int64_t& nodeId, const int64_t& ownerId, ShareLinkNode& link) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::addShareLink file_id:%" PRId64, nodeId));
  return sendLink(*this, httpRequest, HTTP_METHOD_POST, linkPath(ownerId, nodeId), ShareLinkNode(), false,
                  RC_HTTP_CREATED, "RestClient::addShareLink", __LINE__, link);
}

// Creates a link with the default settings and the given access-code mode,
// in the second form; results as the first form.
int RestClient::addShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& accessCodeMode,
                             ShareLinkNode& link) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::addShareLink file_id:%" PRId64, nodeId));
  ShareLinkNode defaults;
  defaults.accessCodeMode = accessCodeMode;
  return sendLink(*this, httpRequest, HTTP_METHOD_POST, linkPath(ownerId, nodeId), defaults, true, RC_HTTP_CREATED,
                  "RestClient::addShareLink", __LINE__, link);
}

// Changes a node's link to the settings; `link` receives the stored link.
// Returns 0, -1002, the request's or the reader's code.
int RestClient::modifyShareLink(const int64_t& nodeId, const int64_t& ownerId, const ShareLinkNodeEx& settings,
                                ShareLinkNode& link) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::modifyShareLink file_id:%" PRId64, nodeId));
  return sendLink(*this, httpRequest, HTTP_METHOD_PUT, linkPath(ownerId, nodeId), toShareLinkNode(settings), false, 0,
                  "RestClient::modifyShareLink", __LINE__, link);
}

// Changes the link named by its code, in the second form; results as the
// first form.
int RestClient::modifyShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& linkCode,
                                const ShareLinkNodeEx& settings, ShareLinkNode& link) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::modifyShareLink file_id:%" PRId64, nodeId));
  return sendLink(*this, httpRequest, HTTP_METHOD_PUT, linkPath(ownerId, nodeId) + linkCodeQuery(linkCode),
                  toShareLinkNode(settings), true, 0, "RestClient::modifyShareLink", __LINE__, link);
}

namespace {

// Logs a failed link deletion.
void logDeleteFailure(int rc, int64_t nodeId) {
  VD_LOG_AS("RestClient::delShareLink", LEVEL_ERROR, rc, "RestClient::delShareLink id:%" PRId64 ", ret:%d", nodeId, rc);
}

}  // namespace

// Deletes a node's links. Returns 0 or the request's code.
int RestClient::delShareLink(const int64_t& nodeId, const int64_t& ownerId) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::delShareLink id:%" PRId64, nodeId));
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, linkPath(ownerId, nodeId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) logDeleteFailure(rc, nodeId);
  return rc;
}

// Deletes the link of a node named by its code and type. Returns 0 or the
// request's code.
int RestClient::delShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& linkCode,
                             const std::string& type) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::delShareLink id:%" PRId64, nodeId));
  Exchange exchange(HTTP_METHOD_DELETE);
  std::string path = linkPath(ownerId, nodeId) + linkCodeQuery(linkCode) + "&type=" + encodeUrlComponent(type);
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) logDeleteFailure(rc, nodeId);
  return rc;
}

// Appends the links of a node; `total` receives their count. Returns 0, the
// request's or the reader's code.
int RestClient::listShareLinkByFile(const int64_t& nodeId, const int64_t& ownerId, int64_t& total,
                                    std::vector<ShareLinkNode>& links) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::listShareLinkByFile id:%" PRId64, nodeId));
  Exchange exchange(HTTP_METHOD_GET);
  std::string path = "/nodes/" + std::to_string(ownerId) + "/" + std::to_string(nodeId) + "/links";
  int rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseShareLinkNodeList(exchange.reply, links, total);
}

// Appends a page of the owner's nodes that have links. Returns 0, -4 when
// there are none, -1002, or the request's code.
int RestClient::listFilesHadShareLink(const int64_t& ownerId, const PageParam& page, int64_t& total,
                                      std::list<MyShareNode>& nodes) {
  TraceObject trace(kLogCategory,
                    Utility::formatString("RestClient::listFilesHadShareLink owner_id:%" PRId64, ownerId));
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genListFilesHadShareLink(ownerId, page, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::listFilesHadShareLink", __LINE__,
                            "failed to build json of files have share link.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/links/items", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseFilesHadShareLink(exchange.reply, nodes, total);
}

// Asks the server to mail a link address. Returns 0, -1000 for an empty
// address, -1002 or the request's code.
int RestClient::sendShareLinkByEmail(const int64_t& nodeId, const int64_t& ownerId, const std::string& linkUrl,
                                     std::vector<std::string>& emails) {
  TraceObject trace(kLogCategory, Utility::formatString("RestClient::sendShareLinkByEmail file_id:%" PRId64, nodeId));
  if (linkUrl.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genSendShareLinkByEmailParam(linkUrl, emails, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::sendShareLinkByEmail", __LINE__,
                            "failed to build json of send share link by email.") != 0)
    return RC_BUILD_BODY_FAILED;
  std::string path = "/link/" + std::to_string(ownerId) + "/" + std::to_string(nodeId) + "/sendemail";
  rc = request(kNoHeaders, path, SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::sendShareLinkByEmail", LEVEL_ERROR, rc, "sendShareLinkByEmail failed.");
  }
  return rc;
}

// Reads the link behind a link (a POST without body data). Returns 0, the
// request's or the reader's code.
int RestClient::getFileInfoByShareLink(ShareLinkNode& link, const FileItem& item) {
  TraceObject trace(kLogCategory, "RestClient::getFileInfoByShareLink");
  Exchange exchange(HTTP_METHOD_POST);
  int rc = request(kNoHeaders, "/links/node", SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseFileInfoByShareLink(exchange.reply, link, item);
}

// Creates a link with an access text and settings; `link` receives it.
// Returns 0, -1000 for an empty access text, -1002, the request's or the
// reader's code.
int RestClient::createShareLink(const int64_t& nodeId, const int64_t& ownerId, const std::string& access,
                                const ShareLinkNodeEx& settings, ShareLinkNode& link) {
  TraceObject trace(kLogCategory, "RestClient::createShareLink");
  if (access.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_POST);
  int rc = JsonGeneration::genCreateShareLink(access, settings, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::createShareLink", __LINE__,
                            "failed to build json of create share link.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, linkPath(ownerId, nodeId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  return JsonParser::parseShareLinkNode(exchange.reply, link);
}
