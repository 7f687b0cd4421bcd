#pragma once
// One HTTP exchange at a time over a libcurl easy handle that the object holds
// for that exchange (taken from the process's idle handles, with their warm
// connections, and given back after it), and the standard body and reply
// callbacks of the REST operations.
#include <cstdint>
#include <map>
#include <string>

#include "net/VDNetExport.h"
#include "net/rest/RequestParam.h"

class Configure;
struct curl_slist;

// The reason in words of the calling thread's last failed exchange: for a
// libcurl failure libcurl's own text (with the certificate check's reason
// for a TLS failure), for an HTTP error its status. Returns false when the
// thread's last exchange did not fail; `code` is the exchange's result.
VDNET_API bool lastRequestFailure(int& code, std::string& reason);

// The result of an exchange that libcurl ended with its code `curlCode`,
// where `err` is errno as the exchange left it and `reason` libcurl's words.
// A step that found no free descriptor (`err` EMFILE or ENFILE: the socket,
// the CA file, libcurl's own pipes), whatever code libcurl gave it, is the
// system's "too many open files" (4), a shortage that passes as other
// transfers end; `reason` then says so before libcurl's words. Any other
// failure is -2000 - `curlCode`, `reason` unchanged.
VDNET_API int transportFailure(int curlCode, int err, std::string& reason);

// Forgets the calling thread's last failure, so that a call that fails
// before it makes an exchange is not taken for that failure.
VDNET_API void clearRequestFailure();

class VDNET_API HttpRequest {
 public:
  HttpRequest();
  explicit HttpRequest(_HttpMethod m);
  // A copy takes the method, the URL, the last result, the reply headers and
  // the speed limits of `other`; its exchanges run on handles of their own.
  HttpRequest(const HttpRequest& other);
  HttpRequest& operator=(const HttpRequest& other);
  virtual ~HttpRequest();

  // Sets the URL of the next request: `uri` alone when it begins with "http://"
  // or "https://", else `base` followed by `uri`.
  void setUri(const std::string& base, const std::string& uri);
  // Sets the method of the next request.
  void setHttpMethod(const _HttpMethod& m);
  // Returns the header fields of the last reply that was collected.
  std::map<std::string, std::string>& getResponseHeaders();

  // Performs one exchange with `param`'s callbacks and body, the client
  // configuration and the header fields to send. Returns 0 (HTTP 100, 200, 204,
  // 206), -1005 (HTTP 201), -(1000 + status) for the known error statuses, the
  // status itself for any other, -2000 - c for libcurl failure c, 4 when a
  // step of libcurl found no free descriptor (transportFailure), -1001 when
  // libcurl has no easy handle to give.
  int requestPerform(RequestParam& param, const Configure& configure,
                     const std::map<std::string, std::string>& headers);

  // Sets the send limit to `upload` and the receive limit to `download` (each
  // only when greater than 0) when `enable` is set; returns 0.
  int setSpeedLimit(bool enable, int64_t upload, int64_t download);
  // Sets the maximum send speed in bytes per second when greater than 0 for
  // this object's transfers; returns 0. Safe to call from another thread
  // while a transfer runs: the limit then takes effect within that transfer.
  int setUploadSpeedLimit(int64_t bytesPerSecond);
  // The same for the maximum receive speed.
  int setDownloadSpeedLimit(int64_t bytesPerSecond);
  // Returns the average upload speed of the current or last transfer in bytes
  // per second; 0 before the first. Safe to call from another thread.
  double getUploadSpeed();
  // Returns the average download speed of the current or last transfer.
  double getDownloadSpeed();

 private:
  // requestPerform on the easy handle taken for it.
  int performOnHandle(RequestParam& param, const Configure& configure,
                      const std::map<std::string, std::string>& headers);
  int setupCurl(RequestParam& param, const Configure& configure);
  int setHeaders(const std::map<std::string, std::string>& headers);
  int parseHeaders(RequestParam* param);
  void freeHeaderList();
  // Takes the method, the URL, the last result, the reply headers and the
  // speed limits of `other`.
  void copyFrom(const HttpRequest& other);

  _HttpMethod method;
  int lastStatus;
  std::string spareText;
  curl_slist* headerList;
  void* handle;  // the easy handle of the exchange that runs, else null
  std::string url;
  std::map<std::string, std::string> responseHeaders;

 public:
  // State shared between the owner's transfer and the speed getters and limit
  // setters of other threads.
  struct TransferState;

 private:
  TransferState* transferState;
};

// Appends `count` bytes to the DATA_BUFFER_STRU `writeData` at `length`, growing
// its block to 2 x size + 2 x count when the free room cannot take the bytes and
// one terminating zero; the data is always followed by a zero byte. Returns the
// count; 0 when the buffer has no block; -9201 when no memory could be had;
// -1000 when the bytes or the buffer are missing.
VDNET_API int appendToBuffer(const void* bytes, unsigned count, void* writeData);

// Copies up to `capacity` body bytes from the DATA_BUFFER_STRU `readData`,
// from its read position `length` up to its `size`, and advances the position.
// Returns the count; 0 at the end or without a block; -1000 when the target or
// the buffer are missing.
VDNET_API int readFromBuffer(void* buffer, unsigned capacity, void* readData);

// Writes the bytes into the C stream held by the DATA_BUFFER_STRU's `file`.
// Returns the number written; 0 when the buffer holds no stream; -1000 when
// the bytes or the buffer are missing.
VDNET_API int writeToFile(const void* bytes, unsigned count, void* writeData);

// appendToBuffer, then records the new length (its low 32 bits as a signed
// decimal) in "size.ini" of the folder "Vendrel" under the "programdata"
// folder: section "com", key "size". Returns what appendToBuffer returned.
VDNET_API int appendToBufferAndRecordSize(const void* bytes, unsigned count, void* writeData);
