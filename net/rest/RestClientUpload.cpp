// Upload operations of RestClient: pre-upload of one file or of a list,
// refreshed upload addresses, whole and part uploads from memory or from a
// read function, commit and cancel of an upload in parts, the list of parts
// the server holds, and file versions.
#include <cinttypes>
#include <map>
#include <string>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"
#include "net/rest/internal/RestFileSupport.h"
#include "net/rest/TraceObject.h"

using restops::Exchange;
using restops::kLogCategory;

namespace {

// Carries a file to the server in steps: preUpload announces it and receives an upload address,
// the totalUpload or partUpload overloads send the bytes there, and partUploadComplete commits the
// parts or partUploadCancel drops them. The byte uploads funnel through putWhole or putPart into
// putBytes, which reads from memory or from a caller's function in the same way. Requests with a
// JSON body follow another path, from JsonGeneration through useBuiltBody to request. For
// preUpload and partUploadComplete, HTTP 400 and 404 may be replaced by a more specific code from
// the reply.
const std::map<std::string, std::string> kNoHeaders;

// A body record over memory the caller owns: read from position 0, never freed.
void borrowBytes(DATA_BUFFER_STRU& record, void* data, int64_t size) {
  // The cast only stores the pointer. When the caller supplies a read function, this is its opaque
  // context and need not point to bytes.
  record.data = static_cast<char*>(data);
  record.size = size;
  record.length = 0;
  record.freeFunc = nullptr;
}

// Sends `size` bytes of `context` through `read` with PUT to `url` on
// cloudapp, with the caller's progress function. Returns the request's code.
int putBytes(RestClient& client, HttpRequest& http, const std::string& url, void* context, int64_t size,
             RequestReadFunction read, RequestProgressFunction progress, void* progressData) {
  // The record is a local that exchange.param points to, so it has to outlive the request call
  // below. The memory behind `context` stays the caller's and must remain valid until this
  // function returns.
  DATA_BUFFER_STRU record;
  borrowBytes(record, context, size);
  Exchange exchange(HTTP_METHOD_PUT);
  // Points to the record, not to `context` itself, which sits in record.data. A read function
  // meant for these uploads has to be written with that extra step in mind.
  exchange.param.readData = &record;
  exchange.param.readFunction = read;
  exchange.param.progressFunction = progress;
  exchange.param.progressData = progressData;
  return client.request(kNoHeaders, url, SERVICE_CLOUDAPP, http, exchange.param, false);
}

// Sends a whole upload to `uploadUrl` (see putBytes) and logs a failure.
// Returns the request's code.
int putWhole(RestClient& client, HttpRequest& http, const std::string& uploadUrl, void* context, int64_t size,
             RequestReadFunction read, RequestProgressFunction progress, void* progressData) {
  int rc = putBytes(client, http, uploadUrl, context, size, read, progress, progressData);
  if (rc != 0) {
    // Logged under the public method's name because both totalUpload overloads end here.
    VD_LOG_AS("RestClient::totalUpload", LEVEL_ERROR, rc, "RestClient::totalUpload upload_url:%s, ret:%d",
              uploadUrl.c_str(), rc);
  }
  return rc;
}

// Sends part `partId` of an upload to "<uploadUrl>?partId=<partId>" (see
// putBytes) and logs a failure. Returns the request's code.
int putPart(RestClient& client, HttpRequest& http, const std::string& uploadUrl, int partId, void* context,
            int64_t size, RequestReadFunction read, RequestProgressFunction progress, void* progressData) {
  // The query starts with a plain "?", so uploadUrl has to come without a query of its own. The
  // part id is inserted as given, with no range check.
  int rc = putBytes(client, http, uploadUrl + "?partId=" + std::to_string(partId), context, size, read, progress,
                    progressData);
  if (rc != 0) {
    VD_LOG_AS("RestClient::partUpload", LEVEL_ERROR, rc, "RestClient::partUpload upload_url:%s, part_id:%d, ret:%d",
              uploadUrl.c_str(), partId, rc);
  }
  return rc;
}

// Owner first, then file: versionsPath(8, 15) gives "/files/8/15/versions". Both are int64_t, so
// the compiler does not notice a swap.
std::string versionsPath(int64_t ownerId, int64_t fileId) {
  return "/files/" + std::to_string(ownerId) + "/" + std::to_string(fileId) + "/versions";
}

}  // namespace

