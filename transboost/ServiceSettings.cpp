// VDThriftService: the logged-in user's transfer settings (the default
// download folder, the parallel transfers and the speed limits), kept in the
// per-user Config.ini and in the context's Configure record.
#include <json/value.h>

#include "common/context/ConfigureMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/UserContext.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/JsonArgs.h"
#include "rpchelpers/JsonTextWriter.h"
#include "rpchelpers/RpcPaths.h"
#include "rpchelpers/UserConfigReader.h"

namespace {

const char* const kLogCategory = "VendrelThransService";

// The settings of one Setting request; absent keys stay empty or zero.
struct SettingInfo {
  std::wstring downloadDefaultPath;
  // Taken from the result of readWString; while it is false, Setting neither converts nor stores a
  // path.
  bool hasDownloadDefaultPath = false;
  int maxTransTask = 0;
  int64_t limitUploadSpeed = 0;
  int64_t limitDownloadSpeed = 0;
  int useTransLimit = 0;
};

// Reads the member "setting" of the request; throws Json::LogicError when the
// request or the member is neither an object nor null.
SettingInfo readSettingInfo(const Json::Value& root) {
  SettingInfo info;
  const Json::Value& setting = root["setting"];
  info.hasDownloadDefaultPath = jsonargs::readWString(setting, "downloaddefaultpath", info.downloadDefaultPath);
  jsonargs::readInt(setting, "maxtranstask", info.maxTransTask);
  jsonargs::readInt64(setting, "limituploadspeed", info.limitUploadSpeed);
  // GetSetting writes the same key spellings, here and in "usetranslimite" below, so both methods
  // have to change together.
  jsonargs::readInt64(setting, "limitedownloadspeed", info.limitDownloadSpeed);
  jsonargs::readInt(setting, "usetranslimite", info.useTransLimit);
  return info;
}

}  // namespace

// Parses the request and converts the path before the first write, so a refusal leaves the file,
// the record and the network limits untouched. Returns -1 for text that does not parse,
// RC_INVALID_PARAM for a path that cannot be converted, and 0 at the end, but also when there is
// no context or the request is empty.
int32_t VendrelTransThriftService::Setting(const std::string& settingJson) {
  UserContext* context = currentContext();
  if (context == nullptr || settingJson.empty()) return 0;
  const char* const function = "VendrelTransThriftService::Setting";
  VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::setting:settinginfo utf8:%s,", settingJson.c_str());
  VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::setting:settinginfo unicode:%s,",
            Utility::wideToAnsi(Utility::utf8ToWide(settingJson)).c_str());
  Json::Value root;
  if (!jsonargs::parse(settingJson, root)) return -1;
  SettingInfo info = readSettingInfo(root);
  // The path is replaced by its converted form here, so the write further down stores only that
  // form.
  if (info.hasDownloadDefaultPath) {
    std::wstring windowsPath;
    if (!pathFromRpc(info.downloadDefaultPath, windowsPath)) {
      VD_LOG_AS(function, LEVEL_ERROR, RC_INVALID_PARAM, "the download folder lies on no drive.");
      return RC_INVALID_PARAM;
    }
    info.downloadDefaultPath = windowsPath;
  }

  ConfigureMgr* configureMgr = context->getConfigureMgr();
  // Zero, which an absent key also gives, or a negative number keeps the current values. A 5 goes
  // to both the task and the thread count, in the record and in the file.
  if (info.maxTransTask > 0) {
    if (configureMgr != nullptr) {
      configureMgr->updateConfigure([&info](Configure& c) {
        c.maxAsyncTransThread = info.maxTransTask;
        c.maxAsyncTransTask = info.maxTransTask;
      });
    }
    UserConfigReader::writeInt(L"TRANSTASK", L"MaxAsyncTransTask", info.maxTransTask);
    UserConfigReader::writeInt(L"TRANSTASK", L"MaxAsyncTransThread", info.maxTransTask);
  }
  if (info.hasDownloadDefaultPath)
    UserConfigReader::writeString(L"SETTINGS", L"DownloadPath", info.downloadDefaultPath);
  // Unlike the settings above, the switch and both limits are written on every call that gets this
  // far, so a request without them stores 0.
  UserConfigReader::writeInt(L"NETWORK", L"UseSpeedLimit", info.useTransLimit);
  NetworkMgr* networkMgr = context->getNetworkMgr();
  UserConfigReader::writeInt64(L"NETWORK", L"MaxDownloadSpeed", info.limitDownloadSpeed);
  if (networkMgr != nullptr) networkMgr->setDownloadSpeedLimit(info.limitDownloadSpeed);
  UserConfigReader::writeInt64(L"NETWORK", L"MaxUploadSpeed", info.limitUploadSpeed);
  if (networkMgr != nullptr) networkMgr->setUploadSpeedLimit(info.limitUploadSpeed);
  if (configureMgr != nullptr) {
    // Any non-zero switch value turns the limit on in the record, while the file keeps the number
    // as sent.
    configureMgr->updateConfigure([&info](Configure& c) {
      c.speedLimit.enabled = info.useTransLimit != 0;
      c.speedLimit.maxUploadSpeed = info.limitUploadSpeed;
      c.speedLimit.maxDownloadSpeed = info.limitDownloadSpeed;
    });
    configureMgr->load();
  }
  return 0;
}

// Builds the reply from two sources: the parallel count comes from the context's record, the path
// and the limits from the file. Without a context the reply is an empty string, not an empty JSON
// object.
void VendrelTransThriftService::GetSetting(std::string& _return) {
  _return.clear();
  UserContext* context = currentContext();
  if (context == nullptr) return;
  ConfigureMgr* configureMgr = context->getConfigureMgr();
  // Reports 0 without a configuration manager; Setting ignores a 0 that is sent back to it.
  const int maxTransTask = configureMgr != nullptr ? configureMgr->getConfigureCopy().maxAsyncTransTask : 0;
  std::wstring path = UserConfigReader::readString(L"SETTINGS", L"DownloadPath", L"");
  // The reply carries slashes: a stored D:\Data\New is sent as D:/Data/New.
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  // The limits are stored as 64-bit numbers and read back as such.
  const int64_t up = UserConfigReader::readInt64(L"NETWORK", L"MaxUploadSpeed", 0);
  const int64_t down = UserConfigReader::readInt64(L"NETWORK", L"MaxDownloadSpeed", 0);
  const int use = UserConfigReader::readInt(L"NETWORK", L"UseSpeedLimit", 0);
  JsonTextWriter json;
  json.beginObject().key("setting").beginObject();
  json.member("downloaddefaultpath", path)
      .member("maxtranstask", maxTransTask)
      .member("limituploadspeed", up)
      .member("limitedownloadspeed", down)
      .member("usetranslimite", use);
  json.endObject().endObject();
  _return = json.text();
}
