// File uploads against the fake server: whole and in parts, the part plan,
// resumption with the parts the server holds, expired addresses, files that
// change under the upload, cancellation and the streams that feed them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "common/transfer/LocalFile.h"
#include "common/transfer/LocalMemoryFile.h"
#include "common/transfer/RestFile.h"
#include "tests/common/test_xfer_support.h"
#include "tools/devserver/Seeding.h"

using namespace xfertest;

namespace {

constexpr int64_t kMinPart = 5242880;

class UploadTest : public XferFixture {
 protected:
  void SetUp() override {
    XferFixture::SetUp();
    setSpeed(uploadSpeedMeter(), 0);
  }
  // The part numbers of the part requests received, in order.
  std::vector<int> partsSent() {
    std::vector<int> parts;
    for (const auto& r : requestsTo("PUT", "?partId=")) parts.push_back(std::stoi(r.query.substr(7)));
    return parts;
  }
  int64_t uploadedId(const std::string& name) { return seed->childNamed(userId, 0, name); }
};

TEST_F(UploadTest, AFileOfMinPartSizeGoesWholeAndOneByteMoreInParts) {
  for (int64_t size : {kMinPart, kMinPart + 1}) {
    server->clearRequests();
    const std::string name = "f" + std::to_string(size) + ".bin";
    const std::string content = patternBytes(static_cast<size_t>(size), static_cast<unsigned>(size));
    auto node = uploadOf(L"g" + wide(std::to_string(size)), writeLocal(name, content), 0);
    ASSERT_EQ(0, run(node)) << size;
    EXPECT_TRUE(content == seed->contentOf(uploadedId(name))) << size;
    if (size == kMinPart) {
      EXPECT_TRUE(partsSent().empty());
      EXPECT_TRUE(requestsTo("PUT", "?commit").empty());
    } else {
      EXPECT_EQ((std::vector<int>{1, 2}), partsSent());
      EXPECT_EQ(1u, requestsTo("PUT", "?commit").size());
    }
    // A finished upload leaves no resumable state behind.
    EXPECT_TRUE(dataNodeOf(node->rootNode->groupId, node->source)->userDefine.empty());
  }
}

TEST_F(UploadTest, TwelveMiBGoesInThreePartsCommittedInOrder) {
  const std::string content = patternBytes(12 * kMiB);
  auto node = uploadOf(L"g12", writeLocal("twelve.bin", content), 0);
  auto observer = std::make_shared<RecordingObserver>();
  ASSERT_EQ(0, run(node, observer));
  std::vector<int> parts = partsSent();
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ((std::vector<int>{1, 2, 3}), parts);
  std::map<int, int64_t> sizes;
  for (const auto& r : requestsTo("PUT", "?partId=")) sizes[std::stoi(r.query.substr(7))] = r.bodySize;
  EXPECT_EQ(5242880, sizes[1]);
  EXPECT_EQ(5242880, sizes[2]);
  EXPECT_EQ(2097152, sizes[3]);
  auto commits = requestsTo("PUT", "?commit");
  ASSERT_EQ(1u, commits.size());
  EXPECT_TRUE(content == seed->contentOf(uploadedId("twelve.bin")));
  EXPECT_EQ(12 * kMiB, observer->total.load());
  EXPECT_EQ(1, observer->completions);
  EXPECT_EQ(uploadedId("twelve.bin"), observer->remote.id);
}

TEST_F(UploadTest, ThePartSizeFollowsTheMeasuredSpeedWithinItsBounds) {
  struct Case {
    int64_t speed;
    int64_t file;
    size_t parts;
  };
  // 1 MiB/s: 60 MiB parts; 100 MiB/s: MaxPartSize (500 MiB); 10 KiB/s: MinPartSize.
  Configure small = context->getConfigureMgr()->getConfigureCopy();
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.maxPartSize = 8 * kMiB; });
  for (const Case& c : {Case{1024 * 10, 12 * kMiB, 3}, Case{100 * kMiB, 20 * kMiB, 3}}) {
    setSpeed(uploadSpeedMeter(), c.speed);
    server->clearRequests();
    const std::string name = "s" + std::to_string(c.speed) + ".bin";
    auto node = uploadOf(L"s" + wide(std::to_string(c.speed)), writeLocal(name, patternBytes(c.file)), 0);
    ASSERT_EQ(0, run(node));
    EXPECT_EQ(c.parts, partsSent().size()) << c.speed;
  }
  (void)small;
  // 1 MiB/s gives parts of 62914560 bytes: a 70 MiB file is sent in two.
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.maxPartSize = 524288000; });
  setSpeed(uploadSpeedMeter(), kMiB);
  server->clearRequests();
  auto node = uploadOf(L"s1m", writeLocal("s1m.bin", patternBytes(70 * kMiB)), 0);
  ASSERT_EQ(0, run(node));
  std::map<int, int64_t> sizes;
  for (const auto& r : requestsTo("PUT", "?partId=")) sizes[std::stoi(r.query.substr(7))] = r.bodySize;
  ASSERT_EQ(2u, sizes.size());
  EXPECT_EQ(62914560, sizes[1]);
  EXPECT_EQ(70 * kMiB - 62914560, sizes[2]);
}

