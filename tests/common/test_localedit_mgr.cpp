// The local-edit manager against the fake server, with the hand-moved clock,
// the held-open fake and an engine double: the life of an edit from the
// registration to the end (upload, copy and row deleted, lock released), the
// grace of unchanged copies, and what is never lost: failed uploads, copies
// left at a restart, records of folders the user may not upload into, and
// records erased while the monitor looks at another one.
#include <gtest/gtest.h>

#include <set>

#include "common/context/NotifyMgr.h"
#include "foundation/Utility.h"
#include "platform/Clock.h"
#include "tests/common/test_localedit_support.h"

using namespace localedittest;

namespace {

using Access = LocalEditMgrTestAccess;

// A connection the server refused, as the transport reports it.
constexpr int kRefused = RC_TRANSPORT_BASE - 7;

TEST_F(LocalEditFixture, RegistrationKeepsOneRecordPerIdAndPathAndUnknownPathsChangeNothing) {
  openWithoutThread();
  const LocalEditInfo first = openDocx(L"100");
  EXPECT_EQ(0, mgr->addLocalEdit(first));  // same id and path: nothing added
  openDocx(L"101");                        // the same file in another folder is listed again
  ASSERT_EQ(2u, records().size());
  EXPECT_EQ(LOCALEDIT_EDITING, records()[0].status);
  EXPECT_EQ(platform::unixSecondsToFileTime(1700000000), records()[0].modifyTime);  // updateTime after the download

  const std::vector<LocalEditInfo> before = records();
  const std::wstring unknown = cachePath(L"999\\none.docx");
  EXPECT_EQ(0, mgr->updateStatus(unknown, LOCALEDIT_ERROR));
  EXPECT_EQ(0, mgr->updateTime(unknown));
  EXPECT_EQ(0, mgr->updateComplete(unknown));
  EXPECT_EQ(0, mgr->updateComplete(docx, unknown));
  ASSERT_EQ(before.size(), records().size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].status, records()[i].status);
  EXPECT_EQ(2, rowsOf(first.localPath) + rowsOf(records()[1].localPath));
}

// An unchanged copy that nobody holds ends at its 51st check, a text file
// at its first; an editable name ends the edit (copy, row, lock), any other
// name only leaves the list.
TEST_F(LocalEditFixture, UnchangedCopiesEndAfterTheirGrace) {
  openWithoutThread();
  struct Case {
    std::string name;
    int endsAtCheck;
    bool endsTheEdit;
  };
  const std::vector<Case> cases = {
      {"report.docx", 51, true}, {"notes.TXT", 1, true}, {"draft.docx.bak", 51, true}, {"photo.png", 51, false}};
  std::vector<int64_t> ids(cases.size());
  std::vector<LocalEditInfo> infos(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ids[i] = seed().addFile(world.alice, world.folder, c.name, "x");
    lockOnServer(ids[i], world.alice, world.folder, contexttest::wide(c.name));
    infos[i] = openForEdit(ids[i], world.alice, world.folder, contexttest::wide(c.name), std::to_wstring(200 + i));
  }
  for (int check = 1; check <= 51; ++check) {
    passes(1);
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name + " check " + std::to_string(check));
      const bool ended = check >= c.endsAtCheck;
      EXPECT_EQ(!ended, listed(infos[i].localPath) != nullptr);
      if (check == c.endsAtCheck || check == 51) {
        EXPECT_EQ(ended && c.endsTheEdit, !copyExists(infos[i].localPath));
        EXPECT_EQ(ended && c.endsTheEdit ? 0 : 1, rowsOf(infos[i].localPath));
        EXPECT_EQ(ended && c.endsTheEdit ? 1 : 0, releasesOf(ids[i]));
        EXPECT_EQ(!(ended && c.endsTheEdit), editLockHeld(ids[i], world.alice));
      }
    }
  }
  EXPECT_TRUE(engine->uploads().empty());
}

TEST_F(LocalEditFixture, ACopyHeldByAnEditorIsNeverUploadedWhileHeld) {
  openWithoutThread();
  const LocalEditInfo saved = openDocx(L"300");
  const LocalEditInfo untouched = openDocx(L"301");
  probe.hold(native(saved.localPath));
  probe.hold(native(untouched.localPath));
  passes(3);
  writeCopy(saved.localPath, "edited while open", 30);  // the editor saves
  passes(60);
  EXPECT_TRUE(engine->uploads().empty());
  ASSERT_NE(nullptr, listed(untouched.localPath));
  EXPECT_EQ(0, listed(untouched.localPath)->retry);

  probe.release(native(saved.localPath));
  probe.release(native(untouched.localPath));
  passes(1);
  ASSERT_EQ(1u, engine->uploads().size());
  EXPECT_EQ(saved.localPath, engine->uploads()[0].local.localPath);
  EXPECT_EQ(nullptr, listed(untouched.localPath));  // released unchanged: ended at once
  EXPECT_FALSE(copyExists(untouched.localPath));
}

