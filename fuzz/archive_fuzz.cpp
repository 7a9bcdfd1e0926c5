// The Internet Archive's answers: search envelopes (archive and music), item
// metadata as the play resolver, the music reader and the pages read it, and
// the size texts of its file lists.
#include "fuzz/fuzz_support.h"
#include "search/archive/archive.h"
#include "search/archive/archive_files.h"
#include "search/archive/music.h"
#include "search/archive/music_item.h"
#include "search/archive/pages.h"
#include "search/play/play_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::search;
  const auto [which, in] = tq::fuzz::pick(tq::fuzz::text(data, size), 6);
  switch (which) {
    case 0: tq::fuzz::decodeRoundTrip<archiveResponse>(in); break;
    case 1: tq::fuzz::decodeRoundTrip<musicResponse>(in); break;
    case 2: tq::fuzz::decodeRoundTrip<musicMetadata>(in); break;
    case 3: tq::fuzz::decodeRoundTrip<archiveMetadata>(in); break;
    case 4: {
      playItemMetadata m;
      if (tq::fuzz::decodeRoundTrip(in, &m)) {
        (void)payloadExtensions(m);
        (void)choosePayload(m);
      }
      break;
    }
    default:
      TQ_FUZZ_CHECK(parseArchiveSize(in) >= -1);
      (void)musicTitleFromName(in);
      break;
  }
  return 0;
}
