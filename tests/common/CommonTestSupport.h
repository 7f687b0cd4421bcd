// Shared set-up of the user-context tests: a private drive table and program
// folder with the shipped Config.ini, the user-context manager started and
// released around each test, the fake cloud server on demand, and doubles of
// the managers that a test puts into a context.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "common/context/CredentialMgr.h"
#include "common/context/FilterMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "net/rest/Configure.h"
#include "platform/ManualClock.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

// Puts doubles into a context's manager slots; the context then owns and
// deletes them like managers it created. A context hands each manager it
// builds the managers that one uses, so a double goes in before the managers
// that would hold the one it replaces (listed with each setter) are built: a
// replacement after that fails the test, as they would keep the old one.
class UserContextTestAccess {
 public:
  static void setUserInfoMgr(UserContext& context, UserInfoMgr* manager) {
    put(context, "UserInfoMgr", context.userInfoMgr_, manager, context.filterMgr_, context.shareResMgr_);
  }
  static void setNotifyMgr(UserContext& context, NotifyMgr* manager) {
    put(context, "NotifyMgr", context.notifyMgr_, manager, context.credentialMgr_, context.networkMgr_, context.restTaskMgr_,
        context.trashResMgr_, context.workModeMgr_);
  }
  static void setNetworkMgr(UserContext& context, NetworkMgr* manager) {
    put(context, "NetworkMgr", context.networkMgr_, manager, context.sysConfigureMgr_, context.userInfoMgr_,
        context.shareResMgr_, context.teamspaceResMgr_, context.trashResMgr_, context.workModeMgr_);
  }
  static void setCredentialMgr(UserContext& context, CredentialMgr* manager) {
    put(context, "CredentialMgr", context.credentialMgr_, manager, context.networkMgr_, context.userInfoMgr_,
        context.workModeMgr_);
  }
  static void setFilterMgr(UserContext& context, FilterMgr* manager) {
    put(context, "FilterMgr", context.filterMgr_, manager, context.syncFileSystemMgr_);
  }
  static void setAsyncTaskMgr(UserContext& context, AsyncTaskMgr* manager) {
    put(context, "AsyncTaskMgr", context.asyncTaskMgr_, manager);
  }

 private:
  // A manager the context created itself is deleted once the double took
  // its place (and, for a notification manager, once the hub's observers
  // heard of the double).
  template <class T, class... Holders>
  static void put(UserContext& context, const char* name, UserContext::Slot<T>& slot, T* manager,
                  const Holders&... holders) {
    const bool held = (false || ... || (holders.owned && holders.ptr.load() != nullptr));
    if (slot.ptr.load() != nullptr && held) {
      ADD_FAILURE() << "the context's " << name
                    << " is replaced after a manager that holds it was built: install the double first";
    }
    const bool ownedPrevious = slot.owned;
    void (*const destroyPrevious)(void*) = slot.destroy;
    slot.owned = true;
    slot.destroy = [](void* p) { delete static_cast<T*>(p); };
    T* previous = slot.ptr.exchange(manager);
    if constexpr (std::is_same<T, NotifyMgr>::value) context.tellNotifyMgrInstalled();
    if (previous != nullptr && ownedPrevious && destroyPrevious != nullptr) destroyPrevious(previous);
  }
};

namespace contexttest {

std::wstring wide(const std::string& text);
std::string narrow(const std::wstring& text);

// A notification manager that records what is posted, with no thread.
class RecordingNotifyMgr : public NotifyMgr {
 public:
  int notify(const NOTIFY_PARAM& param) override;
  void addNotify(int64_t) override {}
  void removeNotify(int64_t) override {}
  int getPartUploads(std::vector<PartUploadItem>&) override { return 0; }
  void removePartUpload(std::wstring, bool) override {}
  void stop() override {}
  std::vector<ExplorerMsgItem*> getExplorerMsg() override { return {}; }

  std::vector<NOTIFY_PARAM> posted();
  // The first texts of the notifications of `code`, in order.
  std::vector<std::wstring> textsOf(int code);

