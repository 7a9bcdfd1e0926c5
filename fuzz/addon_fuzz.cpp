// An addon's manifest and its resource answers (catalog, meta, stream,
// subtitles): JSON from any server an owner installs.
#include "fuzz/fuzz_support.h"
#include "search/addon/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::search;
  const auto [which, in] = tq::fuzz::pick(tq::fuzz::text(data, size), 5);
  switch (which) {
    case 0: {
      AddonManifest m;
      if (tq::fuzz::decodeRoundTrip(in, &m)) (void)validateManifest(&m);
      break;
    }
    case 1: tq::fuzz::decodeRoundTrip<addonCatalogResponse>(in); break;
    case 2: tq::fuzz::decodeRoundTrip<addonMetaResponse>(in); break;
    case 3: tq::fuzz::decodeRoundTrip<addonStreamResponse>(in); break;
    default: tq::fuzz::decodeRoundTrip<addonSubtitlesResponse>(in); break;
  }
  return 0;
}
