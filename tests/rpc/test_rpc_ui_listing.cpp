// The transferring list of a real engine: the reply the handler writes from
// the engine's in-memory listing is byte for byte the reply it writes from a
// fresh read of the tasks (getTasks of each type), for names and paths that
// need escaping, failed and paused tasks alike; and a reply stays whole
// while the engine deletes tasks under it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <json/reader.h>

#include "common/transfer/AsyncTaskMgrImpl.h"
#include "foundation/Utility.h"
#include "tests/rpc/LoginTestSupport.h"
#include "tests/support/AsyncTaskMgrDouble.h"
#include "transboost/VendrelTransThriftService.h"

using vendrel::test::waitUntil;

namespace {

// An engine that only answers getTasks, from the real one: the handler
// cannot use a listing through it.
class ReadingEngine : public testsupport::AsyncTaskMgrDouble {
 public:
  int getTasks(int type, std::list<std::shared_ptr<st_AsyncTransRootNode>>& tasks, TaskPage* page) override {
    return target->getTasks(type, tasks, page);
  }
  AsyncTaskMgr* target = nullptr;
};

// The handler over the logged-in user's engine, or over the same engine
// read only through getTasks.
class ListingHandler : public VendrelTransThriftService {
 public:
  AsyncTaskMgr* own() { return VendrelTransThriftService::transferEngine(); }
  std::string list(bool throughTasks) {
    reading_ = throughTasks;
    std::string reply;
    GetTransferringList(reply);
    return reply;
  }

 protected:
  AsyncTaskMgr* transferEngine() override {
    AsyncTaskMgr* engine = own();
    if (!reading_ || engine == nullptr) return engine;
    reader_.target = engine;
    return &reader_;
  }

