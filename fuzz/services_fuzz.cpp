// What the media managers and media servers answer: Radarr's records and
// queue, the managers' shared status records, Jellyfin's and Plex's pages,
// and the request bodies clients send to the request routes.
#include "fuzz/fuzz_support.h"
#include "search/arr/arr_routes.h"
#include "search/arr/game_routes.h"
#include "search/linear/schedule_state.h"
#include "search/managers/arr_client.h"
#include "search/managers/radarr.h"
#include "search/mediaservers/jellyfin_client.h"
#include "search/mediaservers/plex_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::search;
  using tq::fuzz::decodeRoundTrip;
  const auto [which, in] = tq::fuzz::pick(tq::fuzz::text(data, size), 12);
  switch (which) {
    case 0: decodeRoundTrip<std::vector<radarrMovie>>(in); break;
    case 1: decodeRoundTrip<radarrQueuePage>(in); break;
    case 2: decodeRoundTrip<arrSystemStatus>(in); break;
    case 3: decodeRoundTrip<std::vector<arrHealthEntry>>(in); break;
    case 4: decodeRoundTrip<std::vector<arrProfile>>(in); break;
    case 5: decodeRoundTrip<arrRequestBody>(in); break;
    case 6: decodeRoundTrip<gameRequestBody>(in); break;
    case 7: decodeRoundTrip<jellyfinItemsPage>(in); break;
    case 8: decodeRoundTrip<jellyfinPlaybackInfo>(in); break;
    case 9: decodeRoundTrip<plexContainer>(in); break;
    case 10: decodeRoundTrip<std::vector<jellyfinVirtualFolder>>(in); break;
    default: decodeRoundTrip<linearScheduleState>(in); break;
  }
  return 0;
}
