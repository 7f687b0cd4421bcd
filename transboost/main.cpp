// VendrelTransBoost: "start" runs the service until "stop" (or SIGTERM,
// SIGINT or SIGHUP) sets the program's named event; "stop" sets it.
#include <malloc.h>
#include <signal.h>

#include <cstring>

#include "common/context/HotKeyMgr.h"
#include "platform/ChangeJournal.h"
#include "platform/LastError.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "transboost/ConsolePrintf.h"
#include "transboost/KeyboardHook.h"
#include "transboost/ServerSetting.h"
#include "transboost/VDServiceInstance.h"
#include "rpchelpers/LanguageConf.h"

namespace {

// The event that keeps the program single and stops it.
const wchar_t* const kServiceEventName = L"494C114F-8A6A-490B-817D-55323068974F";

// What the program prints for a command line it does not take.
const char* const kUsageLine = "invalid param! please input eg. VendrelTransBoost start or VendrelTransBoost stop.\r\n";

// The program builds its UI-language object while it loads.
struct LanguageAtLoad {
  LanguageAtLoad() { createLanguageConf(); }
} g_languageAtLoad;

int runStart() {
  // One malloc arena for every thread. The RPC workers take calls in turn,
  // and a long reply (the transferring list of a long queue is tens of MB)
  // freed into a worker's own arena stays there, unused by the others: ten
  // workers kept ten such replies. In one arena the next call reuses the
  // memory whichever worker takes it, and its pages are already mapped.
  mallopt(M_ARENA_MAX, 1);
  if (std::unique_ptr<platform::NamedEvent> running = platform::NamedEvent::open(kServiceEventName)) {
    ConsolePrintf("boost has start! event %x.\r\n", static_cast<unsigned>(running->handleValue()));
    return 0;
  }
  std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::create(kServiceEventName);
  ConsolePrintf("create event %x error:%d\r\n", event ? static_cast<unsigned>(event->handleValue()) : 0u,
                static_cast<int>(platform::GetLastError()));
  if (!event) return 0;
  // Which server the logins will use, or why there is none.
  ConsolePrintf("%s\r\n", transboost::describeServerSetting(transboost::readServerSetting()).c_str());
  // A service manager's SIGTERM, Ctrl+C in the console (SIGINT) and a
  // closed terminal's SIGHUP stop the program in order, like "stop".
  event->setOnSignals({SIGTERM, SIGINT, SIGHUP});

  // Room for a descriptor per client connection of the two services.
  platform::raiseOpenFileLimit();

  // The change journals that were active when the program last ended
  // record again (with a gap the backup's readers see).
  platform::resumeChangeJournals();
  VDServiceInstance::getInstance()->Start();
  startKeyboardHook();
  if (!event->wait()) {
    stopKeyboardHook();
    platform::stopChangeJournals();
    return 0;
  }
  ConsolePrintf("exit boost!\r\n");
  event.reset();

  VDServiceInstance::getInstance()->Stop();
  VDServiceInstance::releaseInstance();
  stopKeyboardHook();
  // No key comes any more: the hot-key worker is joined before the exit.
  HotKeyMgr::Uninstance();
  platform::stopChangeJournals();
  return 0;
}

int runStop() {
  std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::open(kServiceEventName);
  if (!event) return 0;
  ConsolePrintf("stop boost!\r\n");
  event->set();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "start") == 0) return runStart();
  if (argc >= 2 && std::strcmp(argv[1], "stop") == 0) return runStop();
  // No command, or one it does not know ("--help", "Start", ...).
  ConsolePrintf("%s", kUsageLine);
  return 0;
}
