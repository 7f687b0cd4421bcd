// The integration clients' transfers through a real Thrift client: what the
// handler hands the transfer engine (a recording double here), the queued
// notification, and the task groups.
#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <string>

#include "foundation/Utility.h"
#include "tests/rpc/ShellProxySupport.h"

using shelltest::ShellProxyTest;

namespace {

// Checks each transfer call from two sides: the code the client gets back, and what the engine
// double recorded. Tests that need a user's space call login() first; calls made without it show
// the refusals. The double's uploadResult, groupResult and row decide its answers, so they are set
// before the calls they affect. The notification count for kQueued and the log text tell apart
// work that was queued, refusals that leave a log line and refusals that leave none.
constexpr int kQueued = 2071;

TEST_F(ShellProxyTest, TransfersWithoutALogin) {
  auto proxy = client();
  EXPECT_EQ((*proxy)->upload("C:\\a.txt", 5, 9, 1, "g"), -1000);
  EXPECT_EQ((*proxy)->uploadOutlook("C:\\a.txt", 5, "g"), -1000);
  EXPECT_EQ((*proxy)->pauseTask("g"), -1000);
  EXPECT_EQ((*proxy)->isTaskExist("g"), -1000);
  EXPECT_EQ((*proxy)->downloadFile(1, 0, 9, "a", SevrinThriftService::File_Type::File_Type_File, "C:\\d", "g"), -1000);
  SevrinThriftService::TransTask_RootNode task;
  (*proxy)->getTask(task, "g");
  // getTask has no result code, so a default record is the only sign of failure the client sees.
  EXPECT_EQ(task, SevrinThriftService::TransTask_RootNode());
  const std::string written = log();
  // The log names uploadImpl although the client called upload and uploadOutlook.
  EXPECT_NE(written.find("ThriftServiceImpl::uploadImpl,"), std::string::npos) << written;
  EXPECT_NE(written.find("invalid param."), std::string::npos);
  EXPECT_NE(written.find("ThriftServiceImpl::getTask,"), std::string::npos);
}

TEST_F(ShellProxyTest, UploadQueuesUpperCasedGroupsAndAnnouncesOnlyPlainUploads) {
  login();
  std::filesystem::create_directories(drives.root('C') + "/up");
  vendrel::test::writeFile(drives.root('C') + "/up/a.txt", "a");
  auto proxy = client();

  // Refused before any lookup: nothing queued, nothing logged.
  const std::string before = log();
  // The three refusals differ in one argument each: an owner id of 0, an empty path, and a
  // negative parent id.
  EXPECT_EQ((*proxy)->upload("C:\\up\\a.txt", 5, 0, 1, "g"), -1000);
  EXPECT_EQ((*proxy)->upload("", 5, mia.cloudUserId, 1, "g"), -1000);
  EXPECT_EQ((*proxy)->upload("C:\\up\\a.txt", -1, mia.cloudUserId, 1, "g"), -1000);
  EXPECT_EQ(log(), before);
  EXPECT_TRUE(engine->uploadsSeen().empty());

  EXPECT_EQ((*proxy)->upload("C:\\up\\a.txt", 77, mia.cloudUserId, 1, "ab-c1f"), 0);
  EXPECT_EQ((*proxy)->upload("C:\\up", 77, mia.cloudUserId, 1, "dir"), 0);
  EXPECT_EQ((*proxy)->upload("C:\\up\\gone.txt", 77, mia.cloudUserId, 1, "gone"), 0);
  EXPECT_EQ((*proxy)->uploadOutlook("C:\\up\\a.txt", 78, "mail"), 0);
  EXPECT_EQ((*proxy)->uploadOffice("C:\\up\\a.txt", 79, "doc"), 0);
  const auto uploads = engine->uploadsSeen();
  // The records are in call order, so indexes 0 to 4 match the five calls above. The assertion
  // stops the test before a short list is indexed past its end.
  ASSERT_EQ(uploads.size(), 5u);
  EXPECT_EQ(uploads[0].group, L"AB-C1F");
  EXPECT_EQ(uploads[0].type, 1);
  EXPECT_EQ(uploads[0].local.localPath, L"C:\\up\\a.txt");
  EXPECT_EQ(uploads[0].local.fileType, 1);
  EXPECT_EQ(uploads[0].remoteParent.id, 77);
  EXPECT_EQ(uploads[0].remoteParent.ownerId, mia.cloudUserId);
  EXPECT_EQ(uploads[1].local.fileType, 0) << "a folder";
  EXPECT_EQ(uploads[2].local.fileType, 1) << "a missing path is queued as a file";
  // The type separates the entry points: 1 for upload, 16 for uploadOutlook and 32 for
  // uploadOffice.
  EXPECT_EQ(uploads[3].type, 16);
  EXPECT_EQ(uploads[3].group, L"MAIL");
  EXPECT_EQ(uploads[4].type, 32);
  // One notification per plain upload, none for mail or office uploads.
  EXPECT_EQ(notes->count(kQueued), 3u);
  for (const auto& posted : notes->posted()) {
    if (posted.first == kQueued) {
      EXPECT_EQ(posted.second, L"1");
    }
  }

  // An engine refusal comes back unchanged and announces nothing.
  engine->uploadResult = -9300;
  EXPECT_EQ((*proxy)->upload("C:\\up\\a.txt", 77, mia.cloudUserId, 1, "x"), -9300);
  EXPECT_EQ(notes->count(kQueued), 3u);
}

TEST_F(ShellProxyTest, UploadIntoAChildSpaceGoesToThatContext) {
  login();
  auto proxy = client();
  // After login the space 4242 is known besides the user's own. The next upload names 5555, which
  // is not, and is refused with a log line that gives the id.
  EXPECT_EQ((*proxy)->upload("C:\\a.txt", 3, 4242, 4, "g"), 0);
  const auto uploads = engine->uploadsSeen();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].remoteParent.ownerId, 4242) << "the child space's own id";
  EXPECT_EQ((*proxy)->upload("C:\\a.txt", 3, 5555, 1, "g"), -1000);
  EXPECT_NE(log().find("can not find usercontext of 5555."), std::string::npos);
}

