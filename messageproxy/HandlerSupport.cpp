/*
 * Builds the replies' plain records: one converter from directory entries to thrift nodes, and two
 * placeholder values with fixed fields.
 */
#include "messageproxy/internal/HandlerSupport.h"

#include "foundation/Utility.h"

namespace proxy {

// Fields that the given source does not set keep the values of File_Node's constructor.
SevrinThriftService::File_Node toFileNode(const FILE_DIR_INFO& entry, NodeSource source) {
  SevrinThriftService::File_Node node;
  node.id = entry.id;
  node.parent = entry.parent;
  node.name = Utility::wideToUtf8(entry.name);
  node.type = entry.type;
  node.size = entry.size;
  node.mtime = entry.modifiedAt;
  node.ctime = entry.createdAt;
  node.flags = entry.flags;
  switch (source) {
    case NodeSource::RemoteListing:
      // The match is exact and case-sensitive; any other text gives 0.
      node.extraType = entry.extraType == L"computer" ? 1 : entry.extraType == L"disk" ? 2 : 0;
      node.version = "V" + std::to_string(entry.versions);
      node.premission = entry.permissions;
      node.setAuthor = entry.setAuthor;
      break;
    case NodeSource::LocalListing:
      break;
    case NodeSource::CreatedFolder:
      // Unlike in a remote listing, "disk" gives 0 here.
      node.extraType = entry.extraType == L"computer" ? 1 : 0;
      break;
  }
  return node;
}

// Only the id, -1, tells this node from a default-constructed one.
SevrinThriftService::File_Node failedFileNode() {
  SevrinThriftService::File_Node node;
  node.id = -1;
  return node;
}

// Three fields get -1, but perSpaceSwitch gets 1.
StorageUserInfo emptyUserInfo() {
  StorageUserInfo info;
  info.spaceQuota = -1;
  info.regionId = -1;
  info.maxVersions = -1;
  info.perSpaceSwitch = 1;
  return info;
}

}  // namespace proxy