 private:
  std::mutex mutex_;
  std::vector<NOTIFY_PARAM> posted_;
};

// A user-information manager whose relogin answers a scripted result.
class FakeUserInfoMgr : public UserInfoMgr {
 public:
  explicit FakeUserInfoMgr(std::function<void()> onDestroy = nullptr) : onDestroy_(std::move(onDestroy)) {}
  ~FakeUserInfoMgr() override {
    if (onDestroy_) onDestroy_();
  }
  int authen(const std::wstring&, const std::wstring&, bool) override { return -1; }
  int loginEx(const std::wstring&) override { return -1; }
  int allowShare() override { return -1; }
  int ssoLogin(LoginSSORespInfo&) override { return -1; }
  int domainAuthen() override { return -1; }
  int domainAuthenEx(const std::wstring&) override { return -1; }
  int relogin() override {
    ++relogins;
    return reloginResult.load();
  }
  int getBackuproot(int64_t) override { return -1; }
  std::wstring getServerUrl(const _SERVICE_TYPE&) override { return std::wstring(); }
  void remoteLogin(const std::wstring&) override {}
  int getPhoneOnOff() override { return -1; }
  int logout() override { return -1; }
  std::wstring getUserName() override { return std::wstring(); }
  void setUserId(int64_t id) override { userId = id; }
  void setEnterpriseId(int64_t id) override { enterpriseId = id; }
  void setAccountId(int64_t id) override { accountId = id; }
  int64_t getEnterpriseId() override { return enterpriseId; }
  int64_t getAccountId() override { return accountId; }
  int64_t getUserId() override { return userId; }
  int64_t getCloudUserId() override { return cloudUserId; }
  int64_t getPersonOnoff() override { return 1; }
  std::wstring getName() override { return name; }
  void setCloudUserId(int64_t id) override { cloudUserId = id; }
  void setName(const std::wstring& value) override { name = value; }
  int getCurUserInfo(int64_t, StorageUserInfo&) override { return -1; }
  int getDownloadPdfSize(int64_t, const std::wstring&, DownloadFile&) override { return -1; }
  int getNewDownload(const int64_t&, const int64_t&, DownloadFile&, bool) override { return -1; }
  LastAccessTerminal getLastAccessTerminal() override;
  DeclarationInfo getDeclaration() override;
  std::wstring getDeviceName() override { return std::wstring(); }
  int getNetworkType() override { return networkType; }
  bool isAdministratorUser() override { return false; }
  std::wstring getRole() override { return std::wstring(); }
  int getCompanyLogo(const std::wstring&) override { return -1; }
  int getUserHeadPortrail(const int64_t&, const std::wstring&) override { return -1; }
  int getAppUserInfo(int64_t, AppUserInfo&) override { return -1; }
  int getOnlineEditFileType() override { return -1; }
  std::wstring getPreviewFileTypes() override { return std::wstring(); }
  std::wstring getPreeditFileTypes() override { return std::wstring(); }
  bool isPreeditFileType(const std::wstring&) override { return false; }
  bool isPreviewFileType(const std::wstring&) override { return false; }
  int getOnlineEditMaxSize() override { return 0; }
  int getPhoneMsgInfo(const std::wstring&) override { return -1; }
  int getQrLoginUrl(const std::string&, std::string&) override { return -1; }
  int getQrScanConfirm(const std::string&) override { return -1; }
  int getQrLoginuserInfo(const std::string&) override { return -1; }
  int getVipFlags(bool& a, bool& b, bool& c) override {
    a = b = c = false;
    return 0;
  }
  int getVipInfo() override { return -1; }
  void setVipFlags(bool, bool, bool) override {}
  bool getUseVirtualDisk() override { return false; }
  int downloadClient(const std::string&, int64_t, int64_t) override { return -1; }
  int getUpdateInfo(UpdateInfoNew&) override { return -1; }
  int partUploadCancel(const std::wstring&) override { return -1; }
  void getTerminalInfo(std::string&, std::string&, std::string&, std::string&, std::string&, std::string&, std::string&,
                       std::string&, std::string&, std::string&, std::string&, std::string&) override {}
  int getUserInfo(int64_t, StorageUserInfo&) override { return -1; }
  std::string getCredentialInfo() override { return std::string(); }

  std::atomic<int> relogins{0};
  std::atomic<int> networkType{0};
  std::atomic<int> reloginResult{0};
  int64_t userId = 0;
  int64_t enterpriseId = 0;
  int64_t accountId = 0;
  int64_t cloudUserId = 0;
  std::wstring name;

 private:
  std::function<void()> onDestroy_;
};

// A private drive table and program folder, and the user-context manager,
// released at the end of the test.
class ContextFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The default context, created with -1000 and made the own space of
  // `userId` when it is positive.
  UserContext* ownSpace(int64_t userId = 0);
  // Starts the fake cloud server and points the own space's configuration at it.
  void startServer();
  // Points the default context (created when missing) at the running server.
  void pointAtServer();
  // Issues tokens for a new user of the fake server.
  devserver::TokenPair newUserTokens(const std::string& name, bool declarationSigned = true);
  // Windows-form path of the roaming application data's user-data root.
  std::wstring userDataRoot() const;
  // Native path of a Windows-form path.
  static std::string native(const std::wstring& path);
  // Installs a hand-moved clock in the library, starting at `startTick`; it
  // stays until the end of the test (after the hub is released).
  platform::ManualClock& manualClock(uint64_t startTick = 1000000);
  // Puts the device library into the program folder: the shipped one, or
  // with `useDouble` the double whose answers DEZU_DOUBLE_MODE chooses.
  void installDeviceLibrary(bool useDouble = false);
  // Adds a user with a password to the fake server, changed by `change`
  // before it is returned (a copy).
  devserver::Account addServerUser(const std::string& name, const std::string& password,
                                   const std::function<void(devserver::Account&)>& change = nullptr);
  // The seeding and inspection interface of the running fake server.
  devserver::Seeding seed() { return devserver::Seeding(*server); }
  // The text of every log file the libraries wrote so far.
  std::string allLogText() const;

  std::unique_ptr<vendrel::test::TestDrives> drives;
  std::unique_ptr<devserver::DevServer> server;
  std::unique_ptr<platform::ManualClock> clock;
  UserContextMgr* hub = nullptr;
};

}  // namespace contexttest
