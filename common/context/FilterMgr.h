/*
 * Declares the abstract upload filter that FilterMgrImpl implements: name rules, a content check
 * and a separate test of the name's form.
 */
#pragma once
// The name and content filter of uploads.
#include <string>

#include "common/VDCommonExport.h"

class VDCOMMON_API FilterMgr {
 public:
  FilterMgr();
  FilterMgr(const FilterMgr&);
  FilterMgr& operator=(const FilterMgr&);
  virtual ~FilterMgr();

  virtual bool isFiltered(const std::wstring& path) = 0;               // 1
  virtual int addFilter(const std::wstring& text, int type) = 0;       // 2
  virtual bool isKIA(const std::wstring& path) = 0;                    // 3
  // 0 accepts the name; a refusal is an RC_NAME_ code.
  virtual int checkName(const std::wstring& path) = 0;                 // 4
};