// The result tells which output to read: 0 means `info` was parsed, RC_HTTP_CREATED means
// `existing` was handed to the parser, and other codes mean neither. A caller that treats each
// nonzero result as a failure would miss the second case.
int RestClient::preUpload(const FileItem& file, FileItem& existing, UploadInfo& info, const std::string& encryptKey) {
  // A named local lives until the method returns, whichever return is taken; an unnamed temporary
  // would be destroyed at the end of this statement.
  TraceObject trace(kLogCategory, "RestClient::preUpload name:" + file.name);
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genUploadReq(file, encryptKey, exchange.body);
  // A body that cannot be built answers the writer's own code.
  if (exchange.useBuiltBody(rc, "RestClient::preUpload", __LINE__,
                            "failed to build json of upload request information.") != 0)
    return rc;
  rc = request(kNoHeaders, "/files/" + std::to_string(file.ownedBy) + "/", SERVICE_UFM, httpRequest, exchange.param,
               false);
  if (rc == 0) {
    rc = JsonParser::parseUploadInfo(exchange.reply, info);
    VD_LOG_AS("RestClient::preUpload", LEVEL_TRACE, rc, "id is %" PRId64 ", upload url is %s.", info.fileId,
              info.uploadUrl.c_str());
    return rc;
  }
  if (rc == RC_HTTP_CREATED) {
    // The server holds the content already: the reply is the stored file.
    JsonParser::parseExistFileObj(exchange.reply, existing);
    // The 201 is passed on rather than turned into 0, since it is the caller's only sign that no
    // bytes need to be sent.
    return rc;
  }
  if (rc == RC_HTTP_BAD_REQUEST || rc == RC_HTTP_NOT_FOUND) {
    // The dispatcher works on a copy, so rc keeps the HTTP code unless the dispatch answers 0.
    // Only then does the code taken from the reply replace it.
    int code = rc;
    if (errorCodeDispatch(code, rc, exchange.reply) == 0) rc = code;
  }
  return rc;
}

int RestClient::batchPreUpload(int64_t ownerId, const BatchPreUploadRequest& batch, BatchPreUploadResponse& response) {
  TraceObject trace(kLogCategory, "RestClient::batchPreUpload parent: " + std::to_string(batch.parent));
  // An empty list sends nothing: it is logged as a warning, the result is 0 and `response` stays
  // as the caller passed it. So 0 alone does not prove that the server was asked.
  if (batch.files.empty()) {
    VD_LOG_AS("RestClient::batchPreUpload", LEVEL_WARNING, RC_INVALID_PARAM, "Invalid parameter: file list is empty");
    return 0;
  }
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genBatchPreUploadReq(batch, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::batchPreUpload", __LINE__,
                            "failed to build json of batch pre-upload request information.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/files/" + std::to_string(ownerId) + "/multi", SERVICE_UFM, httpRequest, exchange.param,
               false);
  if (rc != 0) return rc;
  return JsonParser::parseBatchPreUploadInfo(exchange.reply, response);
}

