// The error-message table: a description and an advice for each error code,
// read once from the error file of the UI language ("Language\ChineseError.ini"
// or "Language\EnglishError.ini" in the program folder).
#pragma once

#include <map>
#include <string>

class ErrorConfMgr {
 public:
  virtual ~ErrorConfMgr();
  // Reads the error file of the current language into the table. Returns 0,
  // or -1 when the file does not exist (the table stays empty).
  virtual int load() = 0;
  // The description of `code`; else, for a code of a family (the transport
  // codes -2001 to -2099, the HTTP codes -1401 to -1499 and -1501 to
  // -1599), the description of the family's head (-2000, -1400, -1500);
  // else the default description.
  virtual std::wstring getDescription(int code) = 0;
  // The advice of `code`, found the same way.
  virtual std::wstring getAdvice(int code) = 0;
};

class ErrorConfMgrImpl : public ErrorConfMgr {
 public:
  // Builds the empty table and loads it.
  ErrorConfMgrImpl();

  int load() override;
  std::wstring getDescription(int code) override;
  std::wstring getAdvice(int code) override;

  // The process-wide table, created (and loaded) on the first call; later
  // calls, from any thread, see the finished table. Never deleted.
  static ErrorConfMgr* getInstance();

  // The path of the error file of the current UI language.
  static std::wstring errorFilePath();

 private:
  std::wstring defaultDescription_;
  std::wstring defaultAdvice_;
  std::map<int, std::wstring> descriptions_;
  std::map<int, std::wstring> advices_;
};