// The fixture with the context's real notification manager.
class LocalEditRealNotifyFixture : public LocalEditFixture {
 protected:
  bool recordsNotifications() const override { return false; }
};

// A changed copy is uploaded once into its cloud folder; the completion that
// the engine posts through the notification manager ends the edit once.
TEST_F(LocalEditRealNotifyFixture, AChangedCopyIsUploadedOnceAndItsCompletionEndsTheEdit) {
  NotifyMgr* notifyMgr = context->getNotifyMgr();
  openWithoutThread();
  lockOnServer(docx, world.alice, world.folder, L"report.docx");
  const LocalEditInfo info = openDocx();
  writeCopy(info.localPath, "my edits", 20);
  passes(5);

  const std::vector<UploadRecorder::Upload> uploads = engine->uploads();
  ASSERT_EQ(1u, uploads.size());
  EXPECT_EQ(info.localPath, uploads[0].local.localPath);
  EXPECT_EQ(1, uploads[0].local.fileType);
  EXPECT_EQ(std::make_pair(world.folder, world.alice), std::make_pair(uploads[0].parent.id, uploads[0].parent.ownerId));
  EXPECT_EQ(1, uploads[0].type);
  EXPECT_EQ(36u, uploads[0].group.size());
  ASSERT_NE(nullptr, listed(info.localPath));
  EXPECT_EQ(LOCALEDIT_COMPLETE, listed(info.localPath)->status);
  EXPECT_EQ(platform::unixSecondsToFileTime(1700000020), listed(info.localPath)->modifyTime);
  EXPECT_FALSE(listed(info.localPath)->opTime.empty());

  notifyMgr->notify(NOTIFY_PARAM(NOTIFY_TRANS_COMPLETE, uploads[0].group, L"1", info.localPath, L"", L"", L"", L""));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return releasesOf(docx) > 0; }));
  EXPECT_EQ(nullptr, listed(info.localPath));
  EXPECT_FALSE(copyExists(info.localPath));
  EXPECT_EQ(0, rowsOf(info.localPath));
  EXPECT_EQ(1, releasesOf(docx));
  EXPECT_FALSE(editLockHeld(docx, world.alice));
  passes(3);
  EXPECT_EQ(1u, engine->uploads().size());
}

// Saved again while the upload ran: the completion keeps the copy and the
// monitor uploads the newer content. The same for a save not queued yet.
TEST_F(LocalEditFixture, ACopySavedAgainWhileItsUploadRunsIsNotDeletedByTheCompletion) {
  openWithoutThread();
  const LocalEditInfo info = openDocx();
  writeCopy(info.localPath, "first save", 20);
  passes(1);
  writeCopy(info.localPath, "second save", 40);
  EXPECT_EQ(0, mgr->updateComplete(info.localPath));
  EXPECT_TRUE(copyExists(info.localPath));
  EXPECT_EQ(0, releasesOf(docx));
  passes(1);
  ASSERT_EQ(2u, engine->uploads().size());
  EXPECT_EQ(LOCALEDIT_COMPLETE, listed(info.localPath)->status);

  // A save not queued yet is not ended by a late notification either (a
  // failed download of the file reports its end the same way).
  const LocalEditInfo other = openDocx(L"102");
  writeCopy(other.localPath, "not uploaded yet", 40);
  EXPECT_EQ(0, mgr->updateComplete(other.localPath, L"DOWNLOAD-GROUP"));
  EXPECT_EQ("not uploaded yet", vendrel::test::readFile(native(other.localPath)));
  EXPECT_EQ(1, rowsOf(other.localPath));
  EXPECT_EQ(0, releasesOf(docx));
  passes(1);
  ASSERT_EQ(3u, engine->uploads().size());
  EXPECT_EQ(other.localPath, engine->uploads()[2].local.localPath);
}

