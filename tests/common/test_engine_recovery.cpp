// A damaged task database does not stop the transfers for good: after a
// logout, one of the engine's databases is cut short, overwritten or loses
// its table; the next start moves it aside, creates it afresh, and an upload
// against the fake server runs to its end and is listed as finished.
#include <filesystem>
#include <random>

#include "common/context/WorkModeMgr.h"
#include "foundation/ResultCodes.h"
#include "tests/common/test_engine_mgr_support.h"
#include "tests/support/RawDb.h"

namespace mgrtest {
namespace {

namespace fs = std::filesystem;

void cutInHalf(const std::string& native) { fs::resize_file(native, fs::file_size(native) / 2); }

void overwriteWithRandomBytes(const std::string& native) {
  std::mt19937 random(11);
  std::string bytes(fs::file_size(native), '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  vendrel::test::writeFile(native, bytes);
}

// The files of the tables folder that were moved aside from `name`.
size_t setAsideCopies(const std::string& folder, const std::string& name) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(name + ".damaged-", 0) == 0) ++count;
  }
  return count;
}

class EngineRecoveryTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    loginToServer();
    destination = seed().addFolder(userId, 0, "dest");
  }

  // Uploads one small file as group `group` and waits until it is finished.
  void uploadOne(const std::wstring& group) {
    const std::string body = "content of " + narrow(group);
    const std::wstring path = writeLocal("up/" + narrow(group) + ".txt", body);
    ASSERT_EQ(0, engine->uploads({uploadParam(group, path, 1, static_cast<int64_t>(body.size()), destination)},
                                 ATT_Upload, userId));
    ASSERT_TRUE(notifier->waitFor(NOTIFY_TRANS_COMPLETE, group, 300)) << narrow(group);
    const int64_t id = seed().childNamed(userId, destination, narrow(group) + ".txt");
    ASSERT_NE(0, id);
    EXPECT_EQ(body, seed().contentOf(id));
    std::shared_ptr<st_AsyncTransCompleteNode> done;
    EXPECT_EQ(0, engine->getHistoricalTask(group, done)) << "listed as finished";
  }

  int64_t destination = 0;
};

TEST_F(EngineRecoveryTest, ADamagedTaskDatabaseIsReplacedAndTheNextUploadSucceeds) {
  struct Damage {
    const char* name;
    void (*apply)(const std::string& native, const char* table);
  } damages[] = {
      {"cut in half", [](const std::string& native, const char*) { cutInHalf(native); }},
      {"random bytes", [](const std::string& native, const char*) { overwriteWithRandomBytes(native); }},
      {"table dropped",
       [](const std::string& native, const char* table) {
         vendrel::test::RawDb(native).exec(std::string("DROP TABLE ") + table);
       }},
  };
  struct Database {
    const char* file;
    const char* table;
  } databases[] = {
      {"root_table.db", "tb_trans_root"},
      {"data_table.db", "tb_trans_data"},
      {"complete_table.db", "tb_trans_complete"},
  };

  int round = 0;
  startEngine();
  setWorkMode(WorkMode_Online);
  uploadOne(L"first");
  for (const Database& database : databases) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(std::string(database.file) + ", " + damage.name);
      const std::string folder = tableFile("");
      // The logout closes the databases; the damage happens while nothing
      // holds them.
      restartHub();
      const std::string file = folder + database.file;
      ASSERT_TRUE(fs::exists(file));
      ASSERT_FALSE(fs::exists(file + "-wal")) << "the last connection took its log back";
      const size_t asideBefore = setAsideCopies(folder, database.file);
      damage.apply(file, database.table);

      login();
      startEngine();
      setWorkMode(WorkMode_Online);
      uploadOne(L"after-" + std::to_wstring(++round));
      EXPECT_EQ(asideBefore + 1, setAsideCopies(folder, database.file)) << "the damaged file is kept aside";
    }
  }
}

// A big root table (tens of thousands of paused groups) damaged in the
// middle: the damage is found at the next start, every group on the readable
// pages is kept, and uploads work again.
TEST_F(EngineRecoveryTest, ABigRootTableDamagedMidTableKeepsItsReadableGroups) {
  startEngine();
  setWorkMode(WorkMode_Online);
  uploadOne(L"first");
  const std::string folder = tableFile("");
  restartHub();
  const std::string file = folder + "root_table.db";
  const int groups = 70000;
  std::pair<long long, long long> leaf;
  {
    vendrel::test::RawDb raw(file);
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(groups) +
             ") INSERT INTO tb_trans_root (groupId, source, parent, name, type, fileType, status, statusEx, userId, "
             "userType, priority) SELECT printf('paused-%06d', i), printf('C:\\paused\\%0200d.txt', i), '0', "
             "printf('%06d.txt', i), 1, 0, 8, 0, " +
             std::to_string(userId) + ", 0, 0 FROM n");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    leaf = raw.middleLeaf("tb_trans_root");
    vendrel::test::damagePage(file, leaf.first, raw.pageSize());
  }
  ASSERT_GT(fs::file_size(file), 20u * 1000 * 1000);
  ASSERT_GT(leaf.second, 0);

  login();
  startEngine();
  EXPECT_EQ(1u, setAsideCopies(folder, "root_table.db")) << "the damage is found at the start";
  // The groups on the damaged page are lost, every other one is kept whole.
  EXPECT_EQ(groups - leaf.second, query(file, "SELECT count(*) FROM tb_trans_root WHERE groupId LIKE 'paused-%'"));
  EXPECT_EQ(groups - leaf.second, query(file,
                                        "SELECT count(*) FROM tb_trans_root WHERE status = 8 AND source = "
                                        "printf('C:\\paused\\%0200d.txt', substr(groupId, 8) + 0)"));
  setWorkMode(WorkMode_Online);
  uploadOne(L"after");
}

}  // namespace
}  // namespace mgrtest
