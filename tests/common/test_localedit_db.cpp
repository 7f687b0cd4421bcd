// The local-edit database: its schema as existing files carry it, rows that
// survive a reopening, quoted texts, and the row operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/resources/LocalEditDbMgr.h"
#include "tests/common/CommonTestSupport.h"
#include "tests/support/RawDb.h"

using namespace contexttest;
using vendrel::test::RawDb;

namespace {

// Exercises LocalEditDbMgr on a real database file: rows go in and out through the manager, and
// RawDb reads the same file directly for what the manager's own select hides. SetUp calls
// createTable on the folder, which has to come before any row operation. A restart is imitated by
// putting a new manager in place of the old one and calling createTable on the same folder again.
class LocalEditDbTest : public ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    std::filesystem::create_directories(native(folder));
    db.reset(new LocalEditDbMgr());
    db->createTable(folder);
  }
  // The manager goes before the base fixture is torn down; as a member it would otherwise live on
  // until the fixture object is destroyed.
  void TearDown() override {
    db.reset();
    ContextFixture::TearDown();
  }

  // The values are picked to expose mix-ups: the three times differ only in the last digit, which
  // a detour through a double would lose, the size does not fit in 32 bits, and conflict is true
  // where the column default is 0.
  static LocalEditInfo record(int64_t id, const std::wstring& path, LOCALlEDITSTATUS status = LOCALEDIT_ADDED) {
    LocalEditInfo info;
    info.ownerId = 7;
    info.parentId = 70;
    info.id = id;
    info.name = L"report.docx";
    info.type = 1;
    info.ctime = 131000000000000001;
    info.mtime = 131000000000000002;
    info.size = 5000000000;
    info.localPath = path;
    info.opTime = L"t1";
    info.status = status;
    info.modifyTime = 131000000000000003;
    info.conflict = true;
    return info;
  }

  // Gives the rows still in work, since getLocalEditInfo leaves out those with status complete or
  // error. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::vector<LocalEditInfo> open() {
    std::vector<LocalEditInfo> rows;
    EXPECT_EQ(0, db->getLocalEditInfo(rows));
    return rows;
  }

  // The manager takes the folder in Windows form, while RawDb and writeFile need the native path.
  std::string dbFile() const { return native(folder + L"\\localeditinfo_v2.db"); }

  const std::wstring folder = L"C:\\data";
  std::unique_ptr<LocalEditDbMgr> db;
};

TEST_F(LocalEditDbTest, SchemaTextAndIndexesAreThoseOfExistingFilesAndAReopenKeepsTheRows) {
  // SQLite keeps the text of a CREATE statement in sqlite_master, so the tabs between the columns
  // are part of the comparison.
  const std::string tabs(8, '\t');
  const std::string expected = "CREATE TABLE tb_localeditinfo (localpath VARCHAR NOT NULL," + tabs +
                               "id INTEGER NOT NULL," + tabs + "parent INTEGER NOT NULL," + tabs +
                               "name VARCHAR NOT NULL," + tabs + "type SMALLINT NOT NULL," + tabs +
                               "size INTEGER NOT NULL," + tabs + "mtime INTEGER NOT NULL," + tabs +
                               "ctime INTEGER NOT NULL," + tabs + "ownerid INTEGER NOT NULL," + tabs +
                               "optime VARCHAR NOT NULL," + tabs + "modifytime INTEGER," + tabs +
                               "conflict SMALLINT DEFAULT 0," + tabs + "status SMALLINT DEFAULT 0" + tabs + ")";
  {
    RawDb raw(dbFile());
    EXPECT_EQ(expected, raw.text("select sql from sqlite_master where name='tb_localeditinfo'"));
    EXPECT_EQ("CREATE INDEX tb_local_idx1 ON tb_localeditinfo(id)",
              raw.text("select sql from sqlite_master where name='tb_local_idx1'"));
    EXPECT_EQ("CREATE INDEX tb_local_idx2 ON tb_localeditinfo(localpath)",
              raw.text("select sql from sqlite_master where name='tb_local_idx2'"));
  }
  const LocalEditInfo stored = record(11, L"C:\\cache\\1\\report.docx", LOCALEDIT_EDITING);
  ASSERT_EQ(0, db->addLocalEdit(stored));

  db.reset(new LocalEditDbMgr());
  db->createTable(folder);
  // One table and two indexes: the second createTable added nothing.
  EXPECT_EQ(3, RawDb(dbFile()).scalar("select count(*) from sqlite_master"));
  std::vector<LocalEditInfo> rows = open();
  ASSERT_EQ(1u, rows.size());
  const LocalEditInfo& r = rows[0];
  EXPECT_EQ(std::make_tuple(stored.ownerId, stored.parentId, stored.id, stored.name, stored.type, stored.ctime,
                            stored.mtime, stored.size, stored.localPath, stored.opTime, stored.status,
                            stored.modifyTime, stored.conflict),
            std::make_tuple(r.ownerId, r.parentId, r.id, r.name, r.type, r.ctime, r.mtime, r.size, r.localPath,
                            r.opTime, r.status, r.modifyTime, r.conflict));
}