// The server has the content, but an editor opened the copy again before the
// completion came: copy, row and lock stay and the record is watched as an
// edit; once the editor lets go unchanged, the edit ends. A copy the user
// deletes ends its edit, and the lock goes with a log line that says so.
TEST_F(LocalEditFixture, ACopyAnEditorHoldsAtTheCompletionStaysWatchedAndAVanishedOneReleasesItsLock) {
  openWithoutThread();
  lockOnServer(docx, world.alice, world.folder, L"report.docx");
  const LocalEditInfo info = openDocx(L"800");
  writeCopy(info.localPath, "my edits", 20);
  passes(1);
  ASSERT_EQ(1u, engine->uploads().size());
  probe.hold(native(info.localPath));
  EXPECT_EQ(0, mgr->updateComplete(info.localPath, engine->uploads()[0].group));
  ASSERT_NE(nullptr, listed(info.localPath));
  EXPECT_EQ(LOCALEDIT_EDITING, listed(info.localPath)->status);
  EXPECT_EQ("my edits", vendrel::test::readFile(native(info.localPath)));
  EXPECT_EQ(1, rowsOf(info.localPath));
  EXPECT_EQ(0, releasesOf(docx));
  EXPECT_TRUE(editLockHeld(docx, world.alice));
  std::vector<LocalEditInfo> rows;
  LocalEditDbMgr db;
  db.createTable(dataFolder);
  db.getAllLocalEditInfo(rows);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(LOCALEDIT_EDITING, rows[0].status);  // a restart watches it as an edit
  EXPECT_EQ(platform::unixSecondsToFileTime(1700000020), rows[0].modifyTime);
  passes(5);
  EXPECT_TRUE(copyExists(info.localPath));
  probe.release(native(info.localPath));
  passes(1);
  EXPECT_EQ(nullptr, listed(info.localPath));
  EXPECT_FALSE(copyExists(info.localPath));
  EXPECT_EQ(1, releasesOf(docx));
  EXPECT_EQ(1u, engine->uploads().size());
  EXPECT_NE(std::string::npos, log().find("the edit of " + Utility::wideToUtf8(info.localPath) + " ended"));

  const int64_t other = seed().addFile(world.alice, world.folder, "gone.docx", "x");
  lockOnServer(other, world.alice, world.folder, L"gone.docx");
  const LocalEditInfo gone = openForEdit(other, world.alice, world.folder, L"gone.docx", L"801");
  std::filesystem::remove(native(gone.localPath));
  passes(1);
  EXPECT_EQ(nullptr, listed(gone.localPath));
  EXPECT_EQ(0, rowsOf(gone.localPath));
  EXPECT_EQ(1, releasesOf(other));
  EXPECT_FALSE(editLockHeld(other, world.alice));
  EXPECT_NE(std::string::npos, log().find(Utility::wideToUtf8(gone.localPath) + " was deleted outside the service"));
}

