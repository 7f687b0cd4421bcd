#include "net/records/internal/JsonGenerationCommon.h"

#include <boost/algorithm/string/trim.hpp>

#include "net/records/Conversions.h"
#include "net/records/internal/StyledJsonWriter.h"

namespace bodytext {

// A FILETIME sent as milliseconds since 1970 (0 when negative).
Json::Value time(int64_t filetime) { return integer(fileTimeToServerTime(filetime)); }

// text without its leading and trailing white space (global locale).
std::string trimmed(const std::string& text) { return boost::algorithm::trim_copy(text); }

// Every id in decimal, separated by ","; "" for no id.
std::string idListText(const std::vector<int64_t>& ids) {
  std::string result;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) {
      result += ',';
    }
    result += numberToString(ids[i]);
  }
  return result;
}

// The "order" array of a PageParam, entries in list order.
Json::Value orderArray(const PageParam& page, OrderFieldKey key) {
  Json::Value array(Json::arrayValue);
  const char* fieldKey = key == OrderFieldKey::Filed ? "filed" : "field";
  for (const OrderParam& order : page.order) {
    Json::Value entry(Json::objectValue);
    entry["direction"] = text(order.direction);
    entry[fieldKey] = text(order.field);
    array.append(entry);
  }
  return array;
}

// An "order" array of exactly one {"direction", "field"} object.
Json::Value singleOrderArray(const std::string& field, const std::string& direction) {
  Json::Value array(Json::arrayValue);
  Json::Value entry(Json::objectValue);
  entry["direction"] = text(direction);
  entry["field"] = text(field);
  array.append(entry);
  return array;
}

// The "thumbnail" array of a PageParam, entries in list order.
Json::Value thumbnailArray(const PageParam& page) {
  Json::Value array(Json::arrayValue);
  for (const ThumbnailParam& size : page.thumbnail) {
    Json::Value entry(Json::objectValue);
    entry["height"] = integer(size.height);
    entry["width"] = integer(size.width);
    array.append(entry);
  }
  return array;
}

// An array of JSON integers, one per id in order.
Json::Value integerArray(const std::vector<int64_t>& ids) {
  Json::Value array(Json::arrayValue);
  for (int64_t id : ids) {
    array.append(integer(id));
  }
  return array;
}

// Writes root in the styled layout and hands the text to out.
int finish(const Json::Value& root, DATA_BUFFER_STRU& out) {
  StyledJsonWriter writer;
  return stringToDataBuffer(writer.write(root), out);
}

}  // namespace bodytext
