// Helpers shared by every test binary: temporary folders, scoped environment
// variables, a private drive table and program folder, and waiting on a
// condition.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ManualClock.h"

namespace vendrel {
namespace test {

// A fresh folder under TMPDIR (or /tmp), removed with all its content when
// the object goes away. Symbolic links inside are removed, not followed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Native path of the folder (no trailing "/").
  const std::string& path() const { return path_; }

  // Native path of `relative` inside the folder.
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Sets (or, with `unset`, removes) an environment variable for the lifetime
// of the object and restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  explicit ScopedEnv(const std::string& name);  // unsets it
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A private drive table: each letter maps to its own subfolder of a
// temporary folder (VENDREL_DRIVES), with Z: = "/" added unless
// `withRootDrive` is false (so that every native path keeps a Windows form,
// as with the default table); the program folder is another one
// (VENDREL_PROGRAM_DIR), HOME and XDG_CONFIG_HOME point inside drive C:, and
// shared-memory names get a private prefix (VENDREL_SHM_PREFIX). Everything
// is restored and removed afterwards.
class TestDrives {
 public:
  explicit TestDrives(const std::string& letters = "C", bool withRootDrive = true);
  ~TestDrives();
  TestDrives(const TestDrives&) = delete;
  TestDrives& operator=(const TestDrives&) = delete;

  // Native folder of drive `letter` (e.g. 'C').
  std::string root(char letter) const;

  // Native program folder.
  const std::string& programDir() const { return programDir_; }

  // The temporary folder that holds all of it.
  const TempDir& base() const { return base_; }

  // Windows form of a path on a drive: windowsPath('C', "a\\b") = L"C:\\a\\b".
  static std::wstring windowsPath(char letter, const std::wstring& rest);

 private:
  TempDir base_;
  std::map<char, std::string> roots_;
  std::string shmPrefix_;
  std::string programDir_;
  std::vector<ScopedEnv*> env_;
};

// Installs a clock (usually a platform::ManualClock) for the scope and puts
// the system clock back at its end.
class ScopedClock {
 public:
  explicit ScopedClock(platform::Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// Freezes the process's clock for the scope: `clock` takes the place of the
// clock there was, which is back at the scope's end, and `clock` then moves
// on an hour, releasing any thread that began to wait on it meanwhile. A
// frozen clock must outlive every thread that may have read it (a static of
// the test).
class FrozenClock {
 public:
  explicit FrozenClock(platform::ManualClock& clock);
  ~FrozenClock();
  FrozenClock(const FrozenClock&) = delete;
  FrozenClock& operator=(const FrozenClock&) = delete;

 private:
  platform::ManualClock& clock_;
  platform::Clock* previous_;
};

// Waits until `pred` is true, checking again after short pauses, for at most
// `timeout`. Returns pred()'s last answer.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Writes `content` into the native file `path` (created or replaced).
void writeFile(const std::string& path, const std::string& content);

// Reads the native file `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

// True when the native path exists (a link counts, without following it).
bool nativeExists(const std::string& path);

}  // namespace test
}  // namespace vendrel
