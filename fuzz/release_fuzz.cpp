// Release-name parsing: names come from indexers and archive files. Whatever
// the name, the fields keep the ranges and spellings the card model relies on.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "search/model/release.h"

namespace {

bool oneOf(std::string_view value, std::span<const std::string_view> tokens) {
  return value.empty() || std::find(tokens.begin(), tokens.end(), value) != tokens.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::search;
  const std::string_view in = tq::fuzz::text(data, size);
  const parsed p = parseRelease(in);
  TQ_FUZZ_CHECK(p.Year == 0 || (p.Year >= 1900 && p.Year <= 2099));
  TQ_FUZZ_CHECK(p.IsSeries || (p.Season == 0 && p.Episode == 0));
  TQ_FUZZ_CHECK(oneOf(p.Quality, qualityTokens()));
  TQ_FUZZ_CHECK(oneOf(p.Source, sourceTokens()));
  TQ_FUZZ_CHECK(oneOf(p.Codec, codecTokens()));
  TQ_FUZZ_CHECK(oneOf(p.Audio, audioTokens()));
  (void)p.groupKey();
  (void)qualityRank(p.Quality);
  (void)tokenIndex(in, "1080p");
  return 0;
}
