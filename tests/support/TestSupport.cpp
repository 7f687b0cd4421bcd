// Helpers shared by every test binary.
#include "tests/support/TestSupport.h"

#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Path.h"

namespace vendrel {
namespace test {

namespace {

// Returns 0 even when remove() fails, because any other value would stop the walk and leave the
// rest of the tree.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty or relative TMPDIR is passed over, so path_ is absolute. Trailing slashes go next:
  // "/var/tmp//" becomes "/var/tmp".
  std::string base = (tmp != nullptr && *tmp == '/') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/vendrel-test-XXXXXX";
  // mkdtemp() writes the chosen name over the X's, so it needs a writable, terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Make every folder writable first so that read-only test folders go too.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        // Deleting an entry needs write permission on its folder. The other mode bits stay: 0555
        // becomes 0755.
        if (type == FTW_D || type == FTW_DP) chmod(p, (st->st_mode & 07777) | S_IRWXU);
        return 0;
      },
      32, FTW_PHYS);
  // FTW_DEPTH reports a folder after its content, when it is empty and can be removed.
  nftw(path_.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  // had_ keeps a variable that was set but empty apart from one that was not set, so the
  // destructor can restore either state.
  if (const char* old = std::getenv(name.c_str())) {
    had_ = true;
    old_ = old;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(const std::string& name) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
    had_ = true;
    old_ = old;
  }
  unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Creates the folders, then sets the variables, and reloads the drive table last so that it sees
// them. Letters "cd" give "C=<base>/driveC;D=<base>/driveD;Z=/".
TestDrives::TestDrives(const std::string& letters, bool withRootDrive) {
  std::string table;
  for (char c : letters) {
    char letter = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string root = base_.file(std::string("drive") + letter);
    mkdir(root.c_str(), 0755);
    roots_[letter] = root;
    if (!table.empty()) table += ";";
    table += std::string(1, letter) + "=" + root;
  }
  if (withRootDrive && roots_.count('Z') == 0) table += std::string(table.empty() ? "" : ";") + "Z=/";
  programDir_ = base_.file("program");
  mkdir(programDir_.c_str(), 0755);
  // With a drive C: the folder exists already and the mkdir() below fails harmlessly; without one,
  // HOME gets a folder of its own.
  std::string home = roots_.count('C') ? roots_['C'] : base_.file("home");
  mkdir(home.c_str(), 0755);
  env_.push_back(new ScopedEnv("VENDREL_DRIVES", table));
  env_.push_back(new ScopedEnv("VENDREL_PROGRAM_DIR", programDir_));
  env_.push_back(new ScopedEnv("HOME", home));
  env_.push_back(new ScopedEnv("XDG_CONFIG_HOME", home + "/.config"));
  // The process id and the six characters mkdtemp() chose keep the names of parallel tests, and of
  // several objects in one process, apart.
  std::string prefix = "vdtest" + std::to_string(getpid()) + "_" + base_.path().substr(base_.path().size() - 6) + "_";
  env_.push_back(new ScopedEnv("VENDREL_SHM_PREFIX", prefix));
  shmPrefix_ = prefix;
  env_.push_back(new ScopedEnv("VENDREL_DRIVE_FREE"));
  env_.push_back(new ScopedEnv("programdata"));
  platform::reloadDriveTable();
}

TestDrives::~TestDrives() {
  // Shared memory the test's programs made under the private prefix (a
  // program that was killed leaves its login record behind).
  std::error_code error;
  // The error_code overloads end the sweep quietly when /dev/shm cannot be read, instead of
  // throwing from a destructor.
  for (std::filesystem::directory_iterator it("/dev/shm", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, shmPrefix_.size(), shmPrefix_) == 0) ::shm_unlink(("/" + name).c_str());
  }
  // Undone in reverse order of setting. The table is reloaded while base_ still exists, since
  // members are destroyed after this body.
  for (auto it = env_.rbegin(); it != env_.rend(); ++it) delete *it;
  platform::reloadDriveTable();
}

// Folds lower case as the constructor does, so root('c') finds 'C'. A letter without a folder of
// its own, such as the added Z:, gives an empty string.
std::string TestDrives::root(char letter) const {
  auto it = roots_.find(static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter));
  return it == roots_.end() ? std::string() : it->second;
}

std::wstring TestDrives::windowsPath(char letter, const std::wstring& rest) {
  std::wstring out;
  out.push_back(static_cast<wchar_t>(letter));
  out += L":\\";
  out += rest;
  return out;
}

ScopedClock::ScopedClock(platform::Clock& clock) { platform::setClock(&clock); }

ScopedClock::~ScopedClock() { platform::setClock(nullptr); }

FrozenClock::FrozenClock(platform::ManualClock& clock) : clock_(clock), previous_(&platform::currentClock()) {
  platform::setClock(&clock_);
}

FrozenClock::~FrozenClock() {
  // Comes before the advance, so that a thread it wakes finds the previous clock when it asks for
  // the current one.
  platform::setClock(previous_);
  clock_.advance(3600 * 1000);
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // Asks once more, as the condition may have come true since the loop tested it.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An empty file sets failbit on `s` here, but str() still returns the empty string.
  s << in.rdbuf();
  return s.str();
}

bool nativeExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace test
}  // namespace vendrel
