// libFuzzer target of SevrinThriftService: binary-protocol messages go to the
// generated processor with the proxy's real handler over a logged-in user
// context against the in-process fake cloud server.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/context/WorkModeMgr.h"
#include "common/resources/LocalEditMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "extensions/backup/BackupAllMgr.h"
#include "foundation/LogAssist.h"
#include "idl/ThriftService.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "tests/fuzz/FuzzServiceSupport.h"

namespace {

// Everything the fuzzed service needs, set up once and kept for all inputs of the process. Member
// order matters: the clock goes in first, then the world creates its folders, server and
// environment variables, and only then does the constructor body log in. Destruction runs in
// reverse after the destructor body, so the server still stops and the temporary folder is still
// removed under the fuzz clock.
struct Target {
  fuzzsupport::ClockInstaller clock;
  fuzzsupport::ServiceWorld world{"proxy"};
  std::shared_ptr<ThriftServiceImpl> handler;
  std::shared_ptr<SevrinThriftService::ThriftServiceProcessor> processor;
  // Lives as long as the target because its mark and its counter carry over from one input to the
  // next.
  fuzzsupport::EngineBounds bounds;

  // Logs in as the program does for the proxy: the user's context, its
  // transfer engine, the online work mode and the local editing.
  Target() {
    InitModuleLog(L"VendrelMessageProxy.log");
    UserContext* own = UserContextMgr::getInstance()->createUserContext(-1000);
    // The account must be the one that ServiceWorld adds to its server, or the login fails and the
    // process ends here instead of fuzzing without a session.
    const int rc = own->getUserInfoMgr()->authen(L"fuzz", L"pw-fuzz", false);
    if (rc != 0) {
      std::fprintf(stderr, "fuzz_proxy_service: the login failed (%d)\n", rc);
      std::abort();
    }
    AsyncTaskMgr* engine = own->getAsyncTaskMgr();
    // The null test comes first, so init() is called only on an engine that exists.
    if (engine == nullptr || engine->init() != 0) {
      std::fprintf(stderr, "fuzz_proxy_service: the transfer engine did not start\n");
      std::abort();
    }
    // Unlike the engine, a missing work mode manager is tolerated: the mode is then left unset and
    // the set-up goes on.
    if (WorkModeMgr* workModeMgr = own->getWorkmodeMgr()) workModeMgr->setWorkMode(WorkMode_Online);
    LocalEditMgr::GetInstance(own)->start();
    handler = std::make_shared<ThriftServiceImpl>();
    processor = std::make_shared<SevrinThriftService::ThriftServiceProcessor>(handler);
  }
  // Logs out as the program does, before the world goes.
  ~Target() {
    // The processor shares ownership of the handler, so both are reset here. Left to the member
    // destructors, the handler would outlive the singletons released below.
    processor.reset();
    handler.reset();
    LocalEditMgr::UnInstance();
    BackupAllMgr::releaseInstance();  // a backup call made it; its threads use the context
    if (UserContext* own = UserContextMgr::getInstance()->getDefaultUserContext()) {
      // The engine is shut down while its context still exists, as releaseInstance() below ends
      // the contexts. Either pointer may be null, and the step is then skipped.
      if (AsyncTaskMgr* engine = own->getAsyncTaskMgr()) engine->uninit();
    }
    UserContextMgr::releaseInstance();
  }
};

// The methods that queue transfers in the engine.
const std::set<std::string> kQueuesWork = {"upload", "uploadOutlook", "uploadOffice", "downloadFile", "Open", "OpenAs"};

// One message of each method, with arguments that reach past the checks (ids
// and paths of this process's world), and a few sequences.
std::vector<std::string> seedMessages(const fuzzsupport::ServiceWorld& world) {
  using C = SevrinThriftService::ThriftServiceClient;
  using SevrinThriftService::Select_Files;
  // The ids come from this process's fake server, so the seeds name nodes that exist there.
  const int64_t user = world.cloudUserId;
  const int64_t file = world.fileId;
  const int64_t folder = world.folderId;
  Select_Files selected;
  selected.remoteid = file;
  selected.parentid = 0;
  selected.ownerid = user;
  selected.name = "file.txt";
  selected.type = 1;
  // Matches the seeded file, whose text "content" is 7 bytes long.
  selected.size = 7;
  // The copy keeps the parent and the owner, which also fit the folder since both nodes were added
  // under parent 0. The size of 7 is carried over as well.
  Select_Files selectedFolder = selected;
  selectedFolder.remoteid = folder;
  selectedFolder.name = "folder";
  selectedFolder.type = 0;
  const std::vector<Select_Files> both = {selected, selectedFolder};
  // Each call serializes through a client and buffer of its own, so every string is one complete
  // message and strings can be joined with + into a longer input.
  auto msg = [](auto send) { return fuzzsupport::clientMessage<C>(send); };
  std::vector<std::string> m = {
      msg([](C& c) { c.send_getServiceStatus(); }),
      msg([](C& c) { c.send_getCurrentUserId(); }),
      msg([](C& c) { c.send_getPersonOnoff(); }),
      msg([&](C& c) { c.send_listRemoteDir(0, user, 0); }),
      msg([](C& c) { c.send_listLocalDir("C:\\docs"); }),
      msg([&](C& c) { c.send_GetPathName(file); }),
      msg([&](C& c) { c.send_checkFileExist(file); }),
      msg([&](C& c) { c.send_upload("C:\\docs\\a.txt", 0, user, 0, "G1"); }),
      msg([](C& c) { c.send_getTask("G1"); }),
      msg([](C& c) { c.send_pauseTask("G1"); }),
      msg([](C& c) { c.send_delTask("G1"); }),
      msg([](C& c) { c.send_resumeTask("G1"); }),
      msg([](C& c) { c.send_isTaskExist("G1"); }),
      msg([&](C& c) { c.send_createShareLink(file); }),
      msg([](C& c) { c.send_addNotify(1); }),
      msg([](C& c) { c.send_removeNotify(1); }),
      msg([](C& c) { c.send_listTeamspace(); }),
      msg([&](C& c) { c.send_listTeamspaceMembers(folder); }),
      msg([](C& c) { c.send_sendMessage(1, "a", "b", "c", "d", "e"); }),
      msg([&](C& c) { c.send_getFilePermissions(user, 0, 0); }),
      msg([&](C& c) { c.send_getNewName(user, 0, 0, "New folder"); }),
      msg([&](C& c) { c.send_createFolder(user, 0, 0, "made"); }),
      msg([&](C& c) { c.send_createFolderNoSync(user, 0, folder, "made", 1); }),
      msg([&](C& c) { c.send_renameFolder(user, 0, folder, "renamed"); }),
      msg([](C& c) { c.send_uploadOutlook("C:\\docs\\sub", 0, "G2"); }),
      msg([&](C& c) { c.send_renameFolderEx(user, 0, file, "renamed.txt", 1); }),
      msg([](C& c) { c.send_uploadOffice("C:\\docs\\a.txt", 0, "G3"); }),
      msg([](C& c) { c.send_needAddFullBackup("C:\\docs"); }),
      msg([](C& c) { c.send_addFullBackup("C:\\docs"); }),
      msg([](C& c) { c.send_isAdministratorUser(); }),
      msg([](C& c) { c.send_getServiceFullPath(); }),
      msg([&](C& c) { c.send_updateFileStatus("C:\\docs\\a.txt", user, 1); }),
      msg([&](C& c) { c.send_ListTeamspaceByUser(user); }),
      msg([&](C& c) { c.send_Remove(user, 0, {file}); }),
      msg([&](C& c) { c.send_Copy(user, 0, {selected}, user, folder); }),
      msg([&](C& c) { c.send_Move(user, 0, {selected}, user, folder); }),
      msg([&](C& c) {
        c.send_downloadFile(file, 7, user, "file.txt", SevrinThriftService::File_Type::File_Type_File, "C:\\down",
                            "G4");
      }),
      msg([](C& c) { c.send_getUserName(); }),
      msg([&](C& c) { c.send_setCurrentFolder(folder, 0, user); }),
      msg([&](C& c) { c.send_setSelectFile(both); }),
      msg([&](C& c) { c.send_Open({selected}, "G5"); }),
      msg([&](C& c) { c.send_OpenAs({selected}, "G6"); }),
      msg([&](C& c) { c.send_GetFilePermission(both); }),
      msg([](C& c) { c.send_SetCurrentHWND(1); }),
      msg([](C& c) { c.send_IsChangeUser(); }),
      msg([&](C& c) { c.send_WriteClipboard(both); }),
      msg([](C& c) { c.send_GetUserQuato(); }),
      msg([&](C& c) { c.send_GetTeamQuato(user, 0); }),
      msg([](C& c) { c.send_GetExplorerMsg(); }),
      msg([&](C& c) { c.send_GetFileLockStatus(selected); }),
      msg([&](C& c) { c.send_ReleaseFileLockStatus(file, user, 0, "file.txt"); }),
  };
  // Sequences: a transfer and its group operations, folders made and renamed.
  m.push_back(m[7] + m[8] + m[9] + m[12] + m[11] + m[10]);
  // Create a folder, list, rename, copy. The operands are positions in the list above, so a
  // message inserted earlier shifts them and these sums must follow. A sequence should stay within
  // the 8 messages that processInput reads from one input; this one has 4.
  m.push_back(m[21] + m[3] + m[23] + m[34]);
  return m;
}

// The first call builds the target and logs in; later calls return the same object. That first
// call must come from the thread that runs the inputs, because ClockInstaller marks its calling
// thread as the fast one.
Target* target() { return fuzzsupport::processTarget<Target>(); }

}  // namespace

// VENDREL_FUZZ_SEEDS=<folder> writes a seed corpus into that folder first.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Writing seeds needs the world's ids, so it builds the target here. Without the variable, that
  // waits until the first input.
  if (const char* seeds = std::getenv("VENDREL_FUZZ_SEEDS")) {
    fuzzsupport::writeSeeds(seeds, seedMessages(target()->world));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target* t = target();
  // The callback sees each message's name just before it is processed, so a listing followed by an
  // upload is marked at the second message. It returns true for every method, so none is kept out
  // of this target.
  fuzzsupport::processInput(*t->processor, data, size, [t](const std::string& method) {
    if (kQueuesWork.count(method) != 0) t->bounds.queued();
    return true;
  });
  // Runs once per input, after its last message. If the input queued work and, say, 17 upload
  // groups now exist, that is past the limit of 16 and the uploads are deleted. With a null engine
  // the mark stays set for a later input.
  t->bounds.afterInput(fuzzsupport::ownEngine());
  return 0;
}
