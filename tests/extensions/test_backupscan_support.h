// Shared set-up of the scan tests: the backup fixture with a task over a
// backup root on the fake server, a selection, the journal recorder running
// on the drives, a server setting hook that lets a test act while the walk
// is at a given path, and direct looks at the volume database's rows.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "extensions/backup/BackupAllFilterMgr.h"
#include "extensions/backup/MFTReader.h"
#include "platform/ChangeJournal.h"
#include "tests/extensions/test_backupnode_exec_support.h"
#include "tests/support/RawDb.h"

namespace backupscantest {

using namespace backupexectest;

// The server's settings, whose hook lets a test act while the walk is at a path.
using HookedSysConfigureMgr = FakeSysConfigureMgr;

class ScanFixture : public ExecFixture {
 protected:
  explicit ScanFixture(const std::string& letters = "C") : ExecFixture(letters) { hooked = sys; }
  ~ScanFixture() override {
    for (char letter : std::string("DEN")) platform::forgetFileIds(static_cast<wchar_t>(letter));
  }

  // Stores the selection and the volumes, takes the ids of the selected
  // folders and builds their remote chain, as setting the task does.
  void select(const std::list<std::wstring>& include, const std::list<std::wstring>& exclude,
              const std::set<std::wstring>& volumes) {
    ASSERT_EQ(0, taskDb().updatePathInfo(include, exclude, {}, {}));
    ASSERT_EQ(0, taskDb().updateVolumeInfo(volumes, {}));
    std::unique_ptr<BackupAllFilterMgr> filter(BackupAllFilterMgr::create(context));
    ASSERT_EQ(0, filter->refreshPaths());
  }

  // Starts the change journal of a drive (its recorder runs from now on).
  void startJournal(const std::wstring& volume) {
    std::unique_ptr<MFTReader> reader(MFTReader::create(context, volume));
    int64_t next = 0;
    ASSERT_EQ(0, reader->getNextUsn(next));
  }

  // The stored journal position and status of a volume.
  int64_t volumeUsn(const std::wstring& volume) {
    return taskRaw().scalar("SELECT usn FROM tb_backupAllVolume WHERE volume='" + Utility::wideToUtf8(volume) + "'");
  }
  int volumeStatus(const std::wstring& volume) {
    return static_cast<int>(
        taskRaw().scalar("SELECT status FROM tb_backupAllVolume WHERE volume='" + Utility::wideToUtf8(volume) + "'"));
  }

  // Rows of the volume database: count with a condition, and one row by
  // file id (path, parent, type, op_type, error) in one text.
  long long rows(const std::string& where, char letter = 'C') {
    return localRaw(letter).scalar("SELECT COUNT(1) FROM tb_LocalInfo WHERE " + where);
  }
  long long rowsOf(int64_t id, char letter = 'C') { return rows("local_id=" + std::to_string(id), letter); }
  BATaskNode rowOf(int64_t id, char letter = 'C') {
    BATaskNode node;
    BackupAllLocalDb* volumeDb = BackupAllDbMgr::instance->getLocalDb(std::wstring(1, letter) + L":");
    EXPECT_EQ(0, volumeDb->getNodeById(id, node)) << id;
    node.localId = id;
    return node;
  }

  // The file id of a native path below a drive.
  int64_t idOf(const std::string& rest, char letter = 'C') {
    std::wstring path = std::wstring(1, letter) + L":\\" + Utility::utf8ToWide(rest);
    for (auto& c : path)
      if (c == L'/') c = L'\\';
    return BackupAll::getIdByPath(context, path);
  }
  void write(const std::string& rest, const std::string& content = "x", char letter = 'C') {
    std::filesystem::path p = std::filesystem::path(root(letter)) / rest;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  vendrel::test::RawDb& localRaw(char letter) {
    auto& raw = localRaws[letter];
    if (!raw) {
      BackupAllDbMgr::instance->getLocalDb(std::wstring(1, letter) + L":");
      raw.reset(new vendrel::test::RawDb(root() + "/user/local_" + std::string(1, letter) + ".db"));
    }
    return *raw;
  }
  vendrel::test::RawDb& taskRaw() {
    if (!taskRawDb) taskRawDb.reset(new vendrel::test::RawDb(root() + "/user/backupAllTaskInfo.db"));
    return *taskRawDb;
  }

  HookedSysConfigureMgr* hooked = nullptr;  // owned by the context
  std::map<char, std::unique_ptr<vendrel::test::RawDb>> localRaws;
  std::unique_ptr<vendrel::test::RawDb> taskRawDb;
};

}  // namespace backupscantest
