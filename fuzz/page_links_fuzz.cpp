// Magnet and .torrent links read from a page anyone can point the bridge at.
#include "fuzz/fuzz_support.h"
#include "bridge/page/extract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::bridge;
  const PageResult r = extractLinks(tq::fuzz::text(data, size), "https://example.org/dir/page.html");
  TQ_FUZZ_CHECK(r.links.size() <= kMaxLinks);
  TQ_FUZZ_CHECK(tq::json::toJson(r).has_value());
  return 0;
}
