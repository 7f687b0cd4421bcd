// Helpers of the fake cloud server's tests: a private temporary folder and a
// small libcurl client.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

namespace devserver_test {

// A temporary folder of its own, removed with everything in it.
using TempDir = vendrel::test::TempDir;

// What one request should do.
struct Fetch {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string caFile;                // trusted CA (verification always on)
  bool follow = false;
  long maxRedirs = 10;
  long timeoutMs = 30000;
  long lowSpeedLimit = 0;  // bytes per second
  long lowSpeedTime = 0;   // seconds
};

// What came back.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;  // raw header block(s)
  long redirects = 0;
  long connects = 0;  // new connections made by this transfer
};

inline size_t appendTo(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A libcurl easy handle that is reused across requests (like the client's).
class Client {
 public:
  Client() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    (void)initialised;
    handle_ = curl_easy_init();
  }
  ~Client() { curl_easy_cleanup(handle_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one request and returns its outcome.
  Fetched perform(const std::string& url, const Fetch& f = Fetch()) {
    Fetched out;
    CURL* h = handle_;
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!f.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, f.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, f.timeoutMs);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, f.follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, f.maxRedirs);
    if (f.lowSpeedLimit > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, f.lowSpeedLimit);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, f.lowSpeedTime);
    }
    if (f.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, f.body.data());
    } else if (f.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, f.method.c_str());
      if (!f.body.empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, f.body.data());
      }
    }
    curl_slist* list = nullptr;
    for (const std::string& line : f.headers) list = curl_slist_append(list, line.c_str());
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendTo);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.headers);
    out.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &out.redirects);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &out.connects);
    curl_slist_free_all(list);
    return out;
  }

 private:
  CURL* handle_ = nullptr;
};

}  // namespace devserver_test
