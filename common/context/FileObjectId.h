#pragma once
// The parameter record of a file-system object: its ids, name, local path,
// file type and the id of the user context that owns it.
#include <cstdint>
#include <string>

#include "common/VDCommonExport.h"

struct VDCOMMON_API FileObjectId {
  FileObjectId();

  void setName(std::wstring value) { name = std::move(value); }
  void setLocalPath(std::wstring value) { localPath = std::move(value); }

  int64_t id;
  int64_t parentId;
  std::wstring name;
  std::wstring localPath;
  int fileType;
  int64_t ownerId;
};
