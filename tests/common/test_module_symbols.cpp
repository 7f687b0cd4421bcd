// The shared libraries export their interfaces and nothing else: the copy of
// the foundation inside each (its own logging state) and the helpers private
// to a module stay hidden, so one module never binds to another's copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// The demangled names of the functions and objects that a library in the
// program folder exports (nm -D --defined-only -C).
std::set<std::string> exportedNames(const std::string& library) {
  std::set<std::string> names;
  const std::string command =
      "nm -D --defined-only -C '" + std::string(VENDREL_TEST_PROGRAM_DIR) + "/" + library + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "<address> <kind> <name>"
    const size_t kind = text.find(' ');
    if (kind == std::string::npos || kind + 3 > text.size()) continue;
    names.insert(text.substr(kind + 3));
  }
  pclose(pipe);
  return names;
}

// True when some name starts with `prefix`.
bool anyStartsWith(const std::set<std::string>& names, const std::string& prefix) {
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace

TEST(ModuleSymbols, LibrariesExportTheirInterfacesOnly) {
  struct Case {
    const char* library;
    std::vector<std::string> exported;
    std::vector<std::string> hidden;
  } cases[] = {
      // The clock selection and the last error are the parts of the platform
      // every module exports, so that all of them bind to one of each.
      {"libVDNet.so",
       {"RestClient::initialize", "JsonParser::", "HttpRequest::requestPerform", "platform::currentClock",
        "platform::setClock", "platform::GetLastError", "platform::SetLastError"},
       {"CLogAssist::", "IniFile::", "restops::", "bodytext::", "platform::toNativePath", "platform::GetTickCount"}},
      {"libVDCommon.so",
       {"platform::currentClock", "platform::GetLastError"},
       {"CLogAssist::", "IniFile::", "vdcommon::", "platform::toNativePath", "RestClient::"}},
  };
  for (const Case& c : cases) {
    const std::set<std::string> names = exportedNames(c.library);
    ASSERT_FALSE(names.empty()) << c.library << " has no symbol table to read";
    for (const std::string& prefix : c.exported)
      EXPECT_TRUE(anyStartsWith(names, prefix)) << c.library << ": " << prefix;
    for (const std::string& prefix : c.hidden)
      EXPECT_FALSE(anyStartsWith(names, prefix)) << c.library << ": " << prefix;
  }
}
