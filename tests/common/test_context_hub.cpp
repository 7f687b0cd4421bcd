// The user-context hub: the default context, child contexts and the
// ownership of the managers they share.
#include <gtest/gtest.h>

#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/FilterMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/PathMgr.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/context/WorkModeMgr.h"
#include "tests/common/CommonTestSupport.h"

using namespace contexttest;

namespace {

class HubTest : public ContextFixture {};

UserContextId key(int64_t id, UserContextType type, const std::wstring& name = L"") {
  UserContextId k;
  k.id = id;
  k.type = type;
  k.name = name;
  return k;
}

// Waits until the notification thread has turned a posted explorer message
// into one the caller can fetch; returns its text.
std::wstring roundTrip(NotifyMgr* notifyMgr, int code, const std::wstring& text) {
  notifyMgr->notify(NOTIFY_PARAM(code, text, L"", L"", L"", L"", L"", L""));
  std::wstring seen;
  vendrel::test::waitUntil([&] {
    for (ExplorerMsgItem* item : notifyMgr->getExplorerMsg()) {
      if (item->code == code) seen = item->param;
      delete item;
    }
    return !seen.empty();
  });
  return seen;
}

// A network manager that lends no client and counts the requests for one.
class CountingNetworkMgr : public NetworkMgr {
 public:
  RestClient* getRestClient(int&) override {
    ++lent;
    return nullptr;
  }
  void releaseRestClient(RestClient*) override {}
  int64_t getUploadSpeed() override { return 0; }
  int64_t getDownloadSpeed() override { return 0; }
  int getNetworkStatus() override { return 0; }
  void setUploadSpeedLimit(int64_t) override {}
  void setDownloadSpeedLimit(int64_t) override {}

  std::atomic<int> lent{0};
};

}  // namespace

TEST_F(HubTest, DefaultContextIsTheFirstCreatedAndIsNotFoundByCreationId) {
  EXPECT_EQ(nullptr, hub->getDefaultUserContext());
  UserContext* first = hub->createUserContext(-1000);
  UserContext* second = hub->createUserContext(-1000);
  ASSERT_NE(nullptr, first);
  EXPECT_NE(first, second);
  EXPECT_EQ(first, hub->getDefaultUserContext());
  EXPECT_EQ(nullptr, hub->getUserContext(static_cast<int64_t>(-1000)));
  EXPECT_EQ(first, hub->getUserContext(static_cast<int64_t>(0)));
  EXPECT_EQ(-1000, first->getCreationId());
  EXPECT_EQ(UserContext_Default, first->getType());
}

TEST_F(HubTest, LookupByKeyDerivesChildSpacesOnlyForTheirTypes) {
  EXPECT_EQ(nullptr, hub->getUserContext(key(77, UserContext_Space4)));  // no default context yet
  UserContext* own = ownSpace(5);

  EXPECT_EQ(nullptr, hub->getUserContext(key(6, UserContext_OwnSpace)));
  EXPECT_EQ(nullptr, hub->getUserContext(key(6, static_cast<UserContextType>(3))));
  // Without a teamspace manager no teamspace can be checked: nothing is made.
  EXPECT_EQ(nullptr, hub->getUserContext(key(6, UserContext_Teamspace)));
  EXPECT_EQ(nullptr, hub->getUserContext(static_cast<int64_t>(6)));

  UserContext* child = hub->getUserContext(key(77, UserContext_Space4, L"space"));
  ASSERT_NE(nullptr, child);
  EXPECT_NE(own, child);
  EXPECT_EQ(77, child->getContextId());
  EXPECT_EQ(5, child->getParentId());
  EXPECT_EQ(UserContext_Space4, child->getType());
  EXPECT_EQ(L"space", child->getName());
  EXPECT_EQ(own->getCreationId(), child->getCreationId());
  EXPECT_EQ(child, hub->getUserContext(key(77, UserContext_Space16)));
  EXPECT_EQ(child, hub->createUserContext(own, 77, UserContext_Space16, L"other"));
  EXPECT_EQ(own, hub->getDefaultUserContext());

  // The child reads and writes its own Config.ini below its parent's id.
  const Configure copy = child->getConfigureMgr()->getConfigureCopy();
  EXPECT_EQ(userDataRoot() + L"\\5\\77\\Config.ini", copy.userConfigPath);
  EXPECT_TRUE(vendrel::test::nativeExists(native(copy.userConfigPath)));
  FileObjectId root = child->getPathMgr()->getRootPath();
  EXPECT_EQ(-1, root.id);
  EXPECT_EQ(-1, root.parentId);
  EXPECT_EQ(77, root.ownerId);
  EXPECT_EQ(5, own->getPathMgr()->getRootPath().ownerId);
}

