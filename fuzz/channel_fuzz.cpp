// Channel definitions as an owner sends them and as the state file keeps them.
#include "fuzz/fuzz_support.h"
#include "search/linear/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::search;
  const auto [which, in] = tq::fuzz::pick(tq::fuzz::text(data, size), 2);
  if (which == 0) {
    tq::fuzz::decodeRoundTrip<LinearChannel>(in);
  } else {
    tq::fuzz::decodeRoundTrip<std::vector<LinearChannel>>(in);
  }
  return 0;
}
