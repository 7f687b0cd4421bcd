#pragma once
// Escaping of text values that stand inside single-quoted SQL literals and
// LIKE patterns whose escape character is "/".

#include "foundation/FoundationExport.h"

#include <string>

class VDFOUNDATION_API CppSQLiteUtility {
 public:
  // Returns the text as UTF-8 with every single quote doubled.
  static std::string formatSqlStr(const std::wstring& text);
  static std::string formatSqlStr(const std::string& text);

  // Returns the text as UTF-8 prepared for a LIKE pattern with escape
  // character "/": % [ ] ^ _ & ( ) get a "/" before them and single quotes
  // are doubled.
  static std::string formaSqlLikeStr(const std::wstring& text);
  static std::string formaSqlLikeStr(const std::string& text);

  // Undoes formaSqlLikeStr; returns UTF-8.
  static std::string unformaSqlLikeStr(const std::wstring& text);
  static std::string unformaSqlLikeStr(const std::string& text);
};
