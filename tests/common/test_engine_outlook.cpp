// The attachment table and its observer: a finished attachment upload gets
// its share link written into the mail client's row, nothing else does.
#include <filesystem>

#include "common/transfer/ITransmit.h"
#include "common/transfer/ITransmitNotify.h"
#include "common/transfer/OutlookTable.h"
#include "common/transfer/TransTask.h"
#include "foundation/ResultCodes.h"
#include "tests/common/test_engine_support.h"
#include "tests/support/RawDb.h"

namespace enginetest {
namespace {

// A task of one attachment upload, as the engine's task would be after its
// transfer.
class AttachmentTask : public TransTask {
 public:
  explicit AttachmentTask(const std::wstring& group) : node_(std::make_shared<st_AsyncTransDetailNode>()) {
    node_->rootNode = std::make_shared<st_AsyncTransRootNode>();
    node_->rootNode->groupId = group;
    node_->rootNode->type = ATT_Outlook;
  }
  void run() override {}
  std::shared_ptr<st_AsyncTransDetailNode>& getDetailNode() override { return node_; }
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override { return notifies_; }

 private:
  std::shared_ptr<st_AsyncTransDetailNode> node_;
  std::list<std::shared_ptr<ITransmitNotify>> notifies_;
};

class FinishedTransmit : public ITransmit {
 public:
  explicit FinishedTransmit(TransTask* task) : ITransmit(task) { setStatus(TRANSMIT_COMPLETED); }
  int transmit() override { return 0; }
  int complete() override { return 0; }
};

class OutlookTest : public EngineFixture {
 protected:
  std::string outlookDb() const { return native(L"C:\\.Vendrix\\Outlook\\" + std::to_wstring(userId) + L"\\outlook.db"); }
  void addRow(const std::string& group) {
    vendrel::test::RawDb db(outlookDb());
    db.exec("INSERT INTO tb_outlook(emailId,groupId,localpath) VALUES('mail-1','" + group + "','C:\\\\a.pdf')");
  }
  std::string linkOf(const std::string& group) {
    vendrel::test::RawDb db(outlookDb());
    return db.text("SELECT shareLink FROM tb_outlook WHERE groupId='" + group + "'");
  }
  int notifyFor(const std::wstring& group, int64_t remoteId, const std::function<void(TransTask&)>& state = nullptr) {
    AttachmentTask task(group);
    if (state) state(task);
    FinishedTransmit transmit(&task);
    FILE_DIR_INFO local;
    FILE_DIR_INFO remote;
    remote.id = remoteId;
    return engine->getNotify(ATT_Outlook)->notify(&transmit, local, remote);
  }
};

TEST_F(OutlookTest, AFinishedAttachmentGetsItsShareLinkAndNothingElseDoes) {
  loginToServer();
  startEngine();
  ASSERT_TRUE(std::filesystem::exists(outlookDb()));
  const int64_t file = seed().addFile(userId, 0, "a.pdf", "pdf");
  addRow("att-1");
  addRow("att-2");

  // Failed or cancelled uploads leave the row as it is.
  EXPECT_EQ(0, notifyFor(L"att-1", file, [](TransTask& t) { t.SetErrorCode(-9002); }));
  EXPECT_EQ(0, notifyFor(L"att-1", file, [](TransTask& t) { t.CancelTask(); }));
  EXPECT_EQ("", linkOf("att-1"));

  ASSERT_EQ(0, notifyFor(L"att-1", file));
  const std::string link = linkOf("att-1");
  EXPECT_EQ(0u, link.find(server->origin() + "/cloudapp/p/")) << link;
  EXPECT_EQ("", linkOf("att-2"));

  // No row of the group: the link is fetched, nothing changes.
  EXPECT_EQ(0, notifyFor(L"att-9", file));
  // No remote file, or a request that fails: the code comes back and
  // nothing is written.
  EXPECT_EQ(RC_INVALID_PARAM, notifyFor(L"att-2", -1));
  EXPECT_NE(0, notifyFor(L"att-2", 987654321));
  EXPECT_EQ("", linkOf("att-2"));
}

TEST_F(OutlookTest, AnExistingTableIsKeptAndAnUnusableFileFailsEachUpdate) {
  offlineContext();
  std::filesystem::create_directories(std::filesystem::path(outlookDb()).parent_path());
  {
    vendrel::test::RawDb db(outlookDb());
    db.exec("CREATE TABLE tb_outlook (groupId TEXT, shareLink TEXT, extra INTEGER)");
    db.exec("INSERT INTO tb_outlook VALUES('g','', 7)");
  }
  startEngine();
  EXPECT_EQ(7, vendrel::test::RawDb(outlookDb()).scalar("SELECT extra FROM tb_outlook"));

  OutlookTable table(L"C:\\work\\missing\\deeper\\outlook.db");
  EXPECT_EQ(RC_SQLITE_ERROR, table.updateShareLink(L"g", L"https://x"));
  OutlookTable quoted(L"C:\\work\\q.db");
  EXPECT_EQ(0, quoted.updateShareLink(L"it's", L"https://x/'; DROP TABLE tb_outlook;--"));
  EXPECT_EQ(1, vendrel::test::RawDb(nativeOf("q.db")).scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='tb_outlook'"));
}

}  // namespace
}  // namespace enginetest
