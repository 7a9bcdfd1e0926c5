// What a visitor pastes or replays on the link routes: music links, the music
// services' public pages, and signed media addresses. A media token that opens
// signs to a token that opens to the same thing.
#include "fuzz/fuzz_support.h"
#include "platform/core/clock.h"
#include "search/link/media_token.h"
#include "search/link/music.h"

namespace {

using namespace tq;
using namespace tq::search;

const mediaSigner& signer() {
  static const FakeClock clock;
  static const mediaSigner s("fuzzing key", clock);
  return s;
}

musicRef refFor(std::string provider) {
  musicRef ref;
  ref.Provider = std::move(provider);
  ref.Kind = "album";
  ref.ID = "4aawyAB9vmqN3uQ7FjRGTy";
  ref.URL = "https://open.spotify.com/album/4aawyAB9vmqN3uQ7FjRGTy";
  return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [which, in] = fuzz::pick(fuzz::text(data, size), 5);
  switch (which) {
    case 0:
      (void)parseMusicLink(in);
      break;
    case 1:
      (void)readSpotifyEmbed(in, refFor("spotify"));
      break;
    case 2:
      (void)readAppleLD(in, refFor("apple"));
      break;
    case 3:
      (void)parseISODuration(in);
      (void)searchQueryFor(in, stripTrackDecorations(in));
      break;
    default: {
      (void)signer().openToken(in);
      mediaToken t;
      if (fuzz::decodeRoundTrip(in, &t)) {
        t.Expires = signer().expiresFromNow();
        const std::string token = signer().signToken(t);
        if (!token.empty()) {
          auto back = signer().openToken(token);
          TQ_FUZZ_CHECK(back.has_value());
          TQ_FUZZ_CHECK(*back == t);
        }
      }
      break;
    }
  }
  return 0;
}
