// yt-dlp's JSON about a page, and the format list made from it.
#include "fuzz/fuzz_support.h"
#include "search/link/formats.h"
#include "search/link/yt_info.h"
#include "search/link/ytdlp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::search;
  const std::string_view in = tq::fuzz::text(data, size);
  (void)extractorFrom(in);
  ytInfo info;
  if (!tq::fuzz::decodeRoundTrip(in, &info)) return 0;
  const std::vector<linkFormat> formats = normaliseFormats(info);
  for (const linkFormat& f : formats) {
    (void)sizeLabel(f);
    (void)formatClass(f);
  }
  TQ_FUZZ_CHECK(tq::json::toJson(formats).has_value());
  return 0;
}
