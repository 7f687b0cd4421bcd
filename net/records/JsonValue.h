#pragma once
// The parsed form of one server reply, with typed member getters that store
// the zero value of their output for a missing or mistyped member.

#include <cstdint>
#include <list>
#include <string>

#include <json/value.h>

#include "net/VDNetExport.h"
#include "net/records/DataBuffer.h"

class FileItem;

class VDNET_API JsonValue : public Json::Value {
 public:
  // A null value.
  JsonValue();
  // Parses the zero-terminated text at in.data when data is set and length
  // is greater than 0; stays null otherwise or when nothing parses. What
  // the parser built before a syntax error is kept.
  explicit JsonValue(const DATA_BUFFER_STRU& in);
  // A copy of value, so that an element of a reply can be read with the
  // getters below.
  explicit JsonValue(const Json::Value& value);

  // Each getter looks up member name and stores it in out when it has the
  // getter's JSON type; otherwise (this value null or not an object, member
  // missing or of another type) it stores the zero value. Results are 0,
  // except getStringChecked, which returns -1003 when it stored "".

  // A JSON boolean; else false.
  int getBool(const std::string& name, bool& out);
  // A number that fits a signed 64-bit integer (reals without fraction
  // included); else 0.
  int getInt64(const std::string& name, int64_t& out);
  // A number that fits an unsigned 64-bit integer (reals without fraction
  // included); else 0. A negative number gives 0.
  int getUInt64(const std::string& name, int64_t& out);
  // A number that fits a signed 32-bit integer; else 0.
  int getInt(const std::string& name, int& out);
  // A JSON string (UTF-8); else "".
  int getString(const std::string& name, std::string& out);
  // A JSON string (UTF-8); else "" and the result -1003.
  int getStringChecked(const std::string& name, std::string& out);
  // A JSON object, copied; else a null value.
  int getObject(const std::string& name, Json::Value& out);
  // A JSON array, copied; else a null value.
  int getArray(const std::string& name, Json::Value& out);

  // Appends a new FileItem (owned by the caller) for each listing entry of
  // the array member `key`, skipping entries that are null or no object.
  // Returns -1000 when this value is null, else the result of the last
  // entry read (0, or -1000 for a refused one; 0 without entries), or
  // -9201 when memory runs out. Defined with the listing readers.
  int getFileItemList(const std::string& key, std::list<FileItem*>& out);

 private:
  // The member name when this value is an object; null when this value is
  // null, not an object, or the member is missing.
  const Json::Value* member(const std::string& name);
};
