#include "messageproxy/MessageProxy.h"

#include "messageproxy/ThriftServiceInstance.h"
#include "rpchelpers/LanguageConf.h"

namespace {

// The service instance; empty before the first start and after each stop.
ThriftServiceInstance* g_instance = nullptr;

// The proxy builds its own UI-language object when it is loaded.
struct LanguageAtLoad {
  LanguageAtLoad() { createLanguageConf(); }
} g_languageAtLoad;

}  // namespace

int startService() {
  if (g_instance == nullptr) g_instance = new ThriftServiceInstance();
  return g_instance->startService();
}

int stopService() {
  if (g_instance == nullptr) g_instance = new ThriftServiceInstance();
  int result = g_instance->stopService();
  delete g_instance;
  g_instance = nullptr;
  return result;
}
