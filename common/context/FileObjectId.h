#pragma once
// The parameter record of every file-system operation: the object's ids,
// name, local path, file type and the id of the user context that owns it.
// An id of -1 means "not set".
#include <cstdint>
#include <string>
#include <utility>

struct FileObjectId {
  void setName(std::wstring value) { name = std::move(value); }
  void setLocalPath(std::wstring value) { localPath = std::move(value); }

  int64_t id = -1;         // server node id, or the local file id
  int64_t parentId = -1;   // id of the folder that holds the object
  std::wstring name;       // name without a path
  std::wstring localPath;  // full local path (local objects only)
  int fileType = 0;        // FILE_TYPE: 0 folder, 1 file
  int64_t ownerId = -1;    // owner of the object (the context's id)
};
