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

#include "idl/VDThriftService.h"
#include "tests/fuzz/FuzzServiceSupport.h"
#include "transboost/VendrelTransThriftService.h"

namespace {

// The handler without the proxy library (its own target fuzzes that).
class FuzzedHandler : public VendrelTransThriftService {
 protected:
  int startProxy() override { return 0; }
  int stopProxy() override { return 0; }
};

struct Target {
  fuzzsupport::ServiceWorld world{"ui"};
  std::shared_ptr<FuzzedHandler> handler = std::make_shared<FuzzedHandler>();
  std::shared_ptr<VDThriftServiceProcessor> processor = std::make_shared<VDThriftServiceProcessor>(handler);

  Target() {
    processor->setEventHandler(handler->callGuard());
    if (handler->LoginEx("fuzz", "pw-fuzz", 0, false) != 0) {
      std::fprintf(stderr, "fuzz_ui_service: the login failed\n");
      std::abort();
    }
  }
};

const std::set<std::string> kNotFed = {"LoginEx", "Login",     "LoginDomain",      "Logout",
                                       "ExportLog", "ReportLog", "ExportFailedList", "ClientDownload"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target* target = new Target;  // lives until exit, as the program's handler does
  if (kNotFed.count(fuzzsupport::methodName(data, size)) != 0) return -1;
  fuzzsupport::processInput(*target->processor, data, size);
  return 0;
}
