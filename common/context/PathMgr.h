#pragma once
// The path manager of a user context: the identifier record of the
// context's root folder.
#include "common/VDCommonExport.h"
#include "common/context/FileObjectId.h"

class UserContext;

class VDCOMMON_API PathMgr {
 public:
  PathMgr();
  PathMgr(const PathMgr&);
  PathMgr& operator=(const PathMgr&);
  virtual ~PathMgr();

  // 1: the root folder: ids -1, empty name and path, type 0, the context's
  // id as owner.
  virtual FileObjectId getRootPath() = 0;

  static PathMgr* create(UserContext* context);
};