 private:
  bool reading_ = false;
  ReadingEngine reader_;
};

bool parses(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

class UiListingTest : public rpctest::LoginServerFixture {
 protected:
  void SetUp() override {
    user = addUser("lia", "pw-lia").cloudUserId;
    handler = std::make_shared<ListingHandler>();
    ASSERT_EQ(handler->LoginEx("lia", "pw-lia", 0, false), 0);
    engine = handler->own();
    ASSERT_NE(dynamic_cast<AsyncTaskMgrImpl*>(engine), nullptr) << "the listing is the real engine's";
  }

  // The engine's threads change tasks at any time: the two replies agree
  // once no change falls between them (and both fall in the same second).
  void expectSameReplies(const char* when) {
    std::string listed, read;
    const bool same = waitUntil(
        [&] {
          listed = handler->list(false);
          read = handler->list(true);
          return listed == read;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(same) << when << "\nfrom the listing:\n" << listed << "\nfrom getTasks:\n" << read;
  }

  std::shared_ptr<ListingHandler> handler;
  AsyncTaskMgr* engine = nullptr;
  int64_t user = 0;
};

TEST_F(UiListingTest, TheListingWritesTheReplyOfAFreshReadByteForByte) {
  // Names a file can have on this system (no "\", the separator of the
  // engine's paths) and names a remote file can have (anything).
  const std::wstring localNames[] = {
      L"plain.txt",
      L"q\"uote\".txt",
      L"\u4e2d\u6587 \u00e9\u00df \U0001F600.bin",
      L"ctl\x01\x1f\x7f\t\n.txt",
      L"slash/less",
  };
  const std::wstring remoteNames[] = {
      L"back\\slash\\name", L"q\"\\\"", L"\u00c4\u00d6\u00dc\u00e4\u00f6\u00fc", L"nul\x01tab\tcr\r", L"",
  };
  const std::string up = drives.root('C') + "/up dir/\xE4\xB8\xAD\"q\"";
  const std::string down = drives.root('C') + "/down \"q\"/\xC3\xA9";
  std::filesystem::create_directories(up);
  std::filesystem::create_directories(down);
  const std::wstring upWin = L"C:\\up dir\\\u4e2d\"q\"";
  const std::wstring downWin = L"C:\\down \"q\"\\\u00e9";

  std::list<std::shared_ptr<st_AsyncUploadTaskParamEx>> uploads;
  int i = 0;
  for (const std::wstring& name : localNames) {
    if (name.find(L'/') == std::wstring::npos) {
      std::ofstream(up + "/" + Utility::wideToUtf8(name)) << "content " << i;
    }
    auto p = std::make_shared<st_AsyncUploadTaskParamEx>();
    p->groupId = L"up-ab.c-" + std::to_wstring(i++);
    p->localPath = upWin + L"\\" + name;
    p->fileType = 1;
    p->size = 9;
    p->remoteParentId = 987654321;  // no such folder: the upload fails and stays listed
    uploads.push_back(p);
  }
  std::list<std::shared_ptr<st_AsyncDownloadTaskParamEx>> downloads;
  for (const std::wstring& name : remoteNames) {
    auto p = std::make_shared<st_AsyncDownloadTaskParamEx>();
    p->groupId = L"{down}_" + std::to_wstring(i++);
    p->remoteId = 900000 + i;  // no such file
    p->name = name;
    p->fileType = 1;
    p->size = int64_t(1) << (30 + i);
    p->downloadKind = ADK_Normal;
    p->localParent = downWin;
    downloads.push_back(p);
  }
  ASSERT_EQ(engine->downloads(downloads, ATT_Download, user), 0);
  ASSERT_EQ(engine->pauseTask(ATT_Download), 0);
  ASSERT_EQ(engine->uploads(uploads, ATT_Upload, user), 0);
  expectSameReplies("queued");

  Json::Value root;
  const std::string reply = handler->list(false);
  ASSERT_TRUE(parses(reply, root)) << reply;
  const Json::Value& items = root["tasklist"];
  ASSERT_EQ(items.size(), std::size(localNames) + std::size(remoteNames)) << reply;
  EXPECT_EQ(items[1]["name"].asString(), "q\"uote\".txt");
  EXPECT_EQ(items[1]["source"].asString(), "C:/up dir/\xE4\xB8\xAD\"q\"");
  EXPECT_EQ(items[1]["transid"].asString(), "UP-AB.C-1");
  EXPECT_EQ(items[5]["name"].asString(), "back\\slash\\name");
  EXPECT_EQ(items[5]["source"].asString(), "C:/down \"q\"/\xC3\xA9");

  // Every upload failed (or still fails): their values changed after the
  // listing took them, and a failure text joins the reply.
  ASSERT_TRUE(waitUntil(
      [&] {
        Json::Value now;
        if (!parses(handler->list(false), now)) return false;
        for (const Json::Value& item : now["tasklist"]) {
          if (item["type"].asInt() == ATT_Upload && item["errormsg"].asString() == "Transing") return false;
        }
        return true;
      },
      std::chrono::seconds(120)));
  expectSameReplies("uploads failed");

  ASSERT_EQ(engine->resumeTask(L"{down}_6"), 0);
  ASSERT_EQ(engine->deleteTask(L"up-ab.c-2"), 0);
  expectSameReplies("one resumed, one deleted");

  // Replies written while the tasks they list are deleted stay whole: each
  // parses, every item with all its members.
  std::atomic<bool> deleting{true};
  std::thread remover([&] {
    for (int n = 0; n < i; ++n) {
      const std::wstring group = n < static_cast<int>(std::size(localNames))
                                     ? L"up-ab.c-" + std::to_wstring(n)
                                     : L"{down}_" + std::to_wstring(n);
      engine->deleteTask(group);
    }
    deleting = false;
  });
  size_t replies = 0;
  while (deleting || replies == 0) {
    const std::string text = handler->list(false);
    Json::Value now;
    ASSERT_TRUE(parses(text, now)) << text;
    for (const Json::Value& item : now["tasklist"]) {
      ASSERT_EQ(item.getMemberNames().size(), 14u) << text;
    }
    ++replies;
  }
  remover.join();
  expectSameReplies("every task deleted");
  EXPECT_EQ(handler->list(false), "{\"tasklist\":[]}");
}

}  // namespace
