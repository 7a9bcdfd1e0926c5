// The first message of a relay client: the hello reader and the check that
// decides where, if anywhere, the bridge may connect.
#include "fuzz/fuzz_support.h"
#include "bridge/relay/hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::bridge;
  auto hello = parseHello(tq::fuzz::text(data, size));
  if (!hello) return 0;
  Target target;
  if (!checkHello(*hello, target)) {
    // A target the bridge accepts is an address and a port, never a name.
    TQ_FUZZ_CHECK(!target.text().empty());
    TQ_FUZZ_CHECK(hello->port > 0 && hello->port < 65536);
    TQ_FUZZ_CHECK(target.port == hello->port);
  }
  return 0;
}