TEST_F(UploadTest, TheMaximumFileSizeIsMaxPartCountTimesMinPartSize) {
  context->getConfigureMgr()->updateConfigure([](Configure& c) { c.maxPartCount = 2; });
  // maxFileSize is 2 * 5242880: one byte more is refused before any request.
  const std::string over = patternBytes(2 * kMinPart + 1);
  server->clearRequests();
  EXPECT_EQ(RC_FILE_TOO_LARGE, run(uploadOf(L"over", writeLocal("over.bin", over), 0)));
  EXPECT_TRUE(requestsTo("PUT", "").empty());
  const std::string exact = patternBytes(2 * kMinPart);
  EXPECT_EQ(0, run(uploadOf(L"exact", writeLocal("exact.bin", exact), 0)));
  EXPECT_TRUE(exact == seed->contentOf(uploadedId("exact.bin")));
}

TEST_F(UploadTest, ContentTheServerHoldsIsAFlashUpload) {
  const std::string content = "already there";
  seed->addFile(userId, 0, "old.txt", content);
  auto node = uploadOf(L"flash", writeLocal("new.txt", content), 0);
  auto observer = std::make_shared<RecordingObserver>();
  server->clearRequests();
  ASSERT_EQ(0, run(node, observer));
  EXPECT_TRUE(requestsTo("PUT", "/uploads/").empty());
  EXPECT_EQ(static_cast<int64_t>(content.size()), observer->total.load());
  EXPECT_TRUE(content == seed->contentOf(uploadedId("new.txt")));
}

TEST_F(UploadTest, AResumeSendsOnlyThePartsTheServerLacks) {
  // A 22 MiB file in 5 MiB parts: parts 1 and 3 are held in full, part 5
  // (the last) only in part.
  const std::string content = patternBytes(22 * kMiB);
  const std::wstring path = writeLocal("resume.bin", content);
  auto node = uploadOf(L"resume", path, 0);

  // An earlier attempt announced the file and stored its plan.
  FileObjectId id;
  id.parentId = 0;
  id.ownerId = userId;
  id.name = L"resume.bin";
  RestFile announced(id, context);
  FILE_DIR_INFO info;
  info.parent = 0;
  info.size = static_cast<int64_t>(content.size());
  info.fingerprint.algorithm = 1;
  info.fingerprint.hash = devserver::md5Hex(content);
  announced.setInfo(info, FileInfoMaskParent | FileInfoMaskSize | FileInfoMaskFingerprint);
  ASSERT_EQ(0, announced.preUpload());
  const std::string url = narrow(announced.getUploadUrl());
  ASSERT_TRUE(seed->addUploadPart(url, 1, content.substr(0, kMinPart)));
  ASSERT_TRUE(seed->addUploadPart(url, 3, content.substr(2 * kMinPart, kMinPart)));
  ASSERT_TRUE(seed->addUploadPart(url, 5, content.substr(4 * kMinPart, 1000)));

  auto data = dataNodeOf(L"resume", path);
  data->userDefine = wide(url) + L"/" + std::to_wstring(announced.info.id);
  data->fingerprint = info.fingerprint;
  FILE_DIR_INFO local;
  LocalFile::getPropertyByPath(path, local);
  data->mtime = local.modifiedAt;
  data->allocBlocks(1);
  data->blocks[0].length = kMinPart;
  data->blocks[0].position = 3 * kMinPart;
  ASSERT_EQ(0, tables->getDataTable()->replaceNode(data));

  auto observer = std::make_shared<RecordingObserver>();
  server->clearRequests();
  ASSERT_EQ(0, run(node, observer));
  std::vector<int> parts = partsSent();
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ((std::vector<int>{2, 4, 5}), parts);
  EXPECT_TRUE(requestsTo("PUT", "/files/").empty());  // no second pre-upload
  EXPECT_TRUE(content == seed->contentOf(announced.info.id));
  // Progress is first set to the sizes the server held (two parts and 1000
  // bytes, against 3 parts stored), then the three parts sent are added.
  EXPECT_EQ((2 * kMinPart + 1000 - 3 * kMinPart) + (22 * kMiB - 3 * kMinPart + kMinPart), observer->total.load());
}