// A failed upload never costs the edits. The next attempt waits for
// RetryTaskInterval (and a second more, the engine's own retry going first)
// and for the editor to let go; a group the engine runs again is waited for,
// and its failures count too. After more than RetryTaskTimes (2 here)
// failures the copy is left in place, announced and no longer watched; row,
// copy and lock stay, and so does the last failed upload in the engine's
// lists.
TEST_F(LocalEditFixture, AFailedUploadIsRetriedAfterTheIntervalAndEndsAsAFailedUploadInTheLists) {
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.retryTaskInterval = 30000; });
  openWithoutThread();
  lockOnServer(docx, world.alice, world.folder, L"report.docx");
  const LocalEditInfo info = openDocx();
  writeCopy(info.localPath, "precious edits", 20);
  passes(1);
  ASSERT_EQ(1u, engine->uploads().size());
  const std::wstring first = engine->uploads()[0].group;
  auto fail = [&](const std::wstring& group) {
    engine->setStatus(group, ATS_Failed, kRefused);
    EXPECT_EQ(0, mgr->updateStatus(info.localPath, LOCALEDIT_ERROR, group));  // the engine's notification
  };

  fail(first);  // failure 1
  clock->advance(30000);
  passes(3);
  EXPECT_EQ(1u, engine->uploads().size());  // the engine's turn first
  probe.hold(native(info.localPath));
  clock->advance(1000);
  passes(3);
  EXPECT_EQ(1u, engine->uploads().size());  // an editor has the copy again
  probe.release(native(info.localPath));
  passes(1);
  ASSERT_EQ(2u, engine->uploads().size());
  const std::wstring second = engine->uploads()[1].group;
  EXPECT_NE(first, second);
  EXPECT_EQ(std::vector<std::wstring>{first}, engine->deleted());  // never two groups of one copy
  EXPECT_EQ(LOCALEDIT_COMPLETE, listed(info.localPath)->status);

  fail(second);  // failure 2; then the engine runs the group again itself
  engine->setStatus(second, ATS_Running);
  clock->advance(60000);
  passes(3);
  EXPECT_EQ(2u, engine->uploads().size());
  fail(second);  // failure 3: one more than RetryTaskTimes
  clock->advance(30000);
  passes(3);
  EXPECT_TRUE(kept().empty());
  clock->advance(1000);
  passes(3);

  EXPECT_EQ(2u, engine->uploads().size());
  EXPECT_TRUE(engine->has(second));  // still listed, as a failed upload
  EXPECT_EQ(std::vector<std::wstring>{first}, engine->deleted());
  EXPECT_EQ("precious edits", vendrel::test::readFile(native(info.localPath)));
  EXPECT_EQ(1, rowsOf(info.localPath));
  EXPECT_EQ(0, releasesOf(docx));
  EXPECT_TRUE(editLockHeld(docx, world.alice));
  EXPECT_FALSE(Access::watched(*mgr, info.localPath));
  const std::vector<NOTIFY_PARAM> kept = this->kept();
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(info.localPath, kept[0].param1);
  EXPECT_EQ(std::to_wstring(kRefused), kept[0].param2);
  EXPECT_EQ(L"report.docx", kept[0].param3);

  // The user resumes the failed upload from the list and it goes through.
  EXPECT_EQ(0, mgr->updateComplete(info.localPath, second));
  EXPECT_EQ(nullptr, listed(info.localPath));
  EXPECT_EQ(1, releasesOf(docx));
}

// At a restart every copy whose changes may not be on the server is watched
// again, as its row and the engine's tables say: a queued upload that still
// runs is waited for, a failed or unknown one is queued again, a copy
// changed while edited is uploaded; unchanged copies (their baseline came
// from the download) and copies of rows never opened go with the cache's
// clean-up, like files without a row.
TEST_F(LocalEditFixture, ARestartWatchesAgainEveryCopyWithChangesNotUploaded) {
  const LocalEditInfo unchanged = openDocx(L"401");  // downloaded, opened, never saved
  LocalEditMgr::UnInstance();
  mgr = LocalEditMgr::GetInstance(context);

  auto row = [&](const std::wstring& folder, LOCALlEDITSTATUS status, int secondsLater) {
    LocalEditInfo info;
    info.ownerId = world.alice;
    info.parentId = world.folder;
    info.id = docx;
    info.name = L"report.docx";
    info.localPath = cachePath(folder + L"\\report.docx");
    info.status = status;
    info.modifyTime = platform::unixSecondsToFileTime(1700000000);
    LocalEditDbMgr db;
    db.createTable(dataFolder);
    EXPECT_EQ(0, db.addLocalEdit(info));
    writeCopy(info.localPath, "edits of " + Utility::wideToUtf8(folder), secondsLater);
    return info;
  };
  const LocalEditInfo running = row(L"410", LOCALEDIT_COMPLETE, 0);
  const LocalEditInfo failed = row(L"411", LOCALEDIT_COMPLETE, 0);
  const LocalEditInfo unknown = row(L"412", LOCALEDIT_COMPLETE, 0);
  const LocalEditInfo saved = row(L"413", LOCALEDIT_EDITING, 30);
  // Not reported opened before the end, but downloaded and saved since.
  const LocalEditInfo savedBeforeReport = row(L"414", LOCALEDIT_ADDED, 30);
  writeCopy(cachePath(L"415\\stray.docx"), "no row", 50);
  engine->addRoot(L"RUNNING-GROUP", running.localPath, ATS_Running);
  engine->addRoot(L"FAILED-GROUP", failed.localPath, ATS_Failed, kRefused);

  ASSERT_EQ(0, mgr->start());
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return engine->uploads().size() >= 4u; }));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return !copyExists(cachePath(L"415")); }));
  std::set<std::wstring> uploaded;
  for (const UploadRecorder::Upload& u : engine->uploads()) uploaded.insert(u.local.localPath);
  EXPECT_EQ((std::set<std::wstring>{failed.localPath, unknown.localPath, saved.localPath, savedBeforeReport.localPath}),
            uploaded);
  EXPECT_EQ(std::vector<std::wstring>{L"FAILED-GROUP"}, engine->deleted());
  EXPECT_FALSE(copyExists(unchanged.localPath));
  EXPECT_EQ(nullptr, listed(unchanged.localPath));
  EXPECT_EQ(0, releasesOf(docx));
  ASSERT_NE(nullptr, listed(running.localPath));
  EXPECT_EQ(LOCALEDIT_COMPLETE, listed(running.localPath)->status);
  EXPECT_NE(std::string::npos, log().find("watching " + Utility::wideToUtf8(running.localPath) + " again"));

  // The upload queued before the restart finishes: the edit ends.
  EXPECT_EQ(0, mgr->updateComplete(running.localPath, L"RUNNING-GROUP"));
  EXPECT_EQ(nullptr, listed(running.localPath));
  EXPECT_FALSE(copyExists(running.localPath));
  EXPECT_EQ(0, rowsOf(running.localPath));
  EXPECT_EQ(1, releasesOf(docx));
  EXPECT_EQ(0, mgr->stop());
}

