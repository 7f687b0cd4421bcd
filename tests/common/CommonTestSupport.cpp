/*
 * Builds the surroundings of a user-context test and takes them down again. SetUp prepares the
 * private drives and then fetches the hub; a test may then start the fake server, whose address
 * and CA file go into the configuration of the default context, created on demand. The helpers
 * that add users or issue tokens work on that server, so startServer() comes before them. The
 * recording notification manager keeps its list under a mutex and gives out copies.
 */
#include "tests/common/CommonTestSupport.h"

#include <filesystem>

#include "common/context/ConfigureMgr.h"
#include "net/records/JsonParser.h"
#include "platform/Path.h"
#include "platform/Text.h"

namespace contexttest {

std::wstring wide(const std::string& text) { return platform::utf8ToWide(text.data(), text.size()); }

std::string narrow(const std::wstring& text) { return platform::wideToUtf8(text.data(), text.size()); }

LastAccessTerminal FakeUserInfoMgr::getLastAccessTerminal() { return LastAccessTerminal(); }

DeclarationInfo FakeUserInfoMgr::getDeclaration() { return DeclarationInfo(); }

// Answers 0 whatever is posted, so the poster goes on as after a success.
int RecordingNotifyMgr::notify(const NOTIFY_PARAM& param) {
  std::lock_guard<std::mutex> guard(mutex_);
  posted_.push_back(param);
  return 0;
}

// Returns a copy made under the lock, so a test can walk through it while other threads still
// post.
std::vector<NOTIFY_PARAM> RecordingNotifyMgr::posted() {
  std::lock_guard<std::mutex> guard(mutex_);
  return posted_;
}

std::vector<std::wstring> RecordingNotifyMgr::textsOf(int code) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::wstring> texts;
  for (const NOTIFY_PARAM& p : posted_)
    if (p.code == code) texts.push_back(p.param1);
  return texts;
}

// The drives come first because the configuration files are copied into their program folder, and
// both files are in place before the hub is asked for. copy_file throws when a source is missing
// or the target already exists.
void ContextFixture::SetUp() {
  drives.reset(new vendrel::test::TestDrives("C"));
  for (const char* name : {"Config.ini", "log4cpp.conf"}) {
    std::filesystem::copy_file(std::string(VENDREL_SOURCE_DIR) + "/foundation/dist/" + name,
                               drives->programDir() + "/" + name);
  }
  hub = UserContextMgr::getInstance();
}

// The order matters: the hub is released while the clock, server and drives still exist, and the
// library lets go of the clock before the object it points to is destroyed.
void ContextFixture::TearDown() {
  UserContextMgr::releaseInstance();
  hub = nullptr;
  platform::setClock(nullptr);
  clock.reset();
  server.reset();
  drives.reset();
}

// With the default of 0 an existing context keeps its id and type: after ownSpace(7), the plain
// ownSpace() in pointAtServer() still returns the context with id 7.
UserContext* ContextFixture::ownSpace(int64_t userId) {
  UserContext* context = hub->getDefaultUserContext();
  if (context == nullptr) context = hub->createUserContext(-1000);
  if (userId > 0) {
    context->setContextId(userId);
    context->setParentId(0);
    context->setType(UserContext_OwnSpace);
  }
  return context;
}

void ContextFixture::startServer() {
  devserver::Options options;
  options.certDir = drives->base().file("certs");
  server.reset(new devserver::DevServer(options));
  server->keepBodies();  // the tests read the bodies the server received
  server->start();
  pointAtServer();
}

// Needs a server, as it reads the address from it. SSL is on, hence the CA file of the fake server
// itself.
void ContextFixture::pointAtServer() {
  const std::wstring url = wide(server->baseUrl(devserver::Service::Cloudapp));
  const std::wstring ca = wide(server->caCertFile());
  ownSpace()->getConfigureMgr()->updateConfigure([&](Configure& c) {
    c.serverUrl = url;
    c.caPath = ca;
    c.useSSL = true;
    c.requestConnectTimeOut = 10;
    c.requestTimeOut = 30;
  });
}

// The password is always "secret", for tests that also log in as this user.
devserver::TokenPair ContextFixture::newUserTokens(const std::string& name, bool declarationSigned) {
  devserver::Seeding seed(*server);
  devserver::Account account =
      seed.addUser(name, "secret", [&](devserver::Account& a) { a.declarationSigned = declarationSigned; });
  return seed.issueTokens(account.cloudUserId);
}

// The library receives a plain pointer while the fixture keeps ownership, so the returned
// reference must not be used after TearDown.
platform::ManualClock& ContextFixture::manualClock(uint64_t startTick) {
  clock.reset(new platform::ManualClock(platform::FILETIME_UNIX_EPOCH, startTick));
  platform::setClock(clock.get());
  return *clock;
}

// Overwriting lets a test call this again to exchange the shipped library file for the double, or
// the reverse.
void ContextFixture::installDeviceLibrary(bool useDouble) {
  const std::string from = useDouble ? std::string(VENDREL_TEST_DEZU_DOUBLE_DIR) + "/libDezuMiniLib.so"
                                     : std::string(VENDREL_TEST_PROGRAM_DIR) + "/libDezuMiniLib.so";
  std::filesystem::copy_file(from, drives->programDir() + "/libDezuMiniLib.so",
                             std::filesystem::copy_options::overwrite_existing);
}

devserver::Account ContextFixture::addServerUser(const std::string& name, const std::string& password,
                                                 const std::function<void(devserver::Account&)>& change) {
  return seed().addUser(name, password, change);
}

// A missing log folder gives an empty text instead of an exception, through the error code.
// Subfolders are not searched, and the order of the files is unspecified, so look for single
// messages rather than a sequence across files.
std::string ContextFixture::allLogText() const {
  std::string text;
  const std::string folder = native(L"C:\\.config\\Vendrel\\Log");
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) text += vendrel::test::readFile(entry.path().string());
  }
  return text;
}

std::wstring ContextFixture::userDataRoot() const { return L"C:\\.config\\Vendrel\\UserData"; }

std::string ContextFixture::native(const std::wstring& path) { return platform::toNativePath(path); }

}  // namespace contexttest
