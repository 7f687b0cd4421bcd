// Readers of the server's settings, client updates, feature code, service
// addresses and storage regions.

#include "net/records/JsonParser.h"

#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

// Sets the fixed access-key rule values, then reads the reply's array of
// {"option","value"} entries: "linkAccessKeyRule" decides `complex`, the two
// backup rules set their texts; later entries win. Returns 0.
int JsonParser::parseServerSysConfig(const DATA_BUFFER_STRU& in, ServerSysConfig& config) {
  return guard(0, [&] {
    config.keyRuleFlag1 = true;
    config.keyRuleFlag2 = false;
    config.complex = true;
    config.keyRuleNumber = 5;
    const Json::Value root = parseReply(in);
    for (Json::ArrayIndex i = 0; i < count(root); ++i) {
      const Json::Value& entry = element(root, i);
      const std::string option = readString(member(entry, "option"));
      const std::string value = readString(member(entry, "value"));
      if (option == "linkAccessKeyRule") {
        config.complex = value == "complex";
      } else if (option == "backupAllowedRule") {
        config.backupAllowedRule = value;
      } else if (option == "backupForbiddenRule") {
        config.backupForbiddenRule = value;
      }
    }
    return 0;
  });
}

// Reads the offered client update; missing keys store zero values. Returns 0.
int JsonParser::parseUpdateInfo(DATA_BUFFER_STRU& in, UpdateInfoNew& info) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    info.type = readString(member(root, "type"));
    info.downloadUrl = readString(member(root, "downloadUrl"));
    info.versionInfo = readString(member(root, "versionInfo"));
    info.fileName = readString(member(root, "fileName"));
    info.version = readString(member(root, "version"));
    info.checkCode = readString(member(root, "checkCode"));
    info.md5 = readString(member(root, "md5"));
    info.forceUpdate = readUInt64(member(root, "forceUpdate"));
    info.size = readUInt64(member(root, "size"));
    return 0;
  });
}

// Sets `code` to "featurecode" when it is a string. Returns 0.
int JsonParser::parseFeatureCode(const DATA_BUFFER_STRU& in, std::string& code) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    const Json::Value& v = member(root, "featurecode");
    if (v.isString()) code = v.asString();
    return 0;
  });
}

// Puts "serverUrl" in front of the path that `url` holds, when it is a
// string; otherwise `url` keeps what it held. Returns 0.
int JsonParser::parseServerUrl(const DATA_BUFFER_STRU& in, std::string& url) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    const Json::Value& v = member(root, "serverUrl");
    if (v.isString()) url = v.asString() + url;
    return 0;
  });
}

// Appends one region per element of the reply's array. Returns 0.
int JsonParser::parseRegionInfo(const DATA_BUFFER_STRU& in, std::vector<RegionIdInfo>& out) {
  return guard(0, [&] {
    const Json::Value root = parseReply(in);
    for (Json::ArrayIndex i = 0; i < count(root); ++i) {
      const Json::Value& v = element(root, i);
      RegionIdInfo region;
      region.id = readInt64(member(v, "id"));
      region.name = readString(member(v, "name"));
      region.description = readString(member(v, "description"));
      out.push_back(region);
    }
    return 0;
  });
}
