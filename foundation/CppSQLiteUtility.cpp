/*
 * Rewrites strings by running one whole-string replacement after another, with no state kept
 * between calls. The wide overloads convert to UTF-8 last; the narrow ones never convert.
 */
#include "foundation/CppSQLiteUtility.h"

#include "foundation/Utility.h"

namespace {

// Characters that a LIKE pattern escapes with "/", in the order of the passes;
// the single quote comes last and is doubled instead.
const char kLikeSpecials[] = {'%', '[', ']', '^', '_', '&', '(', ')'};

}  // namespace

std::string CppSQLiteUtility::formatSqlStr(const std::wstring& text) {
  // The enclosing quotes are left to the caller: it's becomes it''s, and empty text stays empty.
  return Utility::wideToUtf8(Utility::replaceAllW(text, L"'", L"''"));
}

// No conversion happens here, so the result is UTF-8 only if the input is.
std::string CppSQLiteUtility::formatSqlStr(const std::string& text) { return Utility::replaceAll(text, "'", "''"); }

std::string CppSQLiteUtility::formaSqlLikeStr(const std::wstring& text) {
  std::wstring result = text;
  for (char c : kLikeSpecials) {
    const std::wstring plain(1, static_cast<wchar_t>(c));
    // The slash is not in kLikeSpecials, so later passes leave added slashes alone: 5%_ becomes
    // 5/%_, then 5/%/_.
    result = Utility::replaceAllW(result, plain, L"/" + plain);
  }
  return Utility::wideToUtf8(Utility::replaceAllW(result, L"'", L"''"));
}

std::string CppSQLiteUtility::formaSqlLikeStr(const std::string& text) {
  std::string result = text;
  for (char c : kLikeSpecials) {
    const std::string plain(1, c);
    result = Utility::replaceAll(result, plain, "/" + plain);
  }
  return Utility::replaceAll(result, "'", "''");
}

std::string CppSQLiteUtility::unformaSqlLikeStr(const std::wstring& text) {
  std::wstring result = text;
  for (char c : kLikeSpecials) {
    const std::wstring plain(1, static_cast<wchar_t>(c));
    // A slash goes only when a listed character follows it: a/b/% becomes a/b%.
    result = Utility::replaceAllW(result, L"/" + plain, plain);
  }
  return Utility::wideToUtf8(Utility::replaceAllW(result, L"''", L"'"));
}

std::string CppSQLiteUtility::unformaSqlLikeStr(const std::string& text) {
  std::string result = text;
  for (char c : kLikeSpecials) {
    const std::string plain(1, c);
    result = Utility::replaceAll(result, "/" + plain, plain);
  }
  return Utility::replaceAll(result, "''", "'");
}