TEST_F(UploadTest, AnExpiredAddressIsRefreshedOnceThenTheUploadFails) {
  // The whole upload (times 0) and the second part (times 1) meet an expired
  // address once, then twice.
  struct Case {
    int64_t size;
    const char* target;
  };
  int round = 0;
  for (const Case& c : {Case{1000, "/ufm/api/v1/uploads/*"}, Case{kMinPart + 500, "/ufm/api/v1/uploads/*?partId=2"}}) {
    for (int expiries : {1, 2}) {
      ++round;
      const std::string name = "exp" + std::to_string(round) + ".bin";
      const std::string content = patternBytes(static_cast<size_t>(c.size), static_cast<unsigned>(round));
      auto node = uploadOf(L"exp" + std::to_wstring(round), writeLocal(name, content), 0);
      server->clearRequests();
      int script = server->script({"PUT", c.target, devserver::MatchKind::Glob, true},
                                  devserver::ScriptedReply::error(403, "UploadUrlExpired"), expiries);
      auto observer = std::make_shared<RecordingObserver>();
      std::unique_ptr<XferTask> task;
      int code = run(node, observer, true, &task);
      server->removeScript(script);
      EXPECT_EQ(1u, requestsTo("PUT", "/refreshurl").size()) << name;
      if (expiries == 1) {
        EXPECT_EQ(0, code) << name;
        EXPECT_TRUE(content == seed->contentOf(uploadedId(name))) << name;
        EXPECT_EQ(c.size, observer->total.load()) << name;
      } else {
        EXPECT_EQ(RC_HTTP_FORBIDDEN, code) << name;
        EXPECT_EQ(0u, requestsTo("PUT", "?commit").size()) << name;
      }
    }
  }
}

TEST_F(UploadTest, AFileChangedBetweenPartsStopsWithRetryAndTakesBackProgress) {
  const std::string content = patternBytes(static_cast<size_t>(3 * kMinPart));
  const std::wstring path = writeLocal("changing.bin", content);
  auto node = uploadOf(L"changing", path, 0);
  auto observer = std::make_shared<RecordingObserver>();
  bool touched = false;
  observer->onProgress = [&](ITransmit*, int64_t total) {
    if (!touched && total >= kMinPart) {
      touched = true;
      vendrel::test::writeFile(nativeOf("changing.bin"), content + "more");
    }
  };
  std::unique_ptr<XferTask> task;
  EXPECT_EQ(RC_FILE_CHANGED, run(node, observer, true, &task));
  EXPECT_EQ("retry task", task->GetErrorMessage());
  EXPECT_EQ(0, observer->total.load());
  EXPECT_EQ(4, observer->sizeChange);
  EXPECT_TRUE(dataNodeOf(L"changing", path)->userDefine.empty());
  EXPECT_TRUE(requestsTo("PUT", "?commit").empty());
}

