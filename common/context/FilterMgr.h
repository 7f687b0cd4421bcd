#pragma once
// The name and content filter of uploads.
#include <string>

#include "common/VDCommonExport.h"

class UserContext;

// Rule types of addFilter, as matched against a lower-cased file name.
enum FilterRuleType : int {
  FilterRule_StartWith = 0,      // the name begins with the pattern
  FilterRule_EndWith = 1,        // the name ends with the pattern
  FilterRule_Contains = 2,       // "\" + name + "\" contains the pattern
  FilterRule_Name = 4,           // the name equals the pattern
  FilterRule_NameStartWith = 5,  // the name begins with the pattern
  FilterRule_NameEndWith = 6,    // the name ends with the pattern
  FilterRule_Extension = 7,      // the name ends with "." and the pattern
  FilterRule_NameContains = 8,   // the name has no "\" and contains the pattern
};

class VDCOMMON_API FilterMgr {
 public:
  FilterMgr();
  FilterMgr(const FilterMgr&);
  FilterMgr& operator=(const FilterMgr&);
  virtual ~FilterMgr();

  // 1: true when a rule matches the path's file name.
  virtual bool isFiltered(const std::wstring& path) = 0;
  // 2: adds a rule of a FilterRuleType (an empty text adds nothing); 0.
  virtual int addFilter(const std::wstring& text, int type) = 0;
  // 3: true when the content check marks the file as sensitive (only for
  // users on a monitored network with the endpoint-security client).
  virtual bool isKIA(const std::wstring& path) = 0;
  // 4: 0 for an acceptable file name; RC_NAME_INVALID (-9408) for an empty
  // name or one ending in "."; RC_NAME_TOO_LONG (-9024) from 247 characters.
  virtual int checkName(const std::wstring& path) = 0;

  // A new filter with the default rules, owned by the caller.
  static FilterMgr* create(UserContext* context);
  // True when the endpoint-security client EPG5.0 is installed here.
  static bool isGuardClientDevice();
};
