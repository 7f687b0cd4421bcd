// Helpers of the task-table tests: Windows-form paths of a temporary folder
// (through the "Z:" drive that maps "/"), record builders and a direct
// connection to a database file for checks behind the tables' backs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/transfer/TransTaskRecords.h"
#include "foundation/CppSQLite3.h"
#include "foundation/Utility.h"
#include "tests/support/RawDb.h"
#include "tests/support/TestSupport.h"

namespace tabletest {

// The Windows form of a native absolute path on the drive "Z:" ("/").
inline std::wstring winPath(const std::string& native) {
  return L"Z:" + Utility::replaceAllW(Utility::utf8ToWide(native), L"/", L"\\");
}

inline std::shared_ptr<st_AsyncTransRootNode> root(const std::wstring& group, int status, int fileType = 1,
                                                   int type = ATT_Upload, int64_t size = 0) {
  auto node = std::make_shared<st_AsyncTransRootNode>();
  node->groupId = group;
  node->source = L"C:\\src\\" + group;
  node->parent = L"42";
  node->name = group;
  node->type = type;
  node->fileType = fileType;
  node->status = status;
  node->size = size;
  node->userName = L"user";
  node->userId = 7;
  return node;
}

inline std::shared_ptr<st_AsyncTransDetailNode> detail(const std::wstring& source, const std::wstring& parent,
                                                       int status, int statusEx, int64_t size, int fileType = 1) {
  auto node = std::make_shared<st_AsyncTransDetailNode>();
  node->source = source;
  node->parent = parent;
  node->name = Utility::getFileName(source);
  node->fileType = fileType;
  node->status = status;
  node->statusEx = statusEx;
  node->size = size;
  return node;
}

// A connection of its own to a database file, for checks and changes the
// tables do not offer.
using vendrel::test::RawDb;

}  // namespace tabletest
