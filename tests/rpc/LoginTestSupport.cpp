/*
 * Gives each login test its own world: the constructor fills a private program folder, starts the
 * fake cloud server and appends that server's address and certificate to the folder's Config.ini.
 * The program under test learns its ports and event prefix from environment variables, so these
 * must be set before it is started. Starting and logging in go through the RPC helpers, which may
 * move to another port; uiPort and proxyPort then change, and tests have to read them afterwards.
 * The remaining helpers inspect the requests the server recorded and the files the program left.
 */
#include "tests/rpc/LoginTestSupport.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/context/CredentialMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/Utility.h"

namespace rpctest {

// Members are built in the order of their declarations: the held ports first, then the numbers
// copied from them, then the variables made from those numbers. Reordering the declarations in the
// header would read ports that do not exist yet.
LoginServerFixture::LoginServerFixture()
    : uiPort(uiHold_.port()),
      proxyPort(proxyHold_.port()),
      uiPortEnv_("VENDREL_UI_PORT", std::to_string(uiPort)),
      proxyPortEnv_("VENDREL_PROXY_PORT", std::to_string(proxyPort)),
      eventPrefixEnv_("VENDREL_EVENT_PREFIX", uniqueEventPrefix()) {
  copyProgramFiles(drives.programDir());
  std::filesystem::copy_file(std::string(VENDREL_TEST_PROGRAM_DIR) + "/libDezuMiniLib.so",
                             drives.programDir() + "/libDezuMiniLib.so",
                             std::filesystem::copy_options::overwrite_existing);
  devserver::Options options;
  options.certDir = drives.base().file("certs");
  server.reset(new devserver::DevServer(options));
  server->start();
  const std::string config = drives.programDir() + "/Config.ini";
  // The old text is read in full before the file is rewritten, so the shipped settings stay and
  // the [NETWORK] section follows them.
  vendrel::test::writeFile(
      config, vendrel::test::readFile(config) +
                  "\n[NETWORK]\nStorageServerURL=" + server->baseUrl(devserver::Service::Cloudapp) +
                  "\nCAPath=" + server->caCertFile() + "\nUseSSL=1\nRequestConnectTimeOut=10\nRequestTimeOut=30\n");
}

LoginServerFixture::~LoginServerFixture() {
  // Comes before the server stops, because releasing the contexts signs users out and that request
  // needs an answer.
  UserContextMgr::releaseInstance();
  if (server) server->stop();
}

bool LoginServerFixture::startServing(ProgramProcess& program, const std::vector<std::string>& args,
                                      const std::string& errorsFile) {
  return startOnUiPort(program, args, drives.root('C') + "/.config/Vendrel/Log/VendrelTransBoost.log", uiPort,
                       errorsFile);
}

std::unique_ptr<Connected<VDThriftServiceClient>> LoginServerFixture::loginWithProxy(ProgramProcess& program,
                                                                                     const std::string& name,
                                                                                     const std::string& password) {
  const std::string log = drives.root('C') + "/.config/Vendrel/Log/VendrelMessageProxy.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_ptr<Connected<VDThriftServiceClient>> ui(new Connected<VDThriftServiceClient>(uiPort));
    if ((*ui)->LoginEx(name, password, 0, false) != 0) return nullptr;
    // The closing space keeps port 4123 from matching a message about 41234. The log outlives a
    // restart, so it is the port number that tells a new failure from an old one.
    const std::string taken = "cannot listen on 127.0.0.1:" + std::to_string(proxyPort) + " ";
    bool failed = false;
    const bool settled = vendrel::test::waitUntil(
        [&] {
          failed = vendrel::test::readFile(log).find(taken) != std::string::npos;
          return failed || listensOn(program.pid(), proxyPort);
        },
        std::chrono::seconds(kProgramWaitSeconds));
    if (!settled) return nullptr;
    if (!failed) return ui;
    ui.reset();
    std::string out;
    runProgram({"stop"}, out);
    if (program.waitExit() != 0) return nullptr;
    // Without the saved login and the recorded requests, the next attempt starts like the first,
    // and loginRequests() does not count the abandoned one.
    for (const char* file : {"login.dat", "lginfo.dat", "tkinfo.dat"}) std::filesystem::remove(programFile(file));
    server->clearRequests();
    proxyPort = proxyHold_.renew();
    ::setenv("VENDREL_PROXY_PORT", std::to_string(proxyPort).c_str(), 1);
    if (!startServing(program)) return nullptr;
  }
  return nullptr;
}

devserver::Account LoginServerFixture::addUser(const std::string& name, const std::string& password) {
  devserver::Seeding seed(*server);
  return seed.addUser(name, password);
}

std::string LoginServerFixture::loginResponseText(const std::string& name, const std::string& password,
                                                  std::string& token) {
  UserContext* context = UserContextMgr::getInstance()->createUserContext(-1000);
  std::string text;
  if (context->getUserInfoMgr()->authen(Utility::utf8ToWide(name), Utility::utf8ToWide(password), false) == 0) {
    text = context->getUserInfoMgr()->getCredentialInfo();
    token = context->getCredentialMgr()->getToken().token;
  }
  // The release signs the user out; the saved tokens must stay valid.
  server->script({"DELETE", "/uam/api/v1/token"}, devserver::ScriptedReply(), 1);
  // The scripted reply has to be queued before this call, as it answers the sign-out. `text` and
  // `token` are the caller's own strings and outlive the context. After a failed login `text` is
  // empty and `token` unchanged.
  UserContextMgr::releaseInstance();
  return text;
}

size_t LoginServerFixture::loginRequests() const {
  const std::string suffix = "/cloudapp/api/v1/login";
  size_t count = 0;
  for (const devserver::RecordedRequest& r : server->requests()) {
    // The length is compared first because the subtraction below is unsigned and would wrap for a
    // path shorter than the suffix.
    if (r.method == "POST" && r.path.size() >= suffix.size() &&
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      ++count;
    }
  }
  return count;
}

std::string LoginServerFixture::programFile(const std::string& name) const { return drives.programDir() + "/" + name; }

std::string LoginServerFixture::accountKeyFile() const { return drives.root('C') + "/.config/Vendrel/login.key"; }

bool LoginServerFixture::ownerOnly(const std::string& native) {
  struct stat st {};
  // Exactly 0600 is required, so a stricter mode such as 0400 gives false as well.
  return ::stat(native.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

}  // namespace rpctest
