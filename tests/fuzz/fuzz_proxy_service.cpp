// libFuzzer target of SevrinThriftService: binary-protocol messages go to the
// generated processor with the proxy's real handler over a logged-in user
// context against the in-process fake cloud server.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "foundation/LogAssist.h"
#include "idl/ThriftService.h"
#include "messageproxy/ThriftServiceImpl.h"
#include "tests/fuzz/FuzzServiceSupport.h"

namespace {

struct Target {
  fuzzsupport::ServiceWorld world{"proxy"};
  std::shared_ptr<ThriftServiceImpl> handler;
  std::shared_ptr<SevrinThriftService::ThriftServiceProcessor> processor;

  Target() {
    InitModuleLog(L"VendrelMessageProxy.log");
    UserContext* own = UserContextMgr::getInstance()->createUserContext(-1000);
    const int rc = own->getUserInfoMgr()->authen(L"fuzz", L"pw-fuzz", false);
    if (rc != 0) {
      std::fprintf(stderr, "fuzz_proxy_service: the login failed (%d)\n", rc);
      std::abort();
    }
    handler = std::make_shared<ThriftServiceImpl>();
    processor = std::make_shared<SevrinThriftService::ThriftServiceProcessor>(handler);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target* target = new Target;
  fuzzsupport::processInput(*target->processor, data, size);
  return 0;
}
