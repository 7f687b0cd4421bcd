// Fault-report upload of RestClient: an archive of log files sent with the
// account, the client version and the operating-system kind as one
// multipart/form-data POST.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "net/records/DataBuffer.h"
#include "net/rest/RestClient.h"

namespace {

const char kLogCategory[] = "RestClient";
// The delimiter lines put two more dashes before this text, and the closing one adds two after it
// as well. The Content-Type header must announce exactly this text, without those additions, or
// the server cannot split the parts.
const char kBoundary[] = "----UgeMtyBcewIccujvcfCPXo6rGKjJCb2HB8";

// Returns the delimiter line and the disposition of a plain form field with
// its value.
std::string formField(const std::string& name, const std::string& value) {
  // The empty line after the disposition ends the part's headers. The value's own line break
  // belongs to the next delimiter, so fields can simply be strung together.
  return std::string("--") + kBoundary + "\r\n" + "Content-Disposition: form-data;name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
}

}  // namespace

// `data` must not be null even when `size` is 0; an empty archive is still sent, as a part without
// content. `data` is only copied from, so it stays the caller's.
int RestClient::uploadLogZip(std::string account, std::string clientVersion, std::string fileName, char* data,
                             int64_t size, std::string authorization, std::string pathPrefix) {
  if (data == nullptr || size < 0) return RC_INVALID_PARAM;
  const std::string path = pathPrefix + "/fault/report";

  std::string head =
      formField("account", account) + formField("clientVersion", clientVersion) + formField("osInfo", "pc");
  head += std::string("--") + kBoundary + "\r\n";
  head += "Content-Disposition: form-data;name=\"files[]\";filename=\"" + fileName + "\"\r\n";
  head += "Content-Type: applicaiton/octet-stream\r\n\r\n";
  // This begins with a line break because the archive's bytes, unlike a form field, do not bring
  // one.
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";

  // One block: head, the archive's bytes unchanged, tail.
  const size_t total = head.size() + static_cast<size_t>(size) + tail.size();
  char* block = static_cast<char*>(std::malloc(total));
  if (block == nullptr) {
    VD_LOG_AS("RestClient::uploadLogZip", LEVEL_ERROR, RC_NO_MEMORY,
              "failed to allocate the fault report of %lld bytes.", static_cast<long long>(total));
    return RC_NO_MEMORY;
  }
  // The copies are by length, so zero bytes in the archive survive. With a head of 500 bytes and
  // an archive of 1000, the archive starts at 500 and the 46-byte tail at 1500, for a total of
  // 1546.
  std::memcpy(block, head.data(), head.size());
  if (size > 0) std::memcpy(block + head.size(), data, static_cast<size_t>(size));
  std::memcpy(block + head.size() + static_cast<size_t>(size), tail.data(), tail.size());

  DATA_BUFFER_STRU body;
  body.data = block;
  body.size = static_cast<int64_t>(total);
  body.length = 0;
  body.freeFunc = nullptr;  // released below

  ResponseHeaderText headerText;
  RequestParam param;
  param.readData = &body;
  param.readFunction = readFromBuffer;
  param.headerText = &headerText;
  param.method = HTTP_METHOD_POST;

  const std::map<std::string, std::string> noHeaders;
  int rc = request(noHeaders, path, SERVICE_CLOUDAPP, httpRequest, param, authorization,
                   std::string("multipart/form-data;boundary=") + kBoundary, false);
  // The block has to live until request returns, since the body is read from it during the call.
  // The pointer is cleared first so that the record does not keep the address of freed memory.
  body.data = nullptr;
  std::free(block);
  if (rc != 0) {
    VD_LOG_AS("RestClient::uploadLogZip", LEVEL_ERROR, rc, "failed to upload log zip");
  }
  return rc;
}