// A whole-file upload whose file is written while it is read: the server
// keeps the file when the body's last byte arrives, so that byte must not go
// once the file changed. Rewritten, the body would mix two contents; grown
// (a writer still writing), the server would keep the part written so far as
// the file's content, which a deletion right after leaves as the last copy.
TEST_F(UploadTest, AFileWrittenWhileItsWholeUploadReadsItLeavesTheServerNoCopy) {
  const std::string before = patternBytes(3 * kMiB, 1);
  struct Case {
    const char* name;
    std::string after;
  } cases[] = {{"rewritten", patternBytes(3 * kMiB + 4, 2)}, {"grown", before + patternBytes(kMiB, 3)}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.name) + ".bin";
    const std::wstring path = writeLocal(name, before);
    auto node = uploadOf(wide(c.name), path, 0);
    auto observer = std::make_shared<RecordingObserver>();
    bool touched = false;
    observer->onProgress = [&](ITransmit*, int64_t total) {
      if (!touched && total >= static_cast<int64_t>(kMiB)) {
        touched = true;
        vendrel::test::writeFile(nativeOf(name), c.after);
      }
    };
    std::unique_ptr<XferTask> task;
    EXPECT_EQ(RC_FILE_CHANGED, run(node, observer, true, &task)) << c.name;
    EXPECT_TRUE(touched) << c.name;
    EXPECT_EQ("retry task", task->GetErrorMessage()) << c.name;
    EXPECT_EQ(0, uploadedId(name)) << c.name << ": the server kept a copy read while the file was written";
    EXPECT_EQ(0, observer->total.load()) << c.name;
    EXPECT_TRUE(dataNodeOf(wide(c.name), path)->userDefine.empty()) << c.name;

    // The next attempt sends the file as it is now.
    ASSERT_EQ(0, run(uploadOf(wide(c.name), path, 0))) << c.name;
    EXPECT_TRUE(c.after == seed->contentOf(uploadedId(name))) << c.name;
  }
}

TEST_F(UploadTest, ACancelKeepsTheDataNodeAndPostsTheUnfinishedUpload) {
  const std::string content = patternBytes(static_cast<size_t>(3 * kMinPart));
  const std::wstring path = writeLocal("cancel.bin", content);
  auto node = uploadOf(L"cancel", path, 0);
  auto observer = std::make_shared<RecordingObserver>();
  TransTask* running = nullptr;
  observer->onProgress = [&](ITransmit* op, int64_t total) {
    if (total >= kMinPart && running == nullptr) {
      running = op->getTransTask();
      running->CancelTask();
    }
  };
  EXPECT_EQ(RC_TASK_CANCELLED, run(node, observer));
  auto data = dataNodeOf(L"cancel", path);
  EXPECT_FALSE(data->userDefine.empty());
  ASSERT_EQ(1, data->blockNum);
  EXPECT_TRUE(requestsTo("PUT", "?commit").empty());
  auto posted = notifier->textsOf(NOTIFY_PART_UPLOAD);
  ASSERT_EQ(1u, posted.size());
  EXPECT_EQ(L"cancel", posted[0]);
  // A cancelled task leaves its rows to the task manager.
  std::shared_ptr<st_AsyncTransRootNode> root;
  ASSERT_EQ(0, tables->getRootTable(ATT_Upload)->getNode(L"cancel", root, false));
  EXPECT_EQ(ATS_Running, root->status);

  // The next attempt resumes with the parts the server lacks.
  server->clearRequests();
  ASSERT_EQ(0, run(uploadOf(L"cancel", path, 0)));
  EXPECT_FALSE(partsSent().empty());
  EXPECT_TRUE(requestsTo("PUT", "/files/").empty());
  EXPECT_TRUE(content == seed->contentOf(uploadedId("cancel.bin")));
}