// The rest of what a start finds, one row per case (each its own file, so
// that its lock tells its fate): a copy an editor still holds is watched
// again and keeps its lock however unchanged it is; one whose editor is gone
// is cleaned and its lock released; a vanished copy releases its lock; a copy
// whose download the engine still runs stays as it is. Each case says so in
// the log, and a file of no row that a program holds open survives the
// clean-up of the cache.
TEST_F(LocalEditFixture, AStartWatchesHeldCopiesAndEndsTheEditsOfFreeOrVanishedOnes) {
  struct Case {
    std::string name;
    LOCALlEDITSTATUS status;
    bool copy;            // the copy is on disk
    bool held;            // another program holds it open
    bool downloading;     // the engine still lists its download
    int listedAs;         // -1: not listed
    bool copyStays;
    const char* logLine;
  };
  const std::vector<Case> cases = {
      {"held.docx", LOCALEDIT_EDITING, true, true, false, LOCALEDIT_EDITING, true, "again: it is still open in another program"},
      {"reported-late.docx", LOCALEDIT_ADDED, true, true, false, LOCALEDIT_EDITING, true,
       "again: it is still open in another program"},
      {"closed.docx", LOCALEDIT_EDITING, true, false, false, -1, false, "is unchanged and no program holds it"},
      {"vanished.docx", LOCALEDIT_EDITING, false, false, false, -1, false, "is gone: its edit ended"},
      {"vanished-queued.docx", LOCALEDIT_COMPLETE, false, false, false, -1, false, "is gone: its edit ended"},
      {"arriving.docx", LOCALEDIT_ADDED, true, false, true, LOCALEDIT_ADDED, true, "waits for its download"},
      {"not-begun.docx", LOCALEDIT_ADDED, false, false, true, LOCALEDIT_ADDED, false, "waits for its download"},
  };
  std::vector<int64_t> ids;
  std::vector<LocalEditInfo> infos;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ids.push_back(seed().addFile(world.alice, world.folder, c.name, "on the server"));
    lockOnServer(ids[i], world.alice, world.folder, contexttest::wide(c.name));
    LocalEditInfo info;
    info.ownerId = world.alice;
    info.parentId = world.folder;
    info.id = ids[i];
    info.name = contexttest::wide(c.name);
    info.localPath = cachePath(std::to_wstring(700 + i) + L"\\" + info.name);
    info.status = c.status;
    info.modifyTime = platform::unixSecondsToFileTime(1700000000);
    LocalEditDbMgr db;
    db.createTable(dataFolder);
    ASSERT_EQ(0, db.addLocalEdit(info));
    if (c.copy) writeCopy(info.localPath, "on the server", 0);
    if (c.held) probe.hold(native(info.localPath));
    if (c.downloading) {
      engine->addDownload(L"DOWNLOAD-" + std::to_wstring(i), cachePath(std::to_wstring(700 + i) + L"\\"), info.name);
    }
    infos.push_back(info);
  }
  const std::wstring stray = cachePath(L"799\\stray.docx");
  writeCopy(stray, "a file of no row that an editor holds", 0);
  probe.hold(native(stray));

  ASSERT_EQ(0, mgr->start());
  const std::string strayKept = "kept " + Utility::wideToUtf8(stray);
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return log().find(strayKept) != std::string::npos; }));
  const std::string text = log();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const LocalEditInfo* record = listed(infos[i].localPath);
    EXPECT_EQ(c.listedAs, record != nullptr ? static_cast<int>(record->status) : -1);
    EXPECT_EQ(c.copyStays, copyExists(infos[i].localPath));
    EXPECT_EQ(c.listedAs == -1 ? 0 : 1, rowsOf(infos[i].localPath));
    EXPECT_EQ(c.listedAs == -1 ? 1 : 0, releasesOf(ids[i]));
    EXPECT_EQ(c.listedAs != -1, editLockHeld(ids[i], world.alice));
    EXPECT_NE(std::string::npos, text.find(Utility::wideToUtf8(infos[i].localPath) + " " + c.logLine)) << text;
  }
  EXPECT_EQ(0, mgr->stop());
  EXPECT_TRUE(copyExists(stray));
  EXPECT_TRUE(engine->uploads().empty());
}

