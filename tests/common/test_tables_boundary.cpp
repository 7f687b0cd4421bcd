// The boundary of the task tables' operations, seen from the log: a failed
// statement is one line under the operation's own name ("<table>::Impl::"
// and the operation), with the SQLite code and message, and the operation's
// failure result; a changing statement is one "iModify" line under that name.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/context/UserContext.h"
#include "common/transfer/OutlookTable.h"
#include "common/transfer/TransCompleteTable.h"
#include "common/transfer/TransDataTable.h"
#include "common/transfer/TransDetailTable.h"
#include "common/transfer/TransRootTable.h"
#include "foundation/ResultCodes.h"
#include "tests/common/test_tables_support.h"

namespace {

using tabletest::RawDb;
using tabletest::winPath;
using vendrel::test::TempDir;

// The library's own log (it starts with the context hub), at every level,
// with the bare records of CLogAssist; the tables' files in a folder of the
// test.
class TableBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drives_.reset(new vendrel::test::TestDrives("C"));
    std::filesystem::copy_file(std::string(VENDREL_SOURCE_DIR) + "/foundation/dist/Config.ini",
                               drives_->programDir() + "/Config.ini");
    vendrel::test::writeFile(drives_->programDir() + "/log4cpp.conf",
                             "log4cpp.rootCategory=DEBUG, file\n"
                             "log4cpp.appender.file=FileAppender\n"
                             "log4cpp.appender.file.fileName=placeholder.log\n"
                             "log4cpp.appender.file.layout=PatternLayout\n"
                             "log4cpp.appender.file.layout.ConversionPattern=%m%n\n");
    UserContextMgr::getInstance();
  }
  void TearDown() override {
    UserContextMgr::releaseInstance();
    drives_.reset();
  }

  // The lines that hold `text`.
  std::vector<std::string> linesWith(const std::string& text) {
    std::vector<std::string> found;
    std::string all = vendrel::test::readFile(drives_->root('C') + "/.config/Vendrel/Log/VendrelCommon.log");
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (line.find(text) != std::string::npos) found.push_back(line);
      start = end + 1;
    }
    return found;
  }

  // The failure lines of an operation ("[<name>,").
  std::vector<std::string> failuresOf(const std::string& operation) {
    std::vector<std::string> found;
    for (const std::string& line : linesWith("[" + operation + ",")) {
      if (line.find("SQLite DML ErrorCode: ") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  std::unique_ptr<vendrel::test::TestDrives> drives_;
  TempDir dir_;
};

// One operation of a table and what it gives once its table has gone from
// the file behind its back.
struct Case {
  const char* operation;  // the name its lines carry
  const char* category;
  std::function<int()> call;
  int failure;
};

TEST_F(TableBoundaryTest, EachOperationLogsUnderItsOwnName) {
  const std::string rootPath = dir_.file("root.db");
  const std::string detailPath = dir_.file("detail.db");
  const std::string dataPath = dir_.file("data.db");
  const std::string completePath = dir_.file("complete.db");
  const std::string outlookPath = dir_.file("outlook.db");
  TransRootTable root(nullptr, winPath(rootPath));
  ASSERT_EQ(0, root.create(ROOT_CACHE_PARTIAL));
  ASSERT_EQ(0, root.addNode(tabletest::root(L"g", ATS_Waiting)));
  TransDetailTable detail(nullptr, winPath(detailPath));
  ASSERT_EQ(0, detail.create(tabletest::root(L"g", ATS_Waiting)));
  ASSERT_EQ(0, detail.addNode(tabletest::detail(L"C:\\a", L"p", ATS_Waiting, 0, 1)));
  TransDataTable data(nullptr, winPath(dataPath));
  ASSERT_EQ(0, data.create(0));
  TransCompleteTable complete(nullptr, winPath(completePath));
  ASSERT_EQ(0, complete.create());
  OutlookTable outlook(winPath(outlookPath));

  auto state = std::make_shared<st_AsyncTransDataNode>();
  state->groupId = L"g";
  state->source = L"C:\\a";
  // Writes: one "iModify" line each while the tables are there.
  std::vector<Case> writes = {
      {"TransRootTable::Impl::deleteNodes", "TransRootTable", [&] { return root.deleteNodes(ATT_Download); }, -9300},
      {"TransDetailTable::Impl::updateStatus", "TransDetailTable",
       [&] { return detail.updateStatus(L"C:\\a", ATS_Running); }, -9300},
      {"TransDataTable::Impl::replaceNode", "TransDataTable", [&] { return data.replaceNode(state); }, -9300},
      {"TransCompleteTable::Impl::deleteNode", "TransCompleteTable", [&] { return complete.deleteNode(L"g"); }, -9300},
      {"OutlookTable::Impl::updateShareLink", "OutlookTable", [&] { return outlook.updateShareLink(L"g", L"l"); },
       -9300},
  };
  for (const Case& c : writes) {
    const std::string name = std::string("[") + c.operation + ",";
    ASSERT_EQ(0, c.call()) << c.operation;
    const std::vector<std::string> changes = linesWith(name);
    ASSERT_EQ(1u, changes.size()) << c.operation;
    EXPECT_NE(std::string::npos, changes[0].find("iModify:")) << changes[0];
    EXPECT_NE(std::string::npos, changes[0].find(std::string(c.category) + "]")) << changes[0];
  }

  // Reads, and checks whose answer has no failure code.
  std::shared_ptr<st_AsyncTransDetailNode> found;
  std::list<std::shared_ptr<st_AsyncTransCompleteNode>> completed;
  std::vector<Case> cases = writes;
  cases.push_back(
      {"TransDetailTable::Impl::getNode", "TransDetailTable", [&] { return detail.getNode(L"C:\\a", found); }, -9300});
  cases.push_back({"TransCompleteTable::Impl::getNodes", "TransCompleteTable",
                   [&] { return complete.getNodes(completed, nullptr); }, -9300});
  cases.push_back(
      {"TransRootTable::Impl::getNodesCount", "TransRootTable", [&] { return root.getNodesCount(1); }, -9300});
  cases.push_back({"TransDetailTable::Impl::isError", "TransDetailTable", [&] { return detail.isError() ? 1 : 0; }, 0});
  cases.push_back({"TransRootTable::Impl::restoreRunningTask", "TransRootTable",
                   [&] { return root.restoreRunningTask(L"g") ? 1 : 0; }, 0});

  RawDb(rootPath).exec("DROP TABLE tb_trans_root");
  RawDb(detailPath).exec("DROP TABLE tb_trans_detail");
  RawDb(dataPath).exec("DROP TABLE tb_trans_data");
  RawDb(completePath).exec("DROP TABLE tb_trans_complete");
  RawDb(outlookPath).exec("DROP TABLE tb_outlook");
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure, c.call()) << c.operation;
    const std::vector<std::string> failures = failuresOf(c.operation);
    ASSERT_EQ(1u, failures.size()) << c.operation;
    const std::string& line = failures[0];
    EXPECT_NE(std::string::npos, line.find(std::string(c.category) + "] [  ERROR]")) << line;
    EXPECT_NE(std::string::npos, line.find("no such table")) << line;
  }
}

