// Shared set-up of the local-edit manager tests: alice's own space against
// the fake server (a folder of hers and a folder bob shares with her as a
// viewer), a transfer engine double that records the uploads, the held-open
// fake, a hand-moved clock, the edit cache on drive C and the manager.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/context/ConfigureMgr.h"
#include "common/context/FileObjectId.h"
#include "common/context/NotifyMgr.h"
#include "common/resources/LocalEditDbMgr.h"
#include "common/resources/LocalEditMgr.h"
#include "common/transfer/SyncFileSystemMgr.h"
#include "foundation/ResultCodes.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileInfo.h"
#include "platform/OpenFiles.h"
#include "tests/common/test_resources_support.h"
#include "tests/support/AsyncTaskMgrDouble.h"

// Reaches into the manager: opens its database without the monitor thread,
// runs monitor passes on the calling thread and reads the list.
class LocalEditMgrTestAccess {
 public:
  static void openDatabase(LocalEditMgr& mgr, const std::wstring& folder) {
    locking::MutexLock guard(mgr.mutex_);
    mgr.db_.reset(new LocalEditDbMgr());
    mgr.db_->createTable(folder);
  }
  // One full pass over the list (nothing when it is empty).
  static void runPass(LocalEditMgr& mgr) {
    size_t index = 0;
    for (int guard = 0; guard < 1000; ++guard) {
      if (mgr.monitorStep(index) != LocalEditMgr::Step::Next) return;
    }
  }
  static std::vector<LocalEditInfo> records(LocalEditMgr& mgr) {
    locking::MutexLock guard(mgr.mutex_);
    std::vector<LocalEditInfo> out;
    for (const LocalEditMgr::Listed& listed : mgr.list_) {
      out.emplace_back();
      out.back() = listed.info;  // assignment keeps the grace left
    }
    return out;
  }
  static bool watched(LocalEditMgr& mgr, const std::wstring& path) {
    locking::MutexLock guard(mgr.mutex_);
    for (const LocalEditMgr::Listed& listed : mgr.list_)
      if (listed.info.localPath == path) return listed.watched;
    return false;
  }
};

namespace localedittest {

// The engine double: records each upload and answers a scripted result; a
// queued upload is a waiting root row (source: the local path) until the
// test fails it or deletes it, or the manager deletes it.
class UploadRecorder : public testsupport::AsyncTaskMgrDouble {
 public:
  struct Upload {
    std::wstring group;
    FileObjectId local;
    FileObjectId parent;
    int type = 0;
  };