TEST_F(HubTest, ChildSharesTheSevenManagersAndOwnsTheRest) {
  UserContext* own = ownSpace(5);
  NotifyMgr* notifyMgr = own->getNotifyMgr();
  NetworkMgr* networkMgr = own->getNetworkMgr();
  CredentialMgr* credentialMgr = own->getCredentialMgr();
  WorkModeMgr* workModeMgr = own->getWorkmodeMgr();
  FilterMgr* filterMgr = own->getFilterMgr();
  ASSERT_NE(nullptr, filterMgr);

  UserContext* child = hub->getUserContext(key(77, UserContext_Space4));
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(notifyMgr, child->getNotifyMgr());
  EXPECT_EQ(networkMgr, child->getNetworkMgr());
  EXPECT_EQ(credentialMgr, child->getCredentialMgr());
  EXPECT_EQ(workModeMgr, child->getWorkmodeMgr());
  EXPECT_EQ(filterMgr, child->getFilterMgr());
  EXPECT_NE(own->getConfigureMgr(), child->getConfigureMgr());
  EXPECT_NE(own->getSysConfigureMgr(), child->getSysConfigureMgr());
  EXPECT_NE(own->getPathMgr(), child->getPathMgr());
  // The transfer-task manager is the own space's, also when the child asks
  // first.
  AsyncTaskMgr* engine = child->getAsyncTaskMgr();
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(own->getAsyncTaskMgr(), engine);

  // Deleting the child leaves the own space's shared managers working.
  EXPECT_EQ(0, hub->removeUserContext(key(77, UserContext_Space4)));
  EXPECT_EQ(nullptr, hub->getUserContext(static_cast<int64_t>(77)));
  EXPECT_EQ(-1, hub->removeUserContext(key(77, UserContext_Space4)));
  EXPECT_EQ(L"alive", roundTrip(notifyMgr, 9300, L"alive"));
  int kind = RestClient_Other;
  RestClient* client = networkMgr->getRestClient(kind);
  ASSERT_NE(nullptr, client);
  networkMgr->releaseRestClient(client);
  EXPECT_EQ(4, workModeMgr->getWorkMode());
  EXPECT_TRUE(filterMgr->isFiltered(L"C:\\data\\con"));
}

// A manager that a child builds is handed the child's managers: its own
// configuration and the network manager it shares with the own space.
TEST_F(HubTest, AChildsManagerWorksWithTheChildsOwnAndSharedManagers) {
  UserContext* own = ownSpace(5);
  auto* network = new CountingNetworkMgr();
  UserContextTestAccess::setNetworkMgr(*own, network);
  own->getConfigureMgr()->updateConfigure([](Configure& c) { c.disableAttr = 0x2; });
  UserContext* child = hub->getUserContext(key(77, UserContext_Space4));
  ASSERT_NE(nullptr, child);
  child->getConfigureMgr()->updateConfigure([](Configure& c) { c.disableAttr = 0x40; });

  // No rule can be fetched (the network lends no client): the attribute
  // mask is that of the child's configuration.
  SysConfigureMgr* childSettings = child->getSysConfigureMgr();
  EXPECT_TRUE(childSettings->isBackupDisableAttr(0x40));
  EXPECT_FALSE(childSettings->isBackupDisableAttr(0x2));
  EXPECT_EQ(1, network->lent.load());
  EXPECT_TRUE(own->getSysConfigureMgr()->isBackupDisableAttr(0x2));
  EXPECT_EQ(2, network->lent.load());
}

TEST_F(HubTest, RemovingAContextRemovesTheContextsClonedFromItFirst) {
  UserContext* own = ownSpace(5);
  own->getNotifyMgr();
  UserContext* child = hub->createUserContext(own, 40, UserContext_Space4, L"a");
  ASSERT_NE(nullptr, child);
  UserContext* grandchild = hub->createUserContext(child, 41, UserContext_Space16, L"b");
  ASSERT_NE(nullptr, grandchild);
  EXPECT_EQ(own->getNotifyMgr(), grandchild->getNotifyMgr());

  EXPECT_EQ(0, hub->removeUserContext(key(40, UserContext_Space4)));
  EXPECT_EQ(nullptr, hub->getUserContext(static_cast<int64_t>(40)));
  EXPECT_EQ(nullptr, hub->getUserContext(static_cast<int64_t>(41)));
  EXPECT_EQ(own, hub->getDefaultUserContext());
}

// A child whose manager posts from its destructor: the own space's
// notification manager must still exist when the child ends (checked by the
// address sanitizer).
TEST_F(HubTest, ReleaseDeletesChildrenBeforeTheManagersTheyShare) {
  UserContext* own = ownSpace(5);
  own->getNotifyMgr();
  own->getNetworkMgr();
  UserContext* child = hub->getUserContext(key(77, UserContext_Space4));
  ASSERT_NE(nullptr, child);
  UserContextTestAccess::setUserInfoMgr(*child, new FakeUserInfoMgr([child] {
    child->getNotifyMgr()->notify(NOTIFY_PARAM(9300, L"bye", L"", L"", L"", L"", L"", L""));
    int kind = RestClient_Other;
    NetworkMgr* network = child->getNetworkMgr();
    network->releaseRestClient(network->getRestClient(kind));
  }));
  UserContextMgr::releaseInstance();
  UserContextMgr* fresh = UserContextMgr::getInstance();
  EXPECT_EQ(nullptr, fresh->getDefaultUserContext());
  hub = fresh;
}

// A default context that never became the own space (a failed login) still
// stops and deletes the shareable managers it created: their threads end and
// nothing leaks (checked by the leak sanitizer).
TEST_F(HubTest, ContextThatNeverBecameTheOwnSpaceDeletesWhatItCreated) {
  UserContext* context = ownSpace();
  ASSERT_NE(nullptr, context->getNotifyMgr());
  ASSERT_NE(nullptr, context->getCredentialMgr());
  ASSERT_EQ(0, context->getWorkmodeMgr()->setWorkMode(2));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return context->getWorkmodeMgr()->getWorkMode() == 2; }));
  EXPECT_EQ(L"x", roundTrip(context->getNotifyMgr(), 9300, L"x"));
  UserContextMgr::releaseInstance();
  hub = UserContextMgr::getInstance();
}
