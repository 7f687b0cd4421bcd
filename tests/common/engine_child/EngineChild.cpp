// A process that runs the transfer engine for the kill tests: it logs in to
// the fake server, starts the engine on the user's task folder, optionally
// queues one upload and one download, goes online and exits with 0 once both
// groups are finished (or is killed before).
//
//   engine_child <server url> <CA file> <login> <password> queue|resume
//                <upload path> <remote folder id> <remote file id> <remote size>
//                <download folder> <bytes per second>
//
// Drives, program folder and shared-memory names come from the environment
// of the test.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "common/context/ConfigureMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/context/WorkModeMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/TransTaskRecords.h"
#include "net/rest/Configure.h"
#include "platform/Clock.h"

namespace {

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool finished(AsyncTaskMgr* engine, const std::wstring& group) {
  std::shared_ptr<st_AsyncTransRootNode> root;
  std::shared_ptr<st_AsyncTransCompleteNode> done;
  return engine->getTask(group, root) != 0 && engine->getHistoricalTask(group, done) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 12) {
    std::fprintf(stderr, "usage: engine_child url ca login password mode upload folder file size download speed\n");
    return 64;
  }
  const std::wstring url = wide(argv[1]);
  const std::wstring ca = wide(argv[2]);
  const bool queue = std::string(argv[5]) == "queue";
  const std::wstring uploadPath = wide(argv[6]);
  const int64_t folder = std::strtoll(argv[7], nullptr, 10);
  const int64_t file = std::strtoll(argv[8], nullptr, 10);
  const int64_t size = std::strtoll(argv[9], nullptr, 10);
  const std::wstring downloadFolder = wide(argv[10]);
  const int64_t speed = std::strtoll(argv[11], nullptr, 10);

  UserContextMgr* hub = UserContextMgr::getInstance();
  UserContext* context = hub->getDefaultUserContext();
  if (context == nullptr) context = hub->createUserContext(-1000);
  auto configure = [&](Configure& c) {
    c.serverUrl = url;
    c.caPath = ca;
    c.useSSL = true;
    c.requestConnectTimeOut = 10;
    c.requestTimeOut = 60;
  };
  context->getConfigureMgr()->updateConfigure(configure);
  if (context->getUserInfoMgr()->authen(wide(argv[3]), wide(argv[4]), false) != 0) {
    std::fprintf(stderr, "login failed\n");
    return 2;
  }
  context->getConfigureMgr()->updateConfigure([&](Configure& c) {
    configure(c);
    for (SpeedLimitInfo* limit : {&c.speedLimit, &c.limitBlock2, &c.limitBlock3}) {
      limit->enabled = true;
      limit->maxUploadSpeed = speed;
      limit->maxDownloadSpeed = speed;
    }
  });
  AsyncTaskMgr* engine = context->getAsyncTaskMgr();
  if (engine == nullptr || engine->init() != 0) {
    std::fprintf(stderr, "engine failed\n");
    return 3;
  }
  if (queue) {
    auto up = std::make_shared<st_AsyncUploadTaskParamEx>();
    up->groupId = L"kill-up";
    up->localPath = uploadPath;
    up->fileType = 1;
    up->size = size;
    up->remoteParentId = folder;
    auto down = std::make_shared<st_AsyncDownloadTaskParamEx>();
    down->groupId = L"kill-down";
    down->remoteId = file;
    down->name = L"remote.bin";
    down->fileType = 1;
    down->size = size;
    down->downloadKind = 1;
    down->localParent = downloadFolder;
    const int64_t userId = context->getContextId();
    if (engine->uploads({up}, ATT_Upload, userId) != 0 || engine->downloads({down}, ATT_Download, userId) != 0) {
      std::fprintf(stderr, "queue failed\n");
      return 4;
    }
  }
  context->getWorkmodeMgr()->setWorkMode(WorkMode_Online);
  std::printf("RUNNING\n");
  std::fflush(stdout);
  // At most 30 minutes.
  for (int turn = 0; turn < 18000; ++turn) {
    if (finished(engine, L"kill-up") && finished(engine, L"kill-down")) {
      engine->uninit();
      UserContextMgr::releaseInstance();
      std::printf("DONE\n");
      return 0;
    }
    platform::currentClock().sleepMs(100);
  }
  return 5;
}