  int upload(const std::wstring& group, const FileObjectId& local, const FileObjectId& parent, int type) override {
    std::lock_guard<std::mutex> guard(lock_);
    uploads_.push_back({group, local, parent, type});
    if (result == 0) addRootLocked(group, local.localPath, ATS_Waiting, 0);
    return result;
  }
  int getTask(const std::wstring& group, std::shared_ptr<st_AsyncTransRootNode>& task) override {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& root : roots_) {
      if (root->groupId != group) continue;
      task = std::make_shared<st_AsyncTransRootNode>(*root);
      return 0;
    }
    return RC_TASK_NOT_FOUND;
  }
  int getTasks(int, std::list<std::shared_ptr<st_AsyncTransRootNode>>& tasks, TaskPage*) override {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& root : roots_) tasks.push_back(std::make_shared<st_AsyncTransRootNode>(*root));
    return roots_.empty() ? RC_TASK_NOT_FOUND : 0;
  }
  int deleteTask(const std::wstring& group) override {
    std::lock_guard<std::mutex> guard(lock_);
    deleted_.push_back(group);
    const size_t before = roots_.size();
    roots_.remove_if([&](const std::shared_ptr<st_AsyncTransRootNode>& r) { return r->groupId == group; });
    return roots_.size() < before ? 0 : RC_TASK_NOT_FOUND;
  }

  // A root row of an earlier run (the engine's tables outlive a restart).
  void addRoot(const std::wstring& group, const std::wstring& source, int status, int errorCode = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    addRootLocked(group, source, status, errorCode);
  }
  // A download of an earlier run still in the engine: `file` into `folder`.
  void addDownload(const std::wstring& group, const std::wstring& folder, const std::wstring& file) {
    std::lock_guard<std::mutex> guard(lock_);
    addRootLocked(group, L"1", ATS_Waiting, 0);
    roots_.back()->type = ATT_Download;
    roots_.back()->parent = folder;
    roots_.back()->name = file;
  }
  // The engine's side of a failure: the group's row becomes failed.
  void setStatus(const std::wstring& group, int status, int errorCode = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& root : roots_) {
      if (root->groupId != group) continue;
      root->status = status;
      root->errorCode = errorCode;
    }
  }
  // Forgets a group, as its completion or a deletion by the user does.
  void forget(const std::wstring& group) {
    std::lock_guard<std::mutex> guard(lock_);
    roots_.remove_if([&](const std::shared_ptr<st_AsyncTransRootNode>& r) { return r->groupId == group; });
  }
  std::vector<Upload> uploads() {
    std::lock_guard<std::mutex> guard(lock_);
    return uploads_;
  }
  std::vector<std::wstring> deleted() {
    std::lock_guard<std::mutex> guard(lock_);
    return deleted_;
  }
  bool has(const std::wstring& group) {
    std::shared_ptr<st_AsyncTransRootNode> root;
    return getTask(group, root) == 0;
  }
  std::atomic<int> result{0};

 private:
  void addRootLocked(const std::wstring& group, const std::wstring& source, int status, int errorCode) {
    auto root = std::make_shared<st_AsyncTransRootNode>();
    root->groupId = group;
    root->source = source;
    root->type = ATT_Upload;
    root->fileType = 1;
    root->status = status;
    root->errorCode = errorCode;
    roots_.push_back(root);
  }

  std::mutex lock_;
  std::vector<Upload> uploads_;
  std::list<std::shared_ptr<st_AsyncTransRootNode>> roots_;
  std::vector<std::wstring> deleted_;
};

// A held-open probe that can also run a step while the monitor looks.
class ProbeWithStep : public platform::FakeOpenFileProbe {
 public:
  bool isHeldByOtherProcess(const std::string& native) override {
    std::function<void(const std::string&)> step;
    {
      std::lock_guard<std::mutex> guard(lock_);
      step = onCheck;
    }
    if (step) step(native);
    return FakeOpenFileProbe::isHeldByOtherProcess(native);
  }
  void setOnCheck(std::function<void(const std::string&)> step) {
    std::lock_guard<std::mutex> guard(lock_);
    onCheck = std::move(step);
  }

 private:
  std::mutex lock_;
  std::function<void(const std::string&)> onCheck;
};

class LocalEditFixture : public resourcestest::ResourcesFixture {
 protected:
  void SetUp() override {
    ResourcesFixture::SetUp();
    manualClock();
    platform::setOpenFileProbe(&probe);
    engine = new UploadRecorder();
    UserContextTestAccess::setAsyncTaskMgr(*context, engine);
    context->getConfigureMgr()->updateConfigure([](Configure& c) {
      c.maxFreeSpaceDrive = L"C:\\";
      c.userPath = L"C:\\userdata\\alice";
      c.retryTaskTimes = 2;
    });
    devserver::Seeding s = seed();
    docx = s.addFile(world.alice, world.folder, "report.docx", "v1");
    bobFolder = s.addFolder(world.bob, 0, "Shared");
    bobFile = s.addFile(world.bob, bobFolder, "memo.docx", "bob v1");
    s.addShare(world.bob, bobFolder, world.alice, "user", "viewer");
    dataFolder = context->getConfigureMgr()->getConfigureCopy().userPath;
    ASSERT_FALSE(dataFolder.empty());
    std::filesystem::create_directories(native(dataFolder));
    mgr = LocalEditMgr::GetInstance(context);
  }
  void TearDown() override {
    LocalEditMgr::UnInstance();
    platform::setOpenFileProbe(nullptr);
    ResourcesFixture::TearDown();
  }

  // Opens the database without the monitor thread: the test runs the passes.
  void openWithoutThread() { LocalEditMgrTestAccess::openDatabase(*mgr, dataFolder); }

  static std::wstring cachePath(const std::wstring& rest) { return L"C:\\.VendrelLocalEditCache\\" + rest; }

