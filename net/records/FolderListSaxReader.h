#pragma once
// An event-driven reader of folder listings built on rapidjson's SAX parser.

#include <cstdint>
#include <list>

#include "net/VDNetExport.h"
#include "net/records/DataBuffer.h"
#include "net/records/Records.h"

class VDNET_API RapidjsonParser {
 public:
  // Parses the first in.length bytes of in.data as a folder listing and
  // appends one FILE_DIR_INFO per file or folder object to out, in document
  // order, without clearing out first. totalCount receives the last
  // "totalCount" seen (0 when none). Returns 0 when the text parsed, else
  // rapidjson's positive parse error code (1 for an empty text); entries
  // completed before the error stay in out.
  static int parseListFolderResult(const DATA_BUFFER_STRU& in, std::list<FILE_DIR_INFO>& out, int64_t& totalCount);
};