TEST_F(ShellProxyTest, DownloadTakesTheServersSizeAndMakesAGroupWhenNoneIsGiven) {
  login();
  devserver::Seeding seed(*server);
  const int64_t file = seed.addFile(mia.cloudUserId, 0, "big.bin", std::string(4096, 'b'));
  const int64_t folder = seed.addFolder(mia.cloudUserId, 0, "Pics");
  auto proxy = client();
  const std::string target = drives.root('C') + "/new/inner";
  using SevrinThriftService::File_Type;
  // The size argument is 0 and the group is empty, so the 4096 and the GUID checked below cannot
  // have come from the client.
  EXPECT_EQ(
      (*proxy)->downloadFile(file, 0, mia.cloudUserId, "big.bin", File_Type::File_Type_File, "C:\\new\\inner", ""), 0);
  // The engine is a double, so the folder has to be made by the handler before it hands the
  // download over.
  EXPECT_TRUE(vendrel::test::nativeExists(target)) << "the local folder is made first";
  EXPECT_EQ((*proxy)->downloadFile(folder, 12, mia.cloudUserId, "Pics", File_Type::File_Type_Dir, "C:\\new", "ab"), 0);
  const auto downloads = engine->downloadsSeen();
  ASSERT_EQ(downloads.size(), 2u);
  const auto& first = downloads[0];
  EXPECT_EQ(first.type, 2);
  EXPECT_EQ(first.userId, mia.cloudUserId);
  EXPECT_EQ(first.param.remoteId, file);
  EXPECT_EQ(first.param.size, 4096) << "the server's size";
  EXPECT_EQ(first.param.fileType, 1);
  EXPECT_EQ(first.param.downloadKind, 1);
  EXPECT_EQ(first.param.localParent, L"C:\\new\\inner");
  EXPECT_EQ(first.param.name, L"big.bin");
  // A GUID written without braces has 32 hex digits and 4 hyphens, 36 characters. Digits and
  // hyphens pass the lower-case check below as well.
  ASSERT_EQ(first.param.groupId.size(), 36u);
  for (wchar_t c : first.param.groupId) EXPECT_FALSE(std::iswlower(c)) << "upper-case GUID";
  // The folder call passed 12 and 12 is recorded; only the file's size was replaced by the
  // server's.
  EXPECT_EQ(downloads[1].param.size, 12) << "a folder keeps the given size";
  EXPECT_EQ(downloads[1].param.fileType, 0);
  EXPECT_EQ(downloads[1].param.groupId, L"AB");
  EXPECT_EQ(notes->count(kQueued), 2u);
}

TEST_F(ShellProxyTest, DownloadRefusesNamesThatLeaveTheLocalFolder) {
  login();
  auto proxy = client();
  using SevrinThriftService::File_Type;
  // Refused before any lookup.
  EXPECT_EQ((*proxy)->downloadFile(1, 0, 0, "a", File_Type::File_Type_File, "C:\\d", "g"), -1000);
  EXPECT_EQ((*proxy)->downloadFile(1, 0, mia.cloudUserId, "", File_Type::File_Type_File, "C:\\d", "g"), -1000);
  EXPECT_EQ((*proxy)->downloadFile(1, 0, mia.cloudUserId, "a", File_Type::File_Type_File, "", "g"), -1000);
  // The list covers both dot names and both kinds of slash. The last name needs its explicit
  // length of 3, because without it the string would end at the NUL and become the valid name "a".
  for (const std::string& name : {std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
                                  std::string("..\\..\\x"), std::string("a\0b", 3)}) {
    EXPECT_EQ((*proxy)->downloadFile(1, 0, mia.cloudUserId, name, File_Type::File_Type_File, "C:\\d", "g"), -1000)
        << name;
  }
  EXPECT_TRUE(engine->downloadsSeen().empty());
  EXPECT_EQ(notes->count(kQueued), 0u);
  EXPECT_NE(log().find("refused to download 1 as the name ../x."), std::string::npos) << log();
}

