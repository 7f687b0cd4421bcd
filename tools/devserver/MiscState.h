// Storage regions, online-edit settings, access-control entries and the
// roles of the file service, group member roles, login status, device calls
// and fault reports of the fake cloud server.
//
//  - Access-control entries: grants of a role on a node to a user or group;
//    only the owner (or a member of the owning space) manages them.
//  - Fault reports: the multipart form is checked part by part; a report
//    is kept only when the form is complete.
//
// Plain C++ with std types only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace devserver {

// One storage region.
struct StoredRegion {
  int64_t id = 0;
  std::string name;
  std::string description;
};

// One access-control entry.
struct StoredAcl {
  int64_t id = 0;
  int64_t ownerId = 0;
  int64_t nodeId = 0;
  int64_t userId = 0;
  std::string userType = "user";
  std::string role;
};

// A role of the file service with its permissions (each 0 or 1).
struct PermissionRoleRecord {
  std::string name;
  std::string description;
  int status = 0;
  std::map<std::string, int> permissions;
};

// A fault report as received.
struct FaultReport {
  std::string account;
  std::string clientVersion;
  std::string osInfo;
  std::string fileName;
  std::string archive;
  std::string contentType;  // of the "files[]" part
};

// One call of the login-status or device-switch routes.
struct DeviceCall {
  std::string path;
  std::map<std::string, std::string> headers;  // the "x-device-*" and "x-client-version" values, decoded
  std::string body;
};

// The state of this area, a member of ServerState.
struct MiscState {
  std::vector<StoredRegion> regions{{1, "region-1", "default region"}, {2, "region-2", "second region"}};
  // Online editing ("/fileOnline/...").
  bool onlineEdit = true;
  std::string previewTypes = "doc;docx;xls;xlsx;ppt;pptx;pdf";
  std::string preeditTypes = "doc;docx;xls;xlsx";
  std::string sizeMax = "100";        // megabytes as text ("" none)
  std::map<int64_t, StoredAcl> acls;  // by id
  std::vector<PermissionRoleRecord> permissionRoles{
      {"viewer", "may view", 0, {{"browse", 1}, {"preview", 1}, {"download", 1}}},
      {"editor",
       "may edit",
       0,
       {{"browse", 1}, {"preview", 1}, {"download", 1}, {"upload", 1}, {"edit", 1}, {"Delete", 1}}},
  };
  // Roles of group members: group id -> member cloudUserId -> role.
  std::map<int64_t, std::map<int64_t, std::string>> groupRoles;
  // Login status by login name ("online" when not listed).
  std::map<std::string, std::string> loginStatus;
  std::vector<DeviceCall> deviceCalls;
  std::vector<FaultReport> faultReports;
};

}  // namespace devserver