TEST_F(LocalEditDbTest, ApostrophesInPathAndNameAreStoredIntact) {
  // An apostrophe ends a text literal in SQL, so an unescaped one would break the statement or cut
  // the value short.
  LocalEditInfo info = record(12, L"C:\\cache\\2\\it's o'clock.docx");
  info.name = L"it's o'clock.docx";
  ASSERT_EQ(0, db->addLocalEdit(info));
  std::vector<LocalEditInfo> rows = open();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(info.localPath, rows[0].localPath);
  EXPECT_EQ(info.name, rows[0].name);
  info.status = LOCALEDIT_COMPLETE;
  EXPECT_EQ(0, db->updateLocalEdit(info));
  EXPECT_TRUE(open().empty());
  EXPECT_EQ(0, db->deleteNode(info));
  // Counted in the file itself, because open() was already empty once the row became complete and
  // cannot show that it was deleted.
  EXPECT_EQ(0, RawDb(dbFile()).scalar("select count(*) from tb_localeditinfo"));
}

TEST_F(LocalEditDbTest, UpdateSparesCompleteRowsSelectSkipsThemAndDeleteRemovesDuplicates) {
  const std::wstring path = L"C:\\cache\\3\\a.docx";
  LocalEditInfo twice = record(20, path);
  ASSERT_EQ(0, db->addLocalEdit(twice));
  // No column is unique, so the same record is stored a second time, and the update and delete
  // below must reach both rows.
  ASSERT_EQ(0, db->addLocalEdit(twice));
  ASSERT_EQ(0, db->addLocalEdit(record(21, L"C:\\cache\\4\\b.docx", LOCALEDIT_COMPLETE)));
  ASSERT_EQ(0, db->addLocalEdit(record(22, L"C:\\cache\\5\\c.docx", LOCALEDIT_ERROR)));
  EXPECT_EQ(2u, open().size());  // only the two rows of id 20

  twice.status = LOCALEDIT_EDITING;
  twice.opTime = L"later";
  EXPECT_EQ(0, db->updateLocalEdit(twice));
  for (const LocalEditInfo& row : open()) EXPECT_EQ(std::make_pair(LOCALEDIT_EDITING, std::wstring(L"later")),
                                                    std::make_pair(row.status, row.opTime));
  LocalEditInfo complete = record(21, L"C:\\cache\\4\\b.docx", LOCALEDIT_ERROR);
  // An update that changes no row still returns 0, so only the stored status shows that the
  // complete row was spared.
  EXPECT_EQ(0, db->updateLocalEdit(complete));
  RawDb raw(dbFile());
  EXPECT_EQ(4, raw.scalar("select status from tb_localeditinfo where id=21"));

  EXPECT_EQ(0, db->deleteNode(twice));
  EXPECT_EQ(0, raw.scalar("select count(*) from tb_localeditinfo where id=20"));
  // Four rows were added and the two with id 20 deleted, which leaves 21 and 22.
  EXPECT_EQ(2, raw.scalar("select count(*) from tb_localeditinfo"));
}

// A database that is not one any more is moved aside and made anew: the
// records of the edits are lost, local editing goes on.
TEST_F(LocalEditDbTest, ADamagedDatabaseIsMovedAsideAndMadeAnew) {
  ASSERT_EQ(0, db->addLocalEdit(record(1, L"C:\\cache\\a.docx")));
  // The manager lets go of the file before the test overwrites it.
  db.reset();
  // A run of equal bytes has no SQLite header, so the file cannot be opened as a database.
  vendrel::test::writeFile(dbFile(), std::string(8192, '\x33'));
  db.reset(new LocalEditDbMgr());
  db->createTable(folder);
  EXPECT_TRUE(open().empty());
  ASSERT_EQ(0, db->addLocalEdit(record(2, L"C:\\cache\\b.docx")));
  EXPECT_EQ(1u, open().size());
  size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(native(folder))) {
    // With position 0, rfind tests for a prefix; what follows "damaged-" is left open.
    aside += entry.path().filename().string().rfind("localeditinfo_v2.db.damaged-", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(1u, aside);
}

TEST_F(LocalEditDbTest, WithoutAFolderNothingIsOpenedAndEveryOperationFails) {
  // SetUp has already opened a database in the first manager, so a new one is needed to see the
  // state without a folder.
  db.reset(new LocalEditDbMgr());
  db->createTable(L"");
  const LocalEditInfo info = record(30, L"C:\\cache\\6\\d.docx");
  std::vector<LocalEditInfo> rows;
  EXPECT_EQ(-9300, db->addLocalEdit(info));
  EXPECT_EQ(-9300, db->deleteNode(info));
  EXPECT_EQ(-9300, db->updateLocalEdit(info));
  EXPECT_EQ(-9300, db->updateModifyTime(info));
  EXPECT_EQ(-9300, db->getLocalEditInfo(rows));
  EXPECT_EQ(-9300, db->getAllLocalEditInfo(rows));
  EXPECT_TRUE(rows.empty());
  // Each failure is logged under the operation that failed.
  const std::string log = allLogText();
  for (const char* operation : {"addLocalEdit", "deleteNode", "updateLocalEdit", "updateModifyTime",
                                "getLocalEditInfo", "getAllLocalEditInfo"}) {
    const std::string name = std::string("[LocalEditDbMgr::") + operation + ",";
    const size_t named = log.find(name);
    // Must stop the test here, since substr throws when it is given npos as its start.
    ASSERT_NE(std::string::npos, named) << name;
    // The error text has to be on the same line as the operation, or the line of another failure
    // would satisfy the check. Without a final newline lineEnd is npos and substr takes the rest
    // of the log.
    const size_t lineEnd = log.find('\n', named);
    EXPECT_NE(std::string::npos, log.substr(named, lineEnd - named).find("SQLite DML ErrorCode:")) << name;
  }
}

}  // namespace
