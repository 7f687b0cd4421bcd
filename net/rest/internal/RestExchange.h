#pragma once
// The exchange of one REST operation: the receive buffer, the reply-header
// capture and the request body every operation of RestClient hands to
// RestClient::request, with the body writers and small helpers they share.
// Internal to VDNet.
#include <cstring>
#include <map>
#include <string>

#include <json/value.h>

#include "net/records/DataBuffer.h"
#include "net/rest/HttpRequest.h"
#include "net/rest/RequestParam.h"

namespace restops {

// Size of the receive buffer every operation starts with.
const int kReplyBufferSize = 65536;

// Everything one operation hands to RestClient::request: the receive buffer
// with the standard append callback, the capture of the reply headers, and
// an optional body read by the standard read callback. Lives for one call.
struct Exchange {
  Malloc_Buffer reply;
  DATA_BUFFER_STRU body;
  ResponseHeaderText headerText;
  RequestParam param;

  // `capacity` is the starting size of the receive buffer.
  explicit Exchange(_HttpMethod method, int capacity = kReplyBufferSize) : reply(capacity) {
    param.writeData = &reply;
    param.writeFunction = appendToBuffer;
    param.headerText = &headerText;
    param.method = method;
  }

  // Makes `body` the request body.
  void useBody() {
    param.readData = &body;
    param.readFunction = readFromBuffer;
  }

  // Makes `body` the request body when `built`, the result of the writer that
  // filled it, is 0, and returns 0. Otherwise writes `failure` to the log of
  // "RestClient" for `function` at `line` (level 300, code `built`) and
  // returns -1002.
  int useBuiltBody(int built, const char* function, int line, const char* failure);

  // Writes `value` into `body` as jsonBody does and uses it as useBuiltBody
  // does. Returns 0, or -1002 after the log line when it cannot be written.
  int useJsonBody(const Json::Value& value, const char* function, int line, const char* failure);

  // Returns the reply text: the received bytes up to the first zero byte.
  std::string replyText() const {
    if (reply.data == nullptr || reply.length <= 0) return std::string();
    size_t count = static_cast<size_t>(reply.length);
    const void* zero = std::memchr(reply.data, 0, count);
    if (zero != nullptr) count = static_cast<size_t>(static_cast<const char*>(zero) - reply.data);
    return std::string(reply.data, count);
  }
};

// Writes `value` in the styled layout of every request body into `out`.
// Returns 0, or -9201 when the buffer cannot be allocated.
int jsonBody(const Json::Value& value, DATA_BUFFER_STRU& out);

// Returns the five device header fields of the logins.
std::map<std::string, std::string> deviceHeaders(const std::string& deviceSn, const std::string& deviceOs,
                                                 const std::string& deviceName, const std::string& clientVersion,
                                                 const std::string& deviceType);

// Sets `networkType` from the reply header "x-network-type" when the reply
// carried it; leaves it as it was otherwise.
void readNetworkType(HttpRequest& http, int& networkType);

}  // namespace restops
