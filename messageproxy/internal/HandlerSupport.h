// Records and conversions shared by the handler's operation files.
#pragma once

#include <cstdint>
#include <string>

#include "idl/SevrinThriftService_types.h"
#include "net/records/JsonParser.h"
#include "net/records/Records.h"

namespace proxy {

// How a File_Node is filled from a folder entry.
enum class NodeSource {
  RemoteListing,  // listRemoteDir: extra types "computer" and "disk", version, permissions
  LocalListing,   // listLocalDir: no extra type, version or permissions
  CreatedFolder,  // createFolder, createFolderNoSync: extra type "computer" only
};

// The File_Node of one entry.
SevrinThriftService::File_Node toFileNode(const FILE_DIR_INFO& entry, NodeSource source);

// The File_Node answered when an operation fails: id -1, the rest defaults.
SevrinThriftService::File_Node failedFileNode();

// A user record before a query: quota -1, region -1, maximum versions -1,
// personal-space switch 1, the rest 0 or empty.
StorageUserInfo emptyUserInfo();

}  // namespace proxy
