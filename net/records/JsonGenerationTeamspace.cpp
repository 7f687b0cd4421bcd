// Body writers of teamspaces and the trash.
#include "net/records/Conversions.h"
#include "net/records/JsonGeneration.h"
#include "net/records/internal/JsonGenerationCommon.h"

using namespace bodytext;

// The body that lists all teamspaces; the keyword only when not empty.
int JsonGeneration::genListTeamspacesParam(const std::string& keyword, int limit, int64_t offset,
                                           const std::string& field, const std::string& direction,
                                           DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  if (!keyword.empty()) {
    root["keyword"] = text(keyword);
  }
  root["limit"] = integer(limit);
  root["offset"] = integer(offset);
  root["order"] = singleOrderArray(field, direction);
  return finish(root, out);
}

// The body that lists a user's teamspaces.
int JsonGeneration::genListTeamspaceByUserParam(int64_t userId, int limit, int64_t offset, const std::string& field,
                                                const std::string& direction, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["limit"] = integer(limit);
  root["offset"] = integer(offset);
  root["order"] = singleOrderArray(field, direction);
  root["userId"] = integer(userId);
  return finish(root, out);
}

// The body that creates or changes a teamspace; a negative region is left out.
int JsonGeneration::genCreateOrUpdateTeamspaceParam(const std::string& name, const std::string& description,
                                                    int64_t spaceQuota, TeamspaceStatus status, int maxVersions,
                                                    int maxMembers, int regionId, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  if (!description.empty()) {
    root["description"] = text(description);
  }
  root["maxMembers"] = integer(maxMembers);
  root["maxVersions"] = integer(maxVersions);
  root["name"] = text(name);
  if (regionId >= 0) {
    root["regionId"] = integer(regionId);
  }
  root["spaceQuota"] = integer(spaceQuota);
  root["status"] = integer(static_cast<int>(status));
  return finish(root, out);
}

// The body that sets a teamspace's extended attribute.
int JsonGeneration::genSetTeamspaceExtAttributeParam(const std::string& name, const std::string& value,
                                                     DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["name"] = text(name);
  root["value"] = text(value);
  return finish(root, out);
}

// The body that adds one member to a teamspace.
int JsonGeneration::genAddTeamspaceMemberParam(TeamspaceRoleType teamRole, const std::string& role, int64_t memberId,
                                               TeamspaceMemberType memberType, DATA_BUFFER_STRU& out) {
  Json::Value member(Json::objectValue);
  member["id"] = integer(memberId);
  member["type"] = text(teamspaceMemberTypeToString(memberType));
  Json::Value root(Json::objectValue);
  root["member"] = member;
  root["role"] = text(role);
  root["teamRole"] = text(teamspaceRoleToString(teamRole));
  return finish(root, out);
}

// The body that adds several users to a teamspace.
int JsonGeneration::genAddTeamspaceMembers(const std::string& role, std::vector<int64_t> userIds,
                                           DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["role"] = text(role);
  root["userIds"] = integerArray(userIds);
  return finish(root, out);
}

// The body that changes the role of several members.
int JsonGeneration::genChangeTeamspaceMembersRole(const std::string& role, std::vector<int64_t> memberIds,
                                                  DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["memberIds"] = integerArray(memberIds);
  root["role"] = text(role);
  return finish(root, out);
}

// The body that removes several members.
int JsonGeneration::genDeleteTeamspaceMembers(std::vector<int64_t> memberIds, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["memberIds"] = integerArray(memberIds);
  return finish(root, out);
}

// The body that changes one membership.
int JsonGeneration::genUpdateTeamspaceMemberParam(TeamspaceRoleType teamRole, const std::string& role,
                                                  DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["role"] = text(role);
  root["teamRole"] = text(teamspaceRoleToString(teamRole));
  return finish(root, out);
}

// The body that lists a teamspace's members; the keyword only when not empty.
int JsonGeneration::genListTeamspacesMembersParam(const std::string& keyword, TeamspaceRoleType teamRole, int limit,
                                                  int64_t offset, const std::string& field,
                                                  const std::string& direction, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  if (!keyword.empty()) {
    root["keyword"] = text(keyword);
  }
  root["limit"] = integer(limit);
  root["method"] = text("dept");
  root["offset"] = integer(offset);
  root["order"] = singleOrderArray(field, direction);
  root["teamRole"] = text(teamspaceRoleToString(teamRole));
  return finish(root, out);
}

// The body that lists shared departments.
int JsonGeneration::genListSharedepat(DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["method"] = text("dept");
  return finish(root, out);
}

// The body that lists the trash.
int JsonGeneration::genListTrashFileParam(int limit, int64_t offset, const std::string& field,
                                          const std::string& direction, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["limit"] = integer(limit);
  root["offset"] = integer(offset);
  root["order"] = singleOrderArray(field, direction);
  return finish(root, out);
}

// The body that deletes or restores selected trash nodes.
int JsonGeneration::genTrashFileBatch(std::vector<int64_t> nodeIds, DATA_BUFFER_STRU& out, bool autoRename) {
  Json::Value root(Json::objectValue);
  if (autoRename) {
    root["autoRename"] = true;
  }
  root["nodeIds"] = text(idListText(nodeIds));
  return finish(root, out);
}

// The body that restores trash nodes into a given folder.
int JsonGeneration::genTrashFileBatchToDestFolder(const std::string& nodeIds, const int64_t& destFolderId,
                                                  DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["autoRename"] = true;
  root["destFolderId"] = integer(destFolderId);
  root["nodeIds"] = text(nodeIds);
  return finish(root, out);
}

// The body of the task that empties or restores the whole trash.
int JsonGeneration::genTrashFileTask(const std::string& srcOwnerId, const std::string& type, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["srcOwnerId"] = text(srcOwnerId);
  root["type"] = text(type);
  return finish(root, out);
}
