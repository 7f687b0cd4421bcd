// Small helpers of the logging, INI and cipher tests: a temporary folder, a
// scoped environment variable, file reading and a log configuration.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace logtest {

// A fresh temporary folder, removed with its content; a scoped environment
// variable; whole-file reads and writes: the helpers every test binary shares.
using TempFolder = vendrel::test::TempDir;
using vendrel::test::readFile;
using vendrel::test::ScopedEnv;
using vendrel::test::writeFile;

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A log4cpp configuration whose file appender writes bare messages, so the
// records can be compared byte for byte.
inline std::string logConfig(const std::string& priority) {
  return "log4cpp.rootCategory=" + priority +
         ", file\n"
         "log4cpp.appender.file=FileAppender\n"
         "log4cpp.appender.file.fileName=placeholder.log\n"
         "log4cpp.appender.file.layout=PatternLayout\n"
         "log4cpp.appender.file.layout.ConversionPattern=%m%n\n";
}

}  // namespace logtest