// A record added while the monitor waits on an empty list is checked at
// once: the clock never moves, yet the unchanged text file ends at its
// first check.
TEST_F(LocalEditFixture, ARecordAddedToAnEmptyListIsCheckedWithoutWaiting) {
  ASSERT_EQ(0, mgr->start());
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock->sleepers() >= 1; }));
  const int64_t id = seed().addFile(world.alice, world.folder, "notes.txt", "x");
  lockOnServer(id, world.alice, world.folder, L"notes.txt");
  // The record arrives complete (downloaded, being edited) in one call.
  LocalEditInfo info;
  info.ownerId = world.alice;
  info.parentId = world.folder;
  info.id = id;
  info.name = L"notes.txt";
  info.type = 1;
  info.localPath = cachePath(L"600\\notes.txt");
  writeCopy(info.localPath, "downloaded", 0);
  info.modifyTime = platform::unixSecondsToFileTime(1700000000);
  info.status = LOCALEDIT_EDITING;
  ASSERT_EQ(0, mgr->addLocalEdit(info));
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return listed(info.localPath) == nullptr; }));
  EXPECT_EQ(0, mgr->stop());
}

// A folder the user may not upload into blocks only its own record: the
// monitor goes on with the others, also with records added later.
TEST_F(LocalEditFixture, APermissionRefusalBlocksOnlyItsRecord) {
  ASSERT_EQ(0, mgr->start());
  // The cache is cleaned before the first pause: records come after it.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock->sleepers() >= 1; }));
  const LocalEditInfo refused = openForEdit(bobFile, world.bob, bobFolder, L"memo.docx", L"500");
  writeCopy(refused.localPath, "alice's edits", 20);
  auto movingTime = [&](const std::function<bool()>& done) {
    return vendrel::test::waitUntil([&] {
      clock->advance(500);
      return done();
    });
  };
  ASSERT_TRUE(movingTime([&] { return !kept().empty(); }));
  EXPECT_TRUE(engine->uploads().empty());
  EXPECT_EQ(refused.localPath, kept()[0].param1);

  const LocalEditInfo later = openDocx(L"501");
  writeCopy(later.localPath, "more edits", 20);
  ASSERT_TRUE(movingTime([&] { return !engine->uploads().empty(); }));
  EXPECT_EQ(later.localPath, engine->uploads()[0].local.localPath);
  EXPECT_EQ(1u, engine->uploads().size());
  EXPECT_EQ("alice's edits", vendrel::test::readFile(native(refused.localPath)));
  EXPECT_EQ(LOCALEDIT_EDITING, listed(refused.localPath)->status);
  EXPECT_EQ(1u, kept().size());
  EXPECT_EQ(0, mgr->stop());
}

// While the monitor checks the second of three records, the first ends on
// another thread: what the monitor found goes to the record it checked.
TEST_F(LocalEditFixture, ARecordErasedDuringACheckMakesNoWriteGoToAnother) {
  openWithoutThread();
  const LocalEditInfo first = openDocx(L"600");
  const LocalEditInfo second = openDocx(L"601");
  const LocalEditInfo third = openDocx(L"602");
  probe.hold(native(second.localPath));
  probe.setOnCheck([&](const std::string& path) {
    if (path == native(second.localPath)) mgr->updateComplete(first.localPath);
  });
  passes(1);
  probe.setOnCheck(nullptr);
  EXPECT_EQ(nullptr, listed(first.localPath));
  ASSERT_NE(nullptr, listed(second.localPath));
  EXPECT_EQ(0, listed(second.localPath)->retry);  // held: no grace left
  ASSERT_NE(nullptr, listed(third.localPath));
  EXPECT_EQ(49, listed(third.localPath)->retry);  // checked once, unchanged and free
}

}  // namespace
