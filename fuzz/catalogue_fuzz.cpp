// The local game catalogues (Vimm's Lair and The ROM Depot) and the Vimm's
// Lair export an owner imports: strict readers of files we did not write.
#include "fuzz/fuzz_support.h"
#include "search/catalogue/theromdepot.h"
#include "search/catalogue/vimm.h"
#include "search/catalogue/vimm_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::search;
  const auto [which, in] = tq::fuzz::pick(tq::fuzz::text(data, size), 4);
  switch (which) {
    case 0: tq::fuzz::decodeRoundTrip<vimmCatalogue>(in); break;
    case 1: tq::fuzz::decodeRoundTrip<depotCatalogue>(in); break;
    case 2: tq::fuzz::decodeRoundTrip<vimmExport>(in); break;
    default: (void)vimmTitleFromFile(in); break;
  }
  return 0;
}
