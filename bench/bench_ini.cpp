// Reading a large user Config.ini: a file of three 1 MB lines beside the
// usual settings, read key by key the way a configuration is loaded (one
// call per key, 60 keys, a third of them missing). Prints the time of the
// first read (the one parse), and of the whole load for a file that has
// rested and for one that has just been written (within 100 ms: its text
// is compared at each read instead of trusting its stamp). The file lives in a private
// temporary folder reached through drive Z: ("/").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/InIHelper.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::wstring windowsForm(const std::string& native) {
  std::wstring path = L"Z:";
  for (char c : native) path += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return path;
}

// The keys of one configuration load: the settings of the file and some
// that it lacks.
std::vector<std::pair<std::wstring, std::wstring>> loadKeys() {
  std::vector<std::pair<std::wstring, std::wstring>> keys;
  for (int i = 0; i < 40; ++i) keys.emplace_back(L"SETTING" + std::to_wstring(i % 8), L"Key" + std::to_wstring(i));
  for (int i = 0; i < 20; ++i) keys.emplace_back(L"MISSING", L"Key" + std::to_wstring(i));
  return keys;
}

double timeLoad(const std::wstring& path) {
  const auto keys = loadKeys();
  CInIHelper ini(path);
  size_t found = 0;
  const Clock::time_point start = Clock::now();
  for (const auto& k : keys) found += ini.GetString(k.first, k.second, L"").size();
  const double ms = millisecondsSince(start);
  if (found == 0) std::fprintf(stderr, "no key was found\n");
  return ms;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vendrel-bench-ini-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  const std::string native = folder + "/Config.ini";
  const std::wstring path = windowsForm(native);

  std::string text;
  for (int s = 0; s < 8; ++s) {
    text += "[SETTING" + std::to_string(s) + "]\n";
    for (int i = s; i < 40; i += 8) text += "Key" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
  }
  text += "[CUSTOM]\n";
  for (int i = 0; i < 3; ++i) text += "Big" + std::to_string(i) + "=" + std::string(1024 * 1024, 'a' + i) + "\n";
  FILE* f = std::fopen(native.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) return 1;

  // The first read of a file: its one parse.
  const std::string first = folder + "/Config-first.ini";
  std::filesystem::copy_file(native, first);
  ::usleep(300 * 1000);
  const Clock::time_point parseStart = Clock::now();
  CInIHelper(windowsForm(first)).GetString(L"SETTING0", L"Key0", L"");
  const double parse = millisecondsSince(parseStart);
  // Just written: the stamp cannot vouch for the text yet, its text is
  // compared at each read.
  const double fresh = timeLoad(path);
  const double freshAgain = timeLoad(path);
  const double freshPerKey = freshAgain / static_cast<double>(loadKeys().size());
  // A file that has rested, as a user's file usually has: its stamp
  // vouches for the parse. A new process (no parse known) is stood for by
  // a new file name.
  const std::string older = folder + "/Config-old.ini";
  std::filesystem::copy_file(native, older);
  ::usleep(300 * 1000);
  const double settled = timeLoad(windowsForm(older));
  const double settledAgain = timeLoad(windowsForm(older));

  std::printf("Config.ini of %.1f MB, %zu key reads per load\n", static_cast<double>(text.size()) / (1024 * 1024),
              loadKeys().size());
  std::printf("  first read (the parse):       %8.1f ms\n", parse);
  std::printf("  just written, first load:     %8.1f ms\n", fresh);
  std::printf("  just written, next load:      %8.1f ms (%.2f ms per key)\n", freshAgain, freshPerKey);
  std::printf("  rested file, first load:      %8.1f ms\n", settled);
  std::printf("  rested file, next load:       %8.3f ms\n", settledAgain);
  std::filesystem::remove_all(folder);
  return 0;
}