// A duplicate key of an insert that names it gives -9302, logged like any
// other failure.
TEST_F(TableBoundaryTest, ADuplicateOfABatchIsNamedAsSuch) {
  TransDetailTable detail(nullptr, winPath(dir_.file("detail.db")));
  ASSERT_EQ(0, detail.create(tabletest::root(L"g", ATS_Waiting)));
  ASSERT_EQ(0, detail.checkAndAddNodes({tabletest::detail(L"C:\\a", L"p", ATS_Waiting, 1, 1)}));
  EXPECT_EQ(RC_TASK_EXISTS, detail.checkAndAddNodes({tabletest::detail(L"C:\\a", L"p", ATS_Waiting, 1, 1)}));
  const std::vector<std::string> detailFailures = failuresOf("TransDetailTable::Impl::checkAndAddNodes");
  ASSERT_EQ(1u, detailFailures.size());
  EXPECT_NE(std::string::npos, detailFailures[0].find("SQLite DML ErrorCode: 19 ")) << detailFailures[0];

  TransRootTable root(nullptr, winPath(dir_.file("root.db")));
  ASSERT_EQ(0, root.create(ROOT_CACHE_PARTIAL));
  ASSERT_EQ(0, root.addNodes({tabletest::root(L"g", ATS_Waiting)}));
  EXPECT_EQ(RC_TASK_EXISTS, root.addNodes({tabletest::root(L"g", ATS_Waiting)}));
  EXPECT_EQ(1u, failuresOf("TransRootTable::Impl::addNodes").size());
}

}  // namespace
