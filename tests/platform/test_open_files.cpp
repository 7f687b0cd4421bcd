// The "held open by another program" probe and the exclusive-access check.
#include <gtest/gtest.h>

#include "platform/File.h"
#include "platform/OpenFiles.h"
#include "platform/Window.h"
#include "tests/support/TestSupport.h"

// The fake probe and the fake window system are installed as plain pointers to locals, so each
// test puts nullptr back before its fake goes out of scope. The checks made while a fake is
// installed are EXPECTs, since a failing ASSERT would return early and leave the pointer dangling.
TEST(OpenFilesTest, ExclusiveAccessAnswersLikeAnOpenWithoutSharing) {
  vendrel::test::TempDir dir;
  const std::string file = dir.file("a.txt");
  vendrel::test::writeFile(file, "x");
  const std::wstring wide(file.begin(), file.end());
  const std::wstring folder(dir.path().begin(), dir.path().end());
  const std::wstring missing = wide + L".gone";

  EXPECT_EQ(platform::checkExclusiveAccess(wide), platform::ERROR_SUCCESS);
  EXPECT_EQ(platform::checkExclusiveAccess(missing), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::checkExclusiveAccess(folder), platform::ERROR_ACCESS_DENIED);

  // This process's own descriptors do not count.
  platform::File own;
  ASSERT_TRUE(own.open(file, platform::kFileRead));
  // Asked while `own` still has the file open. It stays open below too, so the final success also
  // shows that a descriptor of this process is no sharing violation.
  EXPECT_FALSE(platform::currentOpenFileProbe().isHeldByOtherProcess(file));

  platform::FakeOpenFileProbe fake;
  platform::setOpenFileProbe(&fake);
  fake.hold(file);
  EXPECT_EQ(platform::checkExclusiveAccess(wide), platform::ERROR_SHARING_VIOLATION);
  fake.release(file);
  EXPECT_EQ(platform::checkExclusiveAccess(wide), platform::ERROR_SUCCESS);
  platform::setOpenFileProbe(nullptr);
}

TEST(WindowTitlesTest, TheFakeListsTheTitlesOfExistingWindows) {
  platform::FakeWindowSystem fake;
  platform::setWindowSystem(&fake);
  fake.create(1);
  fake.setTitle(1, "one");
  fake.create(2, 1);
  fake.setTitle(2, "two");
  fake.create(3);
  // Window 3 exists without a title and 9 has a title call without a window, so neither adds an
  // entry to the list.
  fake.setTitle(9, "no such window");
  EXPECT_EQ(platform::windowTitles(), (std::vector<std::string>{"one", "two"}));
  fake.destroy(1);
  EXPECT_EQ(platform::windowTitles(), (std::vector<std::string>{"two"}));
  platform::setWindowSystem(nullptr);
}