  // A file opened for editing as the proxy and the notification thread
  // register it: the record, the downloaded copy, its time, then status 1.
  LocalEditInfo openForEdit(int64_t id, int64_t ownerId, int64_t parentId, const std::wstring& name,
                            const std::wstring& folder) {
    LocalEditInfo info;
    info.ownerId = ownerId;
    info.parentId = parentId;
    info.id = id;
    info.name = name;
    info.type = 1;
    info.localPath = cachePath(folder + L"\\" + name);
    info.modifyTime = 1;
    EXPECT_EQ(0, mgr->addLocalEdit(info));
    writeCopy(info.localPath, "downloaded", 0);
    EXPECT_EQ(0, mgr->updateTime(info.localPath));
    EXPECT_EQ(0, mgr->updateStatus(info.localPath, LOCALEDIT_EDITING));
    return info;
  }
  LocalEditInfo openDocx(const std::wstring& folder = L"100") {
    return openForEdit(docx, world.alice, world.folder, L"report.docx", folder);
  }

  // Writes the copy with a last-write time `secondsLater` after a fixed base.
  void writeCopy(const std::wstring& path, const std::string& content, int secondsLater) {
    const std::string file = native(path);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    vendrel::test::writeFile(file, content);
    platform::File handle;
    ASSERT_TRUE(handle.open(file, platform::kFileWrite));
    const int64_t when = platform::unixSecondsToFileTime(1700000000 + secondsLater);
    ASSERT_TRUE(platform::setFileTimes(handle, when, when));
  }
  bool copyExists(const std::wstring& path) { return std::filesystem::exists(native(path)); }

  std::vector<LocalEditInfo> records() { return LocalEditMgrTestAccess::records(*mgr); }
  const LocalEditInfo* listed(const std::wstring& path) {
    current = records();
    for (const LocalEditInfo& r : current)
      if (r.localPath == path) return &r;
    return nullptr;
  }
  void passes(int count) {
    for (int i = 0; i < count; ++i) LocalEditMgrTestAccess::runPass(*mgr);
  }

  long long rowsOf(const std::wstring& path) {
    std::vector<LocalEditInfo> rows;
    LocalEditDbMgr db;
    db.createTable(dataFolder);
    db.getAllLocalEditInfo(rows);
    long long n = 0;
    for (const LocalEditInfo& r : rows) n += r.localPath == path ? 1 : 0;
    return n;
  }

  // Takes the server's edit lock of a file of alice's.
  void lockOnServer(int64_t id, int64_t ownerId, int64_t parentId, const std::wstring& name) {
    FileObjectId file;
    file.id = id;
    file.ownerId = ownerId;
    file.parentId = parentId;
    file.name = name;
    ASSERT_EQ(0, context->getSyncFileSystemMgr()->SetEditFileLock(file));
  }
  // Whether the file's edit lock is held (the holder's name is answered).
  bool editLockHeld(int64_t id, int64_t ownerId) {
    FileObjectId file;
    file.id = id;
    file.ownerId = ownerId;
    std::wstring holder;
    EXPECT_EQ(0, context->getSyncFileSystemMgr()->GetEditFileLock(file, holder));
    return !holder.empty();
  }
  // The lock releases the server received for a file.
  int releasesOf(int64_t id) {
    const std::string suffix = "/" + std::to_string(id) + "/release";
    int n = 0;
    for (const devserver::RecordedRequest& r : server->requests())
      if (r.path.size() >= suffix.size() && r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        ++n;
    return n;
  }
  std::vector<NOTIFY_PARAM> kept() {
    std::vector<NOTIFY_PARAM> out;
    for (const NOTIFY_PARAM& p : notify->posted())
      if (p.code == LOCALEDIT_NOTIFY_COPY_KEPT) out.push_back(p);
    return out;
  }

  ProbeWithStep probe;
  UploadRecorder* engine = nullptr;  // owned by the context
  LocalEditMgr* mgr = nullptr;
  std::wstring dataFolder;
  int64_t docx = 0;
  int64_t bobFolder = 0;
  int64_t bobFile = 0;
  std::vector<LocalEditInfo> current;
};

}  // namespace localedittest
