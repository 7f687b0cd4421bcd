// The edit task: its values, downloads, progress, the editor's window, the
// wait for the editor, the upload and the release of the lock.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <regex>

#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "tests/editwindow/EditTaskFixture.h"

// POSIX leaves the declaration of this variable to the program; posix_spawnp below passes it on as
// the child's environment.
extern char** environ;

using edittest::EditFixture;
using edittest::native;
using edittest::touchLater;

namespace {

// These tests call the task's steps directly, without a dialog or its timer, and set the state by
// hand where they leave a step out.
class EditTaskTest : public EditFixture {};

// Upper-case hexadecimal digits in groups of 8-4-4-4-12 without braces; regex_match accepts
// nothing before or after them.
const std::regex kGroupForm("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

}  // namespace

TEST_F(EditTaskTest, RefusedValuesStoreNothingAndTouchNoFile) {
  struct Case {
    int64_t fileId, ownerId, parentId;
    std::wstring name;
  };
  // Each case breaks a single rule. The last name is built with its length of 3, as the plain
  // literal would end at the embedded null and become the valid name "a".
  const std::vector<Case> refused = {
      {-1, 2, 3, L"a.txt"}, {1, -1, 3, L"a.txt"},
      {1, 2, -1, L"a.txt"}, {1, 2, 3, L""},
      {1, 2, 3, L"."},      {1, 2, 3, L".."},
      {1, 2, 3, L"../a"},   {1, 2, 3, L"a/b"},
      {1, 2, 3, L"a\\b"},   {1, 2, 3, std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : refused) {
    // A new task each time, so an empty name afterwards shows that this very refusal stored
    // nothing.
    WardleWindows task;
    EXPECT_EQ(task.CreateWardleTask(c.fileId, c.ownerId, c.parentId, c.name, 0), -1) << Utility::wideToUtf8(c.name);
    EXPECT_TRUE(task.fileName().empty());
    EXPECT_EQ(task.state(), EDIT_TASK_START);
  }
  EXPECT_FALSE(vendrel::test::nativeExists(drives_.root('C') + "/.LocalClientEditCache"));
  EXPECT_EQ(proxy_.handler().count("downloadFile"), 0);

  // Two leading dots are harmless in a longer name: only "." and ".." as a whole, separators and
  // embedded nulls are refused.
  WardleWindows task;
  EXPECT_EQ(task.CreateWardleTask(1, 2, 3, L"..report v2.txt", 0), 0);
  EXPECT_EQ(task.fileName(), L"..report v2.txt");
}

TEST_F(EditTaskTest, EachDownloadGetsANewCacheFolderAndGroup) {
  auto task = newTask();
  proxy_.handler().scriptDownload({{1, 4, 0}}, "");
  ASSERT_EQ(task->Download(), 0);
  EXPECT_EQ(task->state(), EDIT_TASK_DOWNLOADING);
  const std::wstring first = task->localPath();
  const std::string firstGroup = task->downloadGroup();
  EXPECT_TRUE(std::regex_match(firstGroup, kGroupForm)) << firstGroup;
  EXPECT_TRUE(task->uploadGroup().empty());
  // C:\.LocalClientEditCache\<FILETIME of now>\report.txt
  std::wsmatch parts;
  ASSERT_TRUE(std::regex_match(first, parts, std::wregex(LR"(C:\\\.LocalClientEditCache\\(\d{18})\\report\.txt)")))
      << Utility::wideToUtf8(first);
  // The folder is named after the manual clock's time, which had not moved before this call. The
  // pause during the download then lets the pump advance it, which is why the second folder gets
  // another name.
  EXPECT_EQ(std::stoll(parts[1].str()), edittest::kTestFileTime);

  auto calls = proxy_.handler().calls("downloadFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].fileId, 101);
  EXPECT_EQ(calls[0].ownerId, 202);
  EXPECT_EQ(calls[0].target, "report.txt");
  // The request carries the folder and the file name separately, so the local path must not
  // already end in the name.
  EXPECT_EQ(calls[0].localPath, Utility::wideToUtf8(Utility::getParentPath(first)));
  EXPECT_EQ(calls[0].group, firstGroup);
  EXPECT_TRUE(vendrel::test::nativeExists(native(Utility::getParentPath(first))));

  // Retry: a new folder (time has moved on) and a new group; the request
  // failing leaves the task in state 1 all the same.
  task->setState(EDIT_TASK_START);
  proxy_.handler().downloadResult = -1404;
  EXPECT_EQ(task->Download(), -1404);
  EXPECT_EQ(task->state(), EDIT_TASK_DOWNLOADING);
  EXPECT_NE(task->localPath(), first);
  EXPECT_NE(task->downloadGroup(), firstGroup);
  // The refused request has its folder as well, because the folder is made before the service is
  // asked.
  EXPECT_EQ(edittest::listFolder(drives_.root('C') + "/.LocalClientEditCache").size(), 2u);

  // With the service gone the client's own -2 comes through, and the state moves on just as after
  // a refusal.
  proxy_.stop();
  task->setState(EDIT_TASK_START);
  EXPECT_EQ(task->Download(), -2);
  EXPECT_EQ(task->state(), EDIT_TASK_DOWNLOADING);
}

TEST_F(EditTaskTest, ProgressOfTheCurrentGroup) {
  auto task = newTask();
  struct Case {
    std::array<int64_t, 3> step;
    int expected;
  };
  // The percentage is transferred * 100 / size, cut to a whole number: 1 of 3 gives 33, 2 of 3
  // gives 66. For a download it is not capped, so 5 of 4 gives 125. A size of zero or less counts
  // as 100, and an error code gives -1 whatever the sizes.
  const std::vector<Case> cases = {
      {{0, 0, 0}, 100}, {{1, 3, 0}, 33},     {{2, 3, 0}, 66},   {{0, 10, 0}, 0},
      {{5, 4, 0}, 125}, {{1, 3, -1403}, -1}, {{0, -5, 0}, 100},
  };
  // Gives the task the group that the polls below ask for.
  ASSERT_EQ(task->Download(), 0);
  for (const Case& c : cases) {
    // Replaces the script, so each case is answered by its own step alone.
    proxy_.handler().scriptDownload({c.step}, "");
    EXPECT_EQ(task->GetTaskProgress(), c.expected) << c.step[0] << "/" << c.step[1] << " error " << c.step[2];
  }
  // An unknown group is answered with an empty record: 100.
  proxy_.handler().scriptDownload({}, "");
  EXPECT_EQ(task->GetTaskProgress(), 100);
  proxy_.stop();
  EXPECT_EQ(task->GetTaskProgress(), -2);
}

TEST_F(EditTaskTest, TheEditorWindowIsLookedForAmongTheTitles) {
  auto task = newTask(1, 2, 3, L"Notes.txt");
  // Set by hand, since the search needs only the name and the state, not a downloaded file.
  task->setState(EDIT_TASK_WAIT_WINDOW);
  windows_.create(10);
  windows_.setTitle(10, "notes.txt - Editor");  // other case: no match
  windows_.create(11);
  // Each miss adds one to the count, and the state holds through twenty of them.
  for (int pass = 1; pass <= 20; ++pass) {
    task->FindEditWindow();
    EXPECT_TRUE(task->notFound());
    EXPECT_EQ(task->state(), EDIT_TASK_WAIT_WINDOW);
    EXPECT_EQ(task->tickCount(), pass);
  }
  task->FindEditWindow();  // the 21st pass without the window
  EXPECT_EQ(task->state(), EDIT_TASK_WINDOW_UNSEEN);
  EXPECT_EQ(task->tickCount(), 0);

  // A window of any program whose title holds the name.
  task->setState(EDIT_TASK_WAIT_WINDOW);
  // A count other than zero, so that the 0 below proves that finding the window resets it.
  task->setTickCount(7);
  windows_.create(12, 11);
  windows_.setTitle(12, "[Notes.txt] (read-only)");
  task->FindEditWindow();
  EXPECT_FALSE(task->notFound());
  EXPECT_EQ(task->state(), EDIT_TASK_EDITING);
  EXPECT_EQ(task->tickCount(), 0);
  task->FindEditWindow();
  EXPECT_FALSE(task->notFound());
  EXPECT_EQ(task->state(), EDIT_TASK_EDITING);

  // While editing, a single miss already sets notFound but leaves the state alone; it is for the
  // caller to start the save.
  windows_.destroy(12);
  task->FindEditWindow();
  EXPECT_TRUE(task->notFound());
  EXPECT_EQ(task->state(), EDIT_TASK_EDITING);
}

TEST_F(EditTaskTest, ChangedFileIsUploadedThenTheLockReleased) {
  auto task = newTask();
  downloadAndOpen(*task);
  touchLater(cachedFile(*task), 5);
  task->setState(EDIT_TASK_EDITING);
  // These answers give 50, then 99 instead of 100 because the group is still listed, and 100 once
  // it is gone.
  proxy_.handler().scriptUpload({{2, 4, 0}, {4, 4, 0}, {-1, -1, 0}});
  EXPECT_EQ(task->Upload(), 0);
  EXPECT_EQ(task->state(), EDIT_TASK_SAVING);
  auto uploads = proxy_.handler().calls("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].localPath, Utility::wideToUtf8(task->localPath()));
  EXPECT_EQ(uploads[0].parentId, 303);
  EXPECT_EQ(uploads[0].ownerId, 202);
  EXPECT_EQ(uploads[0].userType, 4);
  EXPECT_EQ(uploads[0].group, task->uploadGroup());
  EXPECT_TRUE(std::regex_match(task->uploadGroup(), kGroupForm));
  // An accepted request proves nothing about the content, so the copy has to stay until a poll has
  // seen every byte sent.
  EXPECT_FALSE(task->CanDeleteLocalCopy());

  EXPECT_EQ(task->GetTaskProgress(), 50);
  // From the upload on, the same method polls the upload group instead of the download group.
  EXPECT_EQ(proxy_.handler().calls("getTask").back().group, task->uploadGroup());
  EXPECT_EQ(task->GetTaskProgress(), 99);  // every byte sent, the commit not answered: still listed
  EXPECT_EQ(task->GetTaskProgress(), 100);  // off the list
  EXPECT_EQ(task->ReleaseEditLock(true), 0);
  EXPECT_EQ(task->state(), EDIT_TASK_DONE);
  auto release = proxy_.handler().calls("ReleaseFileLockStatus");
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(release[0].fileId, 101);
  EXPECT_EQ(release[0].ownerId, 202);
  EXPECT_EQ(release[0].parentId, 303);
  EXPECT_EQ(release[0].target, "report.txt");
  EXPECT_TRUE(task->CanDeleteLocalCopy());
}

// While the upload is saved, the service may be restarting: a request that
// fails, or an empty answer while nobody is logged in, is no verdict on the
// upload. Only "not listed" ends the save.
TEST_F(EditTaskTest, WhileSavingAServiceThatCannotAnswerIsWaitedFor) {
  auto task = newTask();
  downloadAndOpen(*task);
  touchLater(cachedFile(*task), 5);
  task->setState(EDIT_TASK_EDITING);
  // From the second poll on the record is empty, so the answer of isTaskExist decides whether the
  // upload has ended.
  proxy_.handler().scriptUpload({{3, 4, 0}, {-1, -1, 0}});
  ASSERT_EQ(task->Upload(), 0);
  EXPECT_EQ(task->GetTaskProgress(), 75);
  proxy_.handler().existsResult = RC_INVALID_PARAM;  // the answer of a service with no user
  // The code is neither "listed" nor "not listed", so the last known 75 is repeated. Taking the
  // empty record for the end would release the lock during a restart of the service.
  EXPECT_EQ(task->GetTaskProgress(), 75);
  proxy_.handler().existsResult = 0;
  proxy_.handler().getTaskThrows = true;
  // A failed poll gives -2 during a download, but while saving it repeats the last percentage.
  EXPECT_EQ(task->GetTaskProgress(), 75);
  proxy_.handler().getTaskThrows = false;
  // With both disturbances gone the service answers that the group is not listed, and only that
  // gives 100.
  EXPECT_EQ(task->GetTaskProgress(), 100);
  EXPECT_FALSE(task->CanDeleteLocalCopy());  // never seen with every byte sent
}

TEST_F(EditTaskTest, FailedReleaseKeepsTheSavingState) {
  auto task = newTask();
  downloadAndOpen(*task);
  task->setState(EDIT_TASK_EDITING);
  // The file is unchanged, so nothing is sent and the task goes straight to saving, which leaves
  // the release as the only thing under test.
  ASSERT_EQ(task->Upload(), 0);
  proxy_.handler().releaseFailures = 1;
  EXPECT_EQ(task->ReleaseEditLock(true), -2);
  EXPECT_EQ(task->state(), EDIT_TASK_SAVING);
  EXPECT_EQ(task->ReleaseEditLock(true), 0);
  EXPECT_EQ(task->state(), EDIT_TASK_DONE);
}

// The download completes only after the pause that follows the request: the
// baseline is the time of the complete file, so an unchanged file is not
// uploaded again.
TEST_F(EditTaskTest, UnchangedFileAfterASlowDownloadIsNotUploaded) {
  auto task = newTask();
  // The polls give 0, 25 and 100, and the file appears only with the last of them, well after
  // Download has returned.
  proxy_.handler().scriptDownload({{0, 4, 0}, {1, 4, 0}, {4, 4, 0}}, "text");
  ASSERT_EQ(task->Download(), 0);
  EXPECT_EQ(task->baselineTime(), 0);  // nothing there yet
  EXPECT_EQ(task->GetTaskProgress(), 0);
  EXPECT_EQ(task->GetTaskProgress(), 25);
  EXPECT_EQ(task->GetTaskProgress(), 100);
  ASSERT_EQ(task->OpenEditFile(), 0);
  // Had the baseline stayed at 0, any real write time would look like an edit and the untouched
  // file would be uploaded.
  EXPECT_NE(task->baselineTime(), 0);
  task->setState(EDIT_TASK_EDITING);
  EXPECT_TRUE(task->CanDeleteLocalCopy());  // unchanged
  EXPECT_EQ(task->Upload(), 0);
  EXPECT_EQ(task->state(), EDIT_TASK_SAVING);
  EXPECT_EQ(proxy_.handler().count("upload"), 0);
  // No upload group is made for an unchanged file, and this is what lets the next poll answer 100
  // at once.
  EXPECT_TRUE(task->uploadGroup().empty());
  EXPECT_EQ(task->GetTaskProgress(), 100);  // the empty group
  EXPECT_EQ(task->ReleaseEditLock(true), 0);
  EXPECT_EQ(task->state(), EDIT_TASK_DONE);
}

TEST_F(EditTaskTest, FailedUploadRequestStaysFailedUntilAskedAgain) {
  auto task = newTask();
  downloadAndOpen(*task);
  touchLater(cachedFile(*task), 5);
  task->setState(EDIT_TASK_EDITING);
  proxy_.handler().uploadResult = -1403;
  EXPECT_EQ(task->Upload(), -1403);
  EXPECT_EQ(task->state(), EDIT_TASK_SAVING);
  // Counted first, to show that the -1 below comes from the remembered failure and not from a
  // request to the service.
  const int polls = proxy_.handler().count("getTask");
  EXPECT_EQ(task->GetTaskProgress(), -1);  // not 100 from an unknown group
  EXPECT_EQ(proxy_.handler().count("getTask"), polls);
  EXPECT_FALSE(task->CanDeleteLocalCopy());
  EXPECT_TRUE(vendrel::test::nativeExists(cachedFile(*task)));

  // Retry asks again.
  proxy_.handler().uploadResult = 0;
  proxy_.handler().scriptUpload({{4, 4, 0}, {-1, -1, 0}});
  task->ResumeUpload();
  // The refused request left nothing to resume, so a second upload is sent.
  EXPECT_EQ(proxy_.handler().count("upload"), 2);
  EXPECT_EQ(proxy_.handler().count("resumeTask"), 0);
  EXPECT_EQ(task->GetTaskProgress(), 99);
  EXPECT_EQ(task->GetTaskProgress(), 100);

  // A queued upload is resumed instead.
  task->ResumeUpload();
  // This time the service had accepted the upload, so its own group is resumed and no third upload
  // is made.
  ASSERT_EQ(proxy_.handler().count("resumeTask"), 1);
  EXPECT_EQ(proxy_.handler().calls("resumeTask")[0].group, task->uploadGroup());
}

TEST_F(EditTaskTest, VanishedFileEndsTheWaitAndKeepsTheCopy) {
  // Shortens the default wait of 30 minutes, so the pump has less time to step through.
  writeSettings("EditorWaitMinutes=2\n");
  auto task = newTask();
  downloadAndOpen(*task);
  const std::string file = cachedFile(*task);
  const std::string saved = file + ".saved";
  // Moves the file away, as an editor may do for a moment while it saves.
  ASSERT_EQ(std::rename(file.c_str(), saved.c_str()), 0);
  task->setState(EDIT_TASK_EDITING);
  const uint64_t start = clock_.tickMs();
  EXPECT_EQ(task->Upload(), -1);
  // 2 * 60 * 1000 = 120000 ms have to pass on the manual clock before the task gives the file up.
  EXPECT_GE(clock_.tickMs() - start, 2u * 60u * 1000u);
  EXPECT_EQ(task->state(), EDIT_TASK_SAVING);
  EXPECT_EQ(task->GetTaskProgress(), -1);
  EXPECT_EQ(proxy_.handler().count("upload"), 0);
  // The edits may still exist under another name, so a missing file must not count as unchanged.
  EXPECT_FALSE(task->CanDeleteLocalCopy());

  // The editor puts the file back: Retry uploads it.
  ASSERT_EQ(std::rename(saved.c_str(), file.c_str()), 0);
  touchLater(file, 5);
  task->ResumeUpload();
  EXPECT_EQ(proxy_.handler().count("upload"), 1);
  // No upload answers are scripted, so the group is answered as not listed, which ends the save.
  EXPECT_EQ(task->GetTaskProgress(), 100);
}

TEST_F(EditTaskTest, AProcessHoldingTheFileDelaysTheUploadUntilItEnds) {
  auto task = newTask();
  downloadAndOpen(*task);
  const std::string file = cachedFile(*task);
  touchLater(file, 5);
  task->setState(EDIT_TASK_EDITING);

  // A child that keeps the file open on its descriptor 3.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened in the child and not here, so that it is held by another process, which is
  // what the probe looks for.
  posix_spawn_file_actions_addopen(&actions, 3, file.c_str(), O_RDONLY, 0);
  char sleepName[] = "sleep";
  char seconds[] = "600";
  char* argv[] = {sleepName, seconds, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn may return before the child is far enough along, and an upload started too early
  // would find the file free.
  ASSERT_TRUE(vendrel::test::waitUntil([&] { return platform::currentOpenFileProbe().isHeldByOtherProcess(file); }));

  // Move the clock by hand: the upload waits for as long as the child lives.
  pump_.reset();
  // The pump had installed the clock for its own lifetime, so the clock has to be installed again
  // once the pump is gone.
  vendrel::test::ScopedClock scoped(clock_);
  std::atomic<bool> done{false};
  // A value Upload is not expected to return, so the 0 at the end must come from the call.
  int result = 99;
  // Upload blocks for as long as the file is held, so it needs a thread of its own while this one
  // moves the clock.
  std::thread upload([&] {
    result = task->Upload();
    done = true;
  });
  for (int i = 0; i < 5; ++i) {
    // The clock moves only while the upload sleeps on it; a step made earlier could pass before
    // the sleep begins and be lost.
    ASSERT_TRUE(vendrel::test::waitUntil([&] { return clock_.sleepers() > 0; }));
    clock_.advance(1000);
  }
  EXPECT_FALSE(done.load());
  EXPECT_EQ(proxy_.handler().count("upload"), 0);

  // Ending the process closes its descriptor and so frees the file; waitpid then collects the
  // child, so none is left behind.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(vendrel::test::waitUntil([&] {
    // How many more sleeps the upload needs is not fixed, so the clock is moved on until it
    // reports that it is done.
    if (clock_.sleepers() > 0) clock_.advance(1000);
    return done.load();
  }));
  // result is a plain int written by the other thread, so it may be read only after the join.
  upload.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(proxy_.handler().count("upload"), 1);
  EXPECT_EQ(task->state(), EDIT_TASK_SAVING);
}

TEST_F(EditTaskTest, OpeningFallsBackToTheOpenWithProgramThenFails) {
  // The normal opener fails in both halves; they differ only in whether a fallback program is
  // configured.
  vendrel::test::ScopedEnv failingOpener("VENDREL_OPEN_PROGRAM", "false");
  {
    auto task = newTask();
    proxy_.handler().scriptDownload({{4, 4, 0}}, "text");
    ASSERT_EQ(task->Download(), 0);
    ASSERT_EQ(task->GetTaskProgress(), 100);
    EXPECT_EQ(task->OpenEditFile(), -1);
    EXPECT_EQ(task->state(), EDIT_TASK_DOWNLOADING);
    // With no fallback left, the user is told once and the state stays, so the file can be opened
    // again.
    ASSERT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(boxes_.shown()[0], L"文件打开失败！请重试！");
    EXPECT_EQ(boxes_.captions()[0], L"KOVAR");
  }
  // Here "true" names the command that exits successfully; the setting takes a program, not a yes
  // or no.
  writeSettings("OpenWithProgram=true\n");
  auto task = newTask();
  proxy_.handler().scriptDownload({{4, 4, 0}}, "text");
  ASSERT_EQ(task->Download(), 0);
  ASSERT_EQ(task->GetTaskProgress(), 100);
  EXPECT_EQ(task->OpenEditFile(), 0);
  EXPECT_EQ(task->state(), EDIT_TASK_WAIT_WINDOW);
  // Still the one box of the first half: a fallback that works is not reported as a failure.
  EXPECT_EQ(boxes_.shown().size(), 1u);
}

TEST_F(EditTaskTest, AFinishedDownloadWithoutItsFileFailsToOpen) {
  auto task = newTask();
  proxy_.handler().scriptDownload({{4, 4, 0}}, "");  // the file never arrives
  ASSERT_EQ(task->Download(), 0);
  ASSERT_EQ(task->GetTaskProgress(), 100);
  // The service reported completion, but there is no file to start. The call fails before any
  // program is tried, hence no message box here.
  EXPECT_EQ(task->OpenEditFile(), -1);
  EXPECT_EQ(task->state(), EDIT_TASK_DOWNLOADING);
  EXPECT_TRUE(boxes_.shown().empty());
}

TEST_F(EditTaskTest, TheCachedCopyMayGoOnlyWhenNothingIsLost) {
  auto task = newTask();
  proxy_.handler().scriptDownload({{1, 4, 0}}, "");
  ASSERT_EQ(task->Download(), 0);
  EXPECT_TRUE(task->CanDeleteLocalCopy());  // before editing began
  downloadAndOpen(*task);
  EXPECT_TRUE(task->CanDeleteLocalCopy());  // started, unchanged
  platform::FakeOpenFileProbe probe;
  platform::setOpenFileProbe(&probe);
  // The write time is unchanged, yet the editor could still save into the file, so being held open
  // is enough to keep it.
  probe.hold(cachedFile(*task));
  EXPECT_FALSE(task->CanDeleteLocalCopy());  // unchanged, but an editor has it open
  // The probe is a local object, so it has to be taken out before it goes out of scope.
  platform::setOpenFileProbe(nullptr);
  touchLater(cachedFile(*task), 5);
  EXPECT_FALSE(task->CanDeleteLocalCopy());  // edited, not uploaded
  // An edited copy is kept in this state as well as before the editor's window was seen.
  task->setState(EDIT_TASK_EDITING);
  EXPECT_FALSE(task->CanDeleteLocalCopy());
}

TEST(EditWindowSettingsTest, DefaultsAndConfiguredValues) {
  vendrel::test::TestDrives drives("C", false);
  const std::string programDir = edittest::makeProgramDir(drives);
  vendrel::test::ScopedEnv programEnv("VENDREL_PROGRAM_DIR", programDir);
  // There is no Config.ini yet, so this shows the defaults: 30 * 60 * 1000 = 1800000 ms and no
  // fallback program.
  EditWindowSettings defaults = EditWindowSettings::load();
  EXPECT_EQ(defaults.editorWaitMs, 30u * 60u * 1000u);
  EXPECT_TRUE(defaults.openWithProgram.empty());
  vendrel::test::writeFile(programDir + "/Config.ini",
                           "[EditWindow]\nOpenWithProgram=my-chooser\nEditorWaitMinutes=5\n");
  // Each load reads the file again, so the new values apply without a restart: 5 minutes are
  // 300000 ms.
  EditWindowSettings set = EditWindowSettings::load();
  EXPECT_EQ(set.editorWaitMs, 5u * 60u * 1000u);
  EXPECT_EQ(set.openWithProgram, "my-chooser");
  vendrel::test::writeFile(programDir + "/Config.ini", "[EditWindow]\nEditorWaitMinutes=soon\n");
  // A value that is not a number falls back to the default. Taken as 0, it would leave a busy
  // editor no time at all.
  EXPECT_EQ(EditWindowSettings::load().editorWaitMs, 30u * 60u * 1000u);
}
