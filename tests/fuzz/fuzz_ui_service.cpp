// libFuzzer target of VDThriftService: binary-protocol messages go to the
// generated processor with the program's real handler, logged in against the
// in-process fake cloud server. Methods that end the session or write to a
// path of the caller's choosing are not fed (they would stop the logged-in
// context that the rest is fuzzed against).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/context/UserContext.h"
#include "idl/VDThriftService.h"
#include "tests/fuzz/FuzzServiceSupport.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/LanguageConf.h"

namespace {

// The handler without the proxy library (its own target fuzzes that).
class FuzzedHandler : public VendrelTransThriftService {
 protected:
  int startProxy() override { return 0; }
  int stopProxy() override { return 0; }
};

// The language set-up the program makes when it is loaded (main.cpp), once
// the world's program folder is in place.
struct LanguageAtLoad {
  LanguageAtLoad() { createLanguageConf(); }
};

struct Target {
  fuzzsupport::ClockInstaller clock;
  fuzzsupport::ServiceWorld world{"ui"};
  LanguageAtLoad language;
  std::shared_ptr<FuzzedHandler> handler = std::make_shared<FuzzedHandler>();
  std::shared_ptr<VDThriftServiceProcessor> processor = std::make_shared<VDThriftServiceProcessor>(handler);
  fuzzsupport::EngineBounds bounds;

  Target() {
    processor->setEventHandler(handler->callGuard());
    if (handler->LoginEx("fuzz", "pw-fuzz", 0, false) != 0) {
      std::fprintf(stderr, "fuzz_ui_service: the login failed\n");
      std::abort();
    }
  }
  // Logs out (which stops the engine, the backup and the local editing) and
  // ends the handler's threads before the world goes.
  ~Target() {
    handler->Logout();
    processor.reset();
    handler.reset();
  }
};

const std::set<std::string> kNotFed = {"LoginEx", "Login",     "LoginDomain",      "Logout",
                                       "ExportLog", "ReportLog", "ExportFailedList", "ClientDownload"};
// The methods that queue transfers in the engine.
const std::set<std::string> kQueuesWork = {"Upload", "Download", "DownloadPdf", "DownloadOnlineFile"};

// One message of each fed method, with arguments that reach past the checks
// (ids and paths of this process's world), and a few sequences.
std::vector<std::string> seedMessages(const fuzzsupport::ServiceWorld& world) {
  using C = VDThriftServiceClient;
  const std::string user = std::to_string(world.cloudUserId);
  const std::string file = std::to_string(world.fileId);
  const std::string upload = R"({"usertype":0,"uploadlist":[{"localpath":"C:\\docs\\a.txt","remoteparentid":0,"type":1,"userid":)" + user + "}]}";
  const std::string uploadTree = R"({"uploadlist":[{"localpath":"C:\\docs","remoteparentid":0}]})";
  const std::string download = R"({"usertype":0,"downloadlist":[{"fileid":)" + file +
                               R"(,"type":1,"userid":)" + user +
                               R"(,"name":"file.txt","size":7,"localpath":"C:\\down"}]})";
  const std::string pdf = R"({"downloadlist":[{"groupId":1,"objectId":"abc","name":"a.pdf","userid":)" + user +
                          R"(,"localpath":"C:\\down"}]})";
  const std::string backup =
      R"({"rootpathlist":["C:\\docs\\"],"backtype":"day","time":"10:00","filter":"*.tmp|*.bak","isClear":false,"remoteroot":"backup"})";
  auto msg = [](auto send) { return fuzzsupport::clientMessage<C>(send); };
  std::vector<std::string> m = {
      msg([&](C& c) { c.send_SetBackupSetting(backup); }),
      msg([&](C& c) { c.send_SetBackupSetting(R"({"isClear":true})"); }),
      msg([](C& c) { c.send_StartBackup(); }),
      msg([](C& c) { c.send_PauseBackup(); }),
      msg([](C& c) { c.send_ResumeBackup(); }),
      msg([](C& c) { c.send_CloseBackup(); }),
      msg([](C& c) { c.send_StopBackup(); }),
      msg([](C& c) { c.send_GetFailedList(); }),
      msg([](C& c) { c.send_DeleteFailedList(R"({"failedlist":[{"localId":5,"path":"C:\\docs\\a.txt","type":1}]})"); }),
      msg([](C& c) { c.send_GetBackupStatus(); }),
      msg([&](C& c) { c.send_Upload(upload); }),
      msg([&](C& c) { c.send_Upload(uploadTree); }),
      msg([&](C& c) { c.send_Download(download); }),
      msg([](C& c) { c.send_GetTransferringList(); }),
      msg([](C& c) { c.send_GetTransferredList(); }),
      msg([](C& c) { c.send_OperateTransTask(R"({"operate":"pause","operatetype":0,"isall":1,"tasklist":[]})"); }),
      msg([](C& c) {
        c.send_OperateTransTask(R"({"operate":"delete","operatetype":0,"tasklist":[{"type":1,"transid":"G"}]})");
      }),
      msg([](C& c) { c.send_OperateTransTask(R"({"operate":"delete","operatetype":1,"isall":1})"); }),
      msg([](C& c) {
        c.send_Setting(R"({"setting":{"downloaddefaultpath":"C:\\down","maxtranstask":3,"limituploadspeed":0,)"
                       R"("limitedownloadspeed":0,"usetranslimite":0}})");
      }),
      msg([](C& c) { c.send_GetSystemLanguage(); }),
      msg([](C& c) { c.send_GetDriverInfo(); }),
      msg([](C& c) { c.send_ListFolder("C:\\docs"); }),
      msg([](C& c) { c.send_GetUserCredentialInfo(); }),
      msg([](C& c) { c.send_GetUserToken(); }),
      msg([](C& c) { c.send_GetTransSpeed(); }),
      msg([](C& c) { c.send_GetBackupLogs(); }),
      msg([](C& c) { c.send_GetSetting(); }),
      msg([](C& c) { c.send_GetDeviceInfo(); }),
      msg([](C& c) { c.send_GetBackupRoot(); }),
      msg([](C& c) { c.send_GetDacsPath(); }),
      msg([](C& c) { c.send_IsNetPath("\\\\server\\share"); }),
      msg([](C& c) { c.send_GetDownloadSize(); }),
      msg([](C& c) { c.send_GetTransErrorList("G"); }),
      msg([](C& c) { c.send_getServiceFullPath(); }),
      msg([&](C& c) { c.send_DownloadPdf(pdf); }),
      msg([&](C& c) { c.send_DownloadOnlineFile(download); }),
      msg([](C& c) { c.send_GetLocalEditProcess(); }),
  };
  // Sequences: queue, list, operate.
  m.push_back(m[10] + m[13] + m[15] + m[16]);
  m.push_back(m[12] + m[14] + m[17]);
  m.push_back(m[0] + m[2] + m[9] + m[3] + m[6]);
  return m;
}

Target* target() { return fuzzsupport::processTarget<Target>(); }

}  // namespace

// VENDREL_FUZZ_SEEDS=<folder> writes a seed corpus into that folder first.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("VENDREL_FUZZ_SEEDS")) {
    fuzzsupport::writeSeeds(seeds, seedMessages(target()->world));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (kNotFed.count(fuzzsupport::methodName(data, size)) != 0) return -1;
  Target* t = target();
  fuzzsupport::processInput(*t->processor, data, size, [t](const std::string& method) {
    if (kQueuesWork.count(method) != 0) t->bounds.queued();
    return kNotFed.count(method) == 0;
  });
  t->bounds.afterInput(fuzzsupport::ownEngine());
  return 0;
}
