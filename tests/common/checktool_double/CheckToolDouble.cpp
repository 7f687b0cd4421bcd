// A stand-in for the outside content-check library, built only for tests.
// It reads the file it is given: a file holding "SENSITIVE-MARKER" is
// reported sensitive, one holding "NULL-RESULT" gets a null result, any
// other file a harmless verdict. Counters tell the tests what was called.
// Built without SetCheckEnv (CHECKTOOL_NO_ENV) it is a library missing an
// export.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#define CHECKTOOL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_envCalls{0};
std::atomic<int> g_checks{0};
std::atomic<int> g_releases{0};
std::atomic<int> g_outstanding{0};

std::string utf8Of(const wchar_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    uint32_t c = static_cast<uint32_t>(*text);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

char* copyOf(const char* text) {
  char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  if (out != nullptr) std::strcpy(out, text);
  ++g_outstanding;
  return out;
}

}  // namespace

#ifndef CHECKTOOL_NO_ENV
CHECKTOOL_EXPORT void SetCheckEnv(const char*, int) { ++g_envCalls; }
#endif

CHECKTOOL_EXPORT const char* CheckFile(const wchar_t* path, int, int, const char*, const char*, int) {
  ++g_checks;
  std::ifstream in(utf8Of(path), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.find("NULL-RESULT") != std::string::npos) return nullptr;
  if (content.find("SENSITIVE-MARKER") != std::string::npos)
    return copyOf("<CheckResult><Level>2</Level><ResultType>4</ResultType></CheckResult>");
  return copyOf("<CheckResult><Level>0</Level><ResultType>1</ResultType></CheckResult>");
}

CHECKTOOL_EXPORT void ReleaseMemory(const char* result) {
  ++g_releases;
  --g_outstanding;
  std::free(const_cast<char*>(result));
}

// 0: SetCheckEnv calls, 1: CheckFile calls, 2: ReleaseMemory calls,
// 3: results not given back.
CHECKTOOL_EXPORT int CheckToolDoubleCount(int which) {
  switch (which) {
    case 0:
      return g_envCalls.load();
    case 1:
      return g_checks.load();
    case 2:
      return g_releases.load();
    case 3:
      return g_outstanding.load();
    default:
      return -1;
  }
}
