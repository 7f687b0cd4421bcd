// The share links of uploaded mail-client attachments (tb_outlook in
// "outlook.db"). Programs outside the service write the rows (mail id, group
// id, local path) and read the links; the service only fills in the link of
// the row whose group finished uploading.
#pragma once

#include <memory>
#include <string>

#include "common/VDCommonExport.h"

class VDCOMMON_API OutlookTable {
 public:
  class Impl;

  // Opens (and when needed creates) the database at `path`. A failure is
  // logged; the object exists anyway and every update then fails with -9300.
  explicit OutlookTable(const std::wstring& path);
  ~OutlookTable();
  OutlookTable(const OutlookTable&) = delete;
  OutlookTable& operator=(const OutlookTable&) = delete;

  // Stores the link of the group's row: 0, also when no row has that group;
  // -9300 when the database fails.
  int updateShareLink(const std::wstring& groupId, const std::wstring& shareLink);

 private:
  std::shared_ptr<Impl> impl_;
};
