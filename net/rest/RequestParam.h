#pragma once
// Per-request records handed from a REST operation to the HTTP layer: the
// method, the body and reply callbacks, and the capture of reply headers.
#include <cstdint>
#include <string>

#include "net/VDNetExport.h"

struct DATA_BUFFER_STRU;

// Method of one HTTP request.
enum _HttpMethod : int {
  HTTP_METHOD_GET = 0,
  HTTP_METHOD_PUT = 1,
  HTTP_METHOD_POST = 2,
  HTTP_METHOD_DELETE = 3,
  HTTP_METHOD_NONE = 4
};

// Collects the header lines of one reply; complete once the transfer ended.
struct VDNET_API ResponseHeaderText {
  std::string text;
  bool complete = false;
};

// Fills `buffer` with up to `capacity` body bytes; returns the count, 0 ends the body.
typedef int (*RequestReadFunction)(void* buffer, unsigned capacity, void* readData);
// Consumes `count` reply bytes; returns how many it took, 0 or below aborts.
typedef int (*RequestWriteFunction)(const void* bytes, unsigned count, void* writeData);
// Transfer-information callback; a non-zero result aborts the transfer.
typedef int (*RequestProgressFunction)(void* progressData, int64_t downloadTotal, int64_t downloadNow,
                                       int64_t uploadTotal, int64_t uploadNow);

// Where a request's body comes from and where its reply goes.
struct VDNET_API RequestParam {
  void* writeData;
  DATA_BUFFER_STRU* readData;
  void* progressData;
  ResponseHeaderText* headerText;
  RequestReadFunction readFunction;
  RequestWriteFunction writeFunction;
  RequestProgressFunction progressFunction;
  _HttpMethod method;

  // Clears every pointer; the method is unset (-1) until the operation picks one.
  RequestParam()
      : writeData(nullptr),
        readData(nullptr),
        progressData(nullptr),
        headerText(nullptr),
        readFunction(nullptr),
        writeFunction(nullptr),
        progressFunction(nullptr),
        method(static_cast<_HttpMethod>(-1)) {}
};
