// Body writers of logins, accounts, directory users and devices.
#include "net/records/JsonGeneration.h"
#include "net/records/internal/JsonGenerationCommon.h"
#include "net/records/RequestRecords.h"

using namespace bodytext;

// The body of the password and single-sign-on logins.
int JsonGeneration::genLoginInfo(const LoginReqInfo& info, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  if (!info.domain.empty()) {
    root["domain"] = text(info.domain);
  }
  root["loginName"] = text(info.loginName);
  root["password"] = text(info.password);
  return finish(root, out);
}

// The body of the enterprise-dictionary query.
int JsonGeneration::genAllowShareInfo(const AllowShareReqInfo& info, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["accountId"] = integer(info.accountId);
  root["key"] = text(info.key);
  return finish(root, out);
}

// The body that creates a directory user by login name.
int JsonGeneration::genLoginName(const std::string& loginName, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["loginName"] = text(loginName);
  return finish(root, out);
}

// The body of a directory-user search; always the first page.
int JsonGeneration::genListDomainUserParam(const std::string& keyword, int limit, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["keyword"] = text(trimmed(keyword));
  root["limit"] = integer(limit);
  root["offset"] = integer(0);
  root["type"] = text("auto");
  return finish(root, out);
}

// The body of the login-status query.
int JsonGeneration::genLoginStatus(std::string loginName, std::string domain, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["domain"] = text(domain);
  root["loginName"] = text(loginName);
  return finish(root, out);
}

// The body of the device-switch request.
int JsonGeneration::genSwitchDevices(std::string mobile, std::string language, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["language"] = text(language);
  root["mobile"] = text(mobile);
  return finish(root, out);
}