TEST_F(UploadTest, FilesAbove100MiBUseFourPartThreads) {
  // The first part runs on the task's thread; the others on the part
  // threads: one for 100 MiB, four for one byte more.
  for (int64_t size : {100 * kMiB, 100 * kMiB + 1}) {
    const std::string name = "big" + std::to_string(size) + ".bin";
    const std::string content = patternBytes(static_cast<size_t>(size), static_cast<unsigned>(size));
    auto node = uploadOf(L"big" + wide(std::to_string(size)), writeLocal(name, content), 0);
    auto observer = std::make_shared<RecordingObserver>();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    observer->onProgress = [&](ITransmit*, int64_t) {
      std::lock_guard<std::mutex> guard(mutex);
      threads.insert(std::this_thread::get_id());
    };
    ASSERT_EQ(0, run(node, observer));
    EXPECT_TRUE(content == seed->contentOf(uploadedId(name)));
    if (size == 100 * kMiB) {
      EXPECT_EQ(2u, threads.size());
    } else {
      EXPECT_GT(threads.size(), 2u);
      EXPECT_LE(threads.size(), 5u);
    }
  }
}

// A file held in memory, for the stream that feeds a part's request.
class MemoryBackedFile : public IFile {
 public:
  explicit MemoryBackedFile(std::string bytes) : IFile(FileObjectId()), bytes_(std::move(bytes)) {}
  int read(const int64_t& offset, int size, void* buffer) override {
    if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
    const int n = static_cast<int>(std::min<int64_t>(size, static_cast<int64_t>(bytes_.size()) - offset));
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string bytes_;
};

TEST(UploadStreamTest, EveryRequestSizeGetsTheWindowsBytesInOrder) {
  const std::string file = patternBytes(static_cast<size_t>(7 * kMiB + 5), 7u);
  struct Case {
    int64_t start, length, position;  // the window, and where its position stands
    unsigned request;                 // what each read asks for
  } cases[] = {
      {0, 5 * kMiB, 0, 524288},                          // libcurl's upload buffer: whole fills
      {kMiB + 3, 5 * kMiB + 1, kMiB + 3, 65536 + 7},     // odd sizes across every fill
      {2 * kMiB, 5 * kMiB + 5, 2 * kMiB, 3 * kMiB + 1},  // one request spans several fills
      {0, 5 * kMiB, 2 * kMiB - 9, 524288},               // a window already partly sent
      {6 * kMiB, kMiB + 5, 6 * kMiB, 16 * kMiB},         // a request larger than the window
      {0, 1000, 0, 300},                                 // a window smaller than a fill
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "window at " << c.start << " of " << c.length << ", requests of " << c.request);
    MemoryBackedFile source(file);
    st_AsyncTransBlock window;
    window.start = c.start;
    window.length = c.length;
    window.position = c.position;
    LocalMemoryFileFactory factory(nullptr, nullptr);
    std::unique_ptr<LocalMemoryFile> stream(factory.createLocalMemoryFile(&window, &source, true));
    ASSERT_TRUE(stream != nullptr);
    std::string sent;
    std::vector<char> chunk(c.request);
    for (int n; (n = stream->read(c.request, chunk.data())) > 0;) {
      ASSERT_NE(kReadAbortValue, n);
      sent.append(chunk.data(), static_cast<size_t>(n));
    }
    EXPECT_TRUE(sent ==
                file.substr(static_cast<size_t>(c.position), static_cast<size_t>(c.start + c.length - c.position)));
    EXPECT_EQ(c.start + c.length, window.position);
  }
}

TEST(UploadStreamTest, AFileShorterThanItsWindowAbortsTheRequestAtItsEnd) {
  // The file lost bytes after the window was planned: the request gets the
  // whole fills the file still gives, then the abort.
  MemoryBackedFile source(patternBytes(static_cast<size_t>(3 * kMiB + 10), 3u));
  st_AsyncTransBlock window;
  window.start = 0;
  window.length = 5 * kMiB;
  window.position = 0;
  LocalMemoryFileFactory factory(nullptr, nullptr);
  std::unique_ptr<LocalMemoryFile> stream(factory.createLocalMemoryFile(&window, &source, true));
  ASSERT_TRUE(stream != nullptr);
  std::vector<char> chunk(524288);
  int64_t delivered = 0;
  int n;
  while ((n = stream->read(524288, chunk.data())) > 0 && n != kReadAbortValue) delivered += n;
  EXPECT_EQ(kReadAbortValue, n);
  EXPECT_EQ(3 * kMiB, delivered);
  EXPECT_EQ(3 * kMiB, window.position);
}

}  // namespace