int RestClient::refreshUploadURL(const int64_t& ownerId, const int64_t& fileId, std::string expiredUrl,
                                 std::string& newUrl) {
  TraceObject trace(kLogCategory, "RestClient::refreshUploadURL uploadUrl:" + expiredUrl);
  // Cleared before the first check, so a failed call never leaves an old address behind.
  // expiredUrl is taken by value, which lets a caller pass the same string for both: the copy
  // survives this clear.
  newUrl.clear();
  if (expiredUrl.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genUploadUrl(expiredUrl, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::refreshUploadURL", __LINE__, "failed to build json of upload url.") != 0)
    return RC_BUILD_BODY_FAILED;
  rc = request(kNoHeaders, "/files/" + std::to_string(ownerId) + "/" + std::to_string(fileId) + "/refreshurl",
               SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) return rc;
  JsonParser::parseUploadUrl(exchange.reply, newUrl);
  return 0;
}

// Null data is refused even when size is 0. The bytes are not copied here, so they must stay in
// place until the call returns.
int RestClient::totalUpload(const std::string& uploadUrl, unsigned char* data, unsigned int size) {
  TraceObject trace(kLogCategory, "RestClient::totalUpload upload_url:" + uploadUrl);
  if (uploadUrl.empty() || data == nullptr) return RC_INVALID_PARAM;
  // readFromBuffer walks through the memory record that putBytes sets up; the two null arguments
  // mean that no progress is reported.
  return putWhole(*this, httpRequest, uploadUrl, data, size, readFromBuffer, nullptr, nullptr);
}

int RestClient::totalUpload(const std::string& uploadUrl, int64_t size, RequestReadFunction read, void* readContext,
                            RequestProgressFunction progress, void* progressData) {
  TraceObject trace(kLogCategory, "RestClient::totalUpload upload_url:" + uploadUrl);
  // Without a read function the announced byte count could never be sent.
  if (uploadUrl.empty() || read == nullptr || readContext == nullptr) return RC_INVALID_PARAM;
  return putWhole(*this, httpRequest, uploadUrl, readContext, size, read, progress, progressData);
}

int RestClient::partUpload(const std::string& uploadUrl, int partId, unsigned char* data, unsigned int size) {
  TraceObject trace(kLogCategory,
                    "RestClient::partUpload upload_url:" + uploadUrl + ", part_id:" + std::to_string(partId));
  if (uploadUrl.empty() || data == nullptr) return RC_INVALID_PARAM;
  // Widens size from unsigned int to int64_t, so one helper serves this overload and the one with
  // a read function.
  return putPart(*this, httpRequest, uploadUrl, partId, data, size, readFromBuffer, nullptr, nullptr);
}

int RestClient::partUpload(const std::string& uploadUrl, int partId, int64_t size, RequestReadFunction read,
                           void* readContext, RequestProgressFunction progress, void* progressData) {
  // Adds the part size to the trace text, which the memory overload leaves out.
  TraceObject trace(kLogCategory, "RestClient::partUpload upload_url:" + uploadUrl +
                                      ", part_id:" + std::to_string(partId) + ", part size:" + std::to_string(size));
  if (uploadUrl.empty() || read == nullptr || readContext == nullptr) return RC_INVALID_PARAM;
  return putPart(*this, httpRequest, uploadUrl, partId, readContext, size, read, progress, progressData);
}

// Commits an upload in parts, so it belongs after the partUpload calls for the ids in `parts`. An
// empty list is not rejected here but goes to the body builder.
int RestClient::partUploadComplete(const std::string& uploadUrl, const std::list<int>& parts) {
  TraceObject trace(kLogCategory, "RestClient::partUploadComplete upload_url:" + uploadUrl);
  if (uploadUrl.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = JsonGeneration::genPartList(parts, exchange.body);
  if (exchange.useBuiltBody(rc, "RestClient::partUploadComplete", __LINE__, "failed to build json of part list.") != 0)
    return RC_BUILD_BODY_FAILED;
  // Goes to the upload address itself, with "?commit" where putPart writes "?partId=<partId>"; the
  // same rule about a query already in uploadUrl applies.
  rc = request(kNoHeaders, uploadUrl + "?commit", SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) {
    // Logged before the mapping below, so this line shows the request's own code, while the caller
    // may receive a different one from the reply. Keep that in mind when comparing the two.
    VD_LOG_AS("RestClient::partUploadComplete", LEVEL_ERROR, rc, "RestClient::partUploadComplete upload_url:%s, ret:%d",
              uploadUrl.c_str(), rc);
  }
  if (rc == RC_HTTP_BAD_REQUEST || rc == RC_HTTP_NOT_FOUND) {
    int code = rc;
    if (errorCodeDispatch(code, rc, exchange.reply) == 0) rc = code;
  }
  return rc;
}

// Sends DELETE to the bare upload address. Its trace and error lines leave the address out, unlike
// those of the other upload steps.
int RestClient::partUploadCancel(const std::string& uploadUrl) {
  TraceObject trace(kLogCategory, "RestClient::partUploadCancel");
  Exchange exchange(HTTP_METHOD_DELETE);
  int rc = request(kNoHeaders, uploadUrl, SERVICE_CLOUDAPP, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::partUploadCancel", LEVEL_ERROR, rc, "RestClient::partUploadCancel, ret:%d", rc);
  }
  return rc;
}

int RestClient::getUploadPart(const std::string& uploadUrl, std::vector<PartInfo>& parts) {
  TraceObject trace(kLogCategory, "RestClient::getUploadPart upload_url:" + uploadUrl);
  if (uploadUrl.empty()) return RC_INVALID_PARAM;
  Exchange exchange(HTTP_METHOD_GET);
  int rc = request(kNoHeaders, uploadUrl, SERVICE_UFM, httpRequest, exchange.param, false);
  // Stands before the check of rc so that the reply to a failed request is logged too; moved
  // below, that text would be lost.
  VD_LOG_AS("RestClient::getUploadPart", LEVEL_EVENT, rc, "getUploadPart:%s", exchange.replyText().c_str());
  if (rc != 0) return rc;
  return JsonParser::parsePartInfo(exchange.reply, parts);
}

// Returns the request's code as it is and logs no error line itself, so reporting a failure is
// left to the caller.
int RestClient::createVersion(const int64_t& ownerId, const int64_t& fileId) {
  TraceObject trace(kLogCategory, "RestClient::createVersion id:" + std::to_string(fileId));
  Exchange exchange(HTTP_METHOD_PUT);
  return request(kNoHeaders, versionsPath(ownerId, fileId), SERVICE_UFM, httpRequest, exchange.param, false);
}

// Takes fileId first, the reverse of createVersion. Both parameters are int64_t, so swapped
// arguments compile and address another file. The request is the same as createVersion's; what
// this method adds is the error line.
int RestClient::setFileVersion(const int64_t& fileId, const int64_t& ownerId) {
  TraceObject trace(kLogCategory, "RestClient::setFileVersion id:" + std::to_string(fileId));
  Exchange exchange(HTTP_METHOD_PUT);
  int rc = request(kNoHeaders, versionsPath(ownerId, fileId), SERVICE_UFM, httpRequest, exchange.param, false);
  if (rc != 0) {
    VD_LOG_AS("RestClient::setFileVersion", LEVEL_ERROR, rc, "RestClient::setFileVersion id:%" PRId64 ", ret:%d",
              fileId, rc);
  }
  return rc;
}