TEST_F(ShellProxyTest, TaskGroupsGoToTheEngineAsReceived) {
  login();
  auto proxy = client();
  // This row is what the double returns for its group. The id is lower-case on purpose, so any
  // change of case on the way to the engine would make the lookup miss.
  auto row = std::make_shared<st_AsyncTransRootNode>();
  row->groupId = L"abc";
  row->source = L"C:\\up\\a.txt";
  row->parent = L"77";
  row->name = L"a.txt";
  row->type = 1;
  row->fileType = 1;
  row->status = 2;
  row->statusEx = 4;
  row->userId = mia.cloudUserId;
  row->userType = 1;
  row->userName = L"mia";
  row->priority = 3;
  row->size = 100;
  row->transedSize = 40;
  row->errorCode = -9;
  engine->row = row;
  SevrinThriftService::TransTask_RootNode task;
  (*proxy)->getTask(task, "abc");
  EXPECT_EQ(task.group, "abc");
  EXPECT_EQ(task.source, "C:\\up\\a.txt");
  EXPECT_EQ(task.parent, "77");
  EXPECT_EQ(task.name, "a.txt");
  EXPECT_EQ(task.status, 2);
  EXPECT_EQ(task.statusEx, 4);
  EXPECT_EQ(task.userId, mia.cloudUserId);
  EXPECT_EQ(task.userName, "mia");
  EXPECT_EQ(task.priority, 3);
  EXPECT_EQ(task.size, 100);
  EXPECT_EQ(task.transedSize, 40);
  EXPECT_EQ(task.errorCode, -9);

  // Not upper-cased: "ABC" is another group. Unknown and empty groups give
  // the empty record.
  (*proxy)->getTask(task, "ABC");
  // The same task variable still held the "abc" row, so equality here also shows that every old
  // field was replaced.
  EXPECT_EQ(task, SevrinThriftService::TransTask_RootNode());
  (*proxy)->getTask(task, "");
  EXPECT_EQ(task, SevrinThriftService::TransTask_RootNode());
  EXPECT_NE(log().find("failed to get task."), std::string::npos);

  // 0 means the group exists and -1 that it does not, so the result must not be read as a boolean.
  EXPECT_EQ((*proxy)->isTaskExist("abc"), 0);
  EXPECT_EQ((*proxy)->isTaskExist("nope"), -1);
  // A non-zero engine result has to reach the client unchanged through pause, resume and delete
  // alike.
  engine->groupResult = -7;
  EXPECT_EQ((*proxy)->pauseTask("g1"), -7);
  EXPECT_EQ((*proxy)->resumeTask("g1"), -7);
  EXPECT_EQ((*proxy)->delTask("g1"), -7);
  EXPECT_EQ((*proxy)->delTask(""), -1000);
  // Two of the four "get:" entries come from getTask and two from isTaskExist, which uses the same
  // lookup. The empty groups given to getTask and delTask are missing from the list, so those
  // calls ended before the engine.
  EXPECT_EQ(engine->groupCalls(), (std::vector<std::wstring>{L"get:abc", L"get:ABC", L"get:abc", L"get:nope",
                                                             L"pause:g1", L"resume:g1", L"delete:g1"}));
}

TEST_F(ShellProxyTest, UpdateFileStatusAlwaysMarksTheCopyAsBeingEdited) {
  auto proxy = client();
  // The bytes e2 82 ac are the UTF-8 form of U+20AC, the character in info.name below, so the path
  // also tests the conversion to wide text.
  const std::string copy = "C:\\.VendrelLocalEditCache\\7\\plan \xe2\x82\xac.docx";
  EXPECT_EQ((*proxy)->updateFileStatus(copy, 1, 1), 4) << "nobody logged in";
  EXPECT_NE(log().find("call updateFileStatus can not find default usercontext."), std::string::npos);

  login();
  LocalEditMgr* edits = LocalEditMgr::GetInstance(own);
  std::filesystem::create_directories(drives.root('C') + "/edit-db");
  // The database is opened in its own folder before addLocalEdit, so the record has somewhere to
  // be stored.
  LocalEditMgrTestAccess::openDatabase(*edits, vendrel::test::TestDrives::windowsPath('C', L"edit-db"));
  LocalEditInfo info;
  info.id = 7;
  info.name = L"plan \u20ac.docx";
  info.localPath = Utility::utf8ToWide(copy);
  ASSERT_EQ(edits->addLocalEdit(info), 0);
  // The call sends 99 and LOCALEDIT_COMPLETE, yet the stored status must be LOCALEDIT_EDITING.
  EXPECT_EQ((*proxy)->updateFileStatus(copy, 99, LOCALEDIT_COMPLETE), 0);
  const auto records = LocalEditMgrTestAccess::records(*edits);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, LOCALEDIT_EDITING) << "status 1 whatever the client sends";
  // A path without a record also gives 0, so a zero result does not prove that a record was
  // changed.
  EXPECT_EQ((*proxy)->updateFileStatus("C:\\unknown.txt", 0, 1), 0);
}

}  // namespace
