// The common set-up of the edit-task and dialog tests: private drives and
// program folder, the scripted proxy, a manual clock moved whenever the code
// sleeps, a fake window list, scripted message boxes and an opener that
// succeeds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "editwindow/WardleWindows.h"
#include "platform/OpenFiles.h"
#include "platform/Window.h"
#include "tests/editwindow/EditWindowTestSupport.h"

namespace edittest {

class EditFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setWindowSystem(&windows_);
    pump_.reset(new ClockPump(clock_));
  }
  void TearDown() override {
    pump_.reset();
    platform::setWindowSystem(nullptr);
  }

  // Writes the edit window's settings into the program-wide Config.ini.
  void writeSettings(const std::string& lines) {
    vendrel::test::writeFile(programDir_ + "/Config.ini", "[EditWindow]\n" + lines);
  }

  std::unique_ptr<WardleWindows> newTask(int64_t fileId = 101, int64_t ownerId = 202, int64_t parentId = 303,
                                         const std::wstring& name = L"report.txt", int32_t userType = 4) {
    std::unique_ptr<WardleWindows> task(new WardleWindows());
    EXPECT_EQ(task->CreateWardleTask(fileId, ownerId, parentId, name, userType), 0);
    return task;
  }

  // Downloads the file (it arrives with the poll that reports 100) and
  // starts it: the task is then in state 2 with its baseline taken.
  void downloadAndOpen(WardleWindows& task) {
    proxy_.handler().scriptDownload({{0, 4, 0}, {4, 4, 0}}, "text");
    ASSERT_EQ(task.Download(), 0);
    ASSERT_EQ(task.GetTaskProgress(), 0);
    ASSERT_EQ(task.GetTaskProgress(), 100);
    ASSERT_EQ(task.OpenEditFile(), 0);
    ASSERT_EQ(task.state(), EDIT_TASK_WAIT_WINDOW);
  }

  std::string cachedFile(const WardleWindows& task) { return native(task.localPath()); }

  vendrel::test::TestDrives drives_{"C", false};
  // The program folder lies on drive C:, so that it has a Windows form.
  std::string programDir_ = makeProgramDir(drives_);
  vendrel::test::ScopedEnv programEnv_{"VENDREL_PROGRAM_DIR", programDir_};
  vendrel::test::ScopedEnv opener_{"VENDREL_OPEN_PROGRAM", "true"};
  platform::ManualClock clock_{kTestFileTime};
  FakeProxy proxy_;
  platform::FakeWindowSystem windows_;
  ScriptedMessageBoxes boxes_;
  std::unique_ptr<ClockPump> pump_;
};

}  // namespace edittest
