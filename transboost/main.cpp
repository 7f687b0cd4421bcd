// VendrelTransBoost: "start" runs the service until "stop" (or SIGTERM,
// SIGINT or SIGHUP) sets the program's named event; "stop" sets it.
//
// Exit status: 0 after a start that served until it was stopped, after a
// start that found this account's service running, and after "stop"; 1
// when a start cannot serve (the event's name or the UI port is held by
// someone else), with one line on standard error saying what and what to
// do; 2 for a command line it does not take.
#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <thrift/TOutput.h>

#include "common/context/HotKeyMgr.h"
#include "platform/ChangeJournal.h"
#include "platform/LastError.h"
#include "platform/NamedEvent.h"
#include "platform/PeerCredentials.h"
#include "platform/Process.h"
#include "transboost/ConsolePrintf.h"
#include "transboost/KeyboardHook.h"
#include "transboost/ServerSetting.h"
#include "transboost/VDServiceInstance.h"
#include "foundation/LogAssist.h"
#include "idl/RpcEndpoints.h"
#include "rpchelpers/LanguageConf.h"

namespace {

// The event that keeps the program single and stops it.
const wchar_t* const kServiceEventName = L"494C114F-8A6A-490B-817D-55323068974F";

// What the program prints for a command line it does not take.
const char* const kUsageLine = "invalid param! please input eg. VendrelTransBoost start or VendrelTransBoost stop.\r\n";

constexpr int kExitServed = 0;
constexpr int kExitCannotServe = 1;
constexpr int kExitUsage = 2;

const char* const kLogCategory = "VendrelThransService";

// Thrift's own messages (a failed bind, a dropped connection) go to the
// program's log instead of standard error, where the program says in one
// line of its own why a start failed.
void thriftOutputToLog(const char* message) {
  VD_LOG_AS("Thrift", LEVEL_WARNING, -1, "%s", message);
}

// The one line on standard error of a start that cannot serve.
void startFailure(const std::string& line) {
  std::fprintf(stderr, "VendrelTransBoost start: %s\n", line.c_str());
  std::fflush(stderr);
}

// Why the event could not be created, and what to do.
std::string eventFailure(platform::DWORD error) {
  uint32_t uid = 0;
  int32_t pid = 0;
  if (error == platform::ERROR_ACCESS_DENIED && platform::namedEventHolder(kServiceEventName, uid, pid)) {
    return "the single-instance event \"" + platform::namedEventSocketName(kServiceEventName) +
           "\" is held by process " + std::to_string(pid) + " of account " + platform::accountName(uid) + " (uid " +
           std::to_string(uid) + "); end that process, then start again";
  }
  if (error == platform::ERROR_ACCESS_DENIED) {
    return "the single-instance event \"" + platform::namedEventSocketName(kServiceEventName) +
           "\" is held by another account; end that account's process, then start again";
  }
  return "the single-instance event \"" + platform::namedEventSocketName(kServiceEventName) +
         "\" cannot be created (error " + std::to_string(error) + "); start again";
}

// Why the UI port could not be served, naming its holder when it is known.
std::string portFailure(const std::string& reason) {
  const int port = rpc::vdThriftServicePort();
  std::string line = "cannot serve the UI on " + std::string(rpc::kRpcHost) + ":" + std::to_string(port) + " (" +
                     reason + ")";
  uint32_t uid = 0;
  if (platform::listeningPortOwner(port, uid)) {
    line += "; the port is held by a program of account " + platform::accountName(uid) + " (uid " +
            std::to_string(uid) + ")";
    if (uid != platform::currentUid()) line += ", such as that account's Vendrel service";
    line += "; end that program, then start again";
  } else {
    line += "; end the program that holds the port, then start again";
  }
  return line;
}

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
  // Blocks of a MiB and more are mappings of their own, given back when
  // freed. Left to glibc, the threshold rises to the largest block freed so
  // far (up to 32 MiB): the RPC workers' replies of a few MB then come from
  // the heap, and the heap they and their neighbours fragment stays
  // resident. Two hundred clients calling ListFolder of a 5.8 MB listing and
  // not reading peaked at 263 MB with it, 193 MB without (143 MB against
  // 263 MB once the calls had been served).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A threshold set by hand also fixes the free bytes kept at the heap's top
  // at glibc's 128 KiB: each request of a transfer would give its libcurl
  // buffer (512 KiB) back to the system and fault it in again for the next
  // one, two system calls and a hundred page faults a part. Up to 8 MiB
  // free stays.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  apache::thrift::GlobalOutput.setOutputFunction(thriftOutputToLog);
  if (std::unique_ptr<platform::NamedEvent> running = platform::NamedEvent::open(kServiceEventName)) {
    ConsolePrintf("boost has start! event %x.\r\n", static_cast<unsigned>(running->handleValue()));
    return kExitServed;
  }
  std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::create(kServiceEventName);
  const platform::DWORD createError = platform::GetLastError();
  ConsolePrintf("create event %x error:%d\r\n", event ? static_cast<unsigned>(event->handleValue()) : 0u,
                static_cast<int>(createError));
  if (!event) {
    startFailure(eventFailure(createError));
    return kExitCannotServe;
  }
  // Which server the logins will use, or why there is none.
  ConsolePrintf("%s\r\n", transboost::describeServerSetting(transboost::readServerSetting()).c_str());
  // A service manager's SIGTERM, Ctrl+C in the console (SIGINT) and a
  // closed terminal's SIGHUP stop the program in order, like "stop". The
  // handlers stay until the orderly stop has ended, so a second signal
  // during the stop changes nothing.
  event->setOnSignals({SIGTERM, SIGINT, SIGHUP});

  // Room for a descriptor per client connection of the two services.
  platform::raiseOpenFileLimit();

  // The change journals that were active when the program last ended
  // record again (with a gap the backup's readers see).
  platform::resumeChangeJournals();
  // A server that cannot serve ends the wait as a stop does.
  platform::NamedEvent* wakeUp = event.get();
  VDServiceInstance::getInstance()->Start([wakeUp] { wakeUp->set(); });
  startKeyboardHook();
  if (!event->wait()) {
    stopKeyboardHook();
    platform::stopChangeJournals();
    return kExitServed;
  }
  const std::string serverFailure = VDServiceInstance::getInstance()->serverFailure();
  if (!serverFailure.empty()) startFailure(portFailure(serverFailure));
  ConsolePrintf("exit boost!\r\n");
  event->releaseName();

  VDServiceInstance::getInstance()->Stop();
  VDServiceInstance::releaseInstance();
  stopKeyboardHook();
  // No key comes any more: the hot-key worker is joined before the exit.
  HotKeyMgr::Uninstance();
  platform::stopChangeJournals();
  event.reset();
  return serverFailure.empty() ? kExitServed : kExitCannotServe;
}

int runStop() {
  std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::open(kServiceEventName);
  if (!event) return kExitServed;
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
  return kExitUsage;
}
