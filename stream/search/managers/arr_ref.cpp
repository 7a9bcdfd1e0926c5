/*
 * Splits canonical ids at the colons and builds season and episode ids in the same layout, so what
 * the builders write can be parsed back. parseArrRef first checks the shape, then the type, and
 * reads numbers last, so the first failed check picks the error. No state is kept between calls.
 */
#include "search/managers/arr_ref.h"

#include <fmt/format.h>

#include "platform/sys/number.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/base/schema.h"

namespace tq::search {

Result<arrRef> parseArrRef(std::string_view text) {
  const std::string quoted = text::goQuote(text);
  const std::vector<std::string> parts = text::split(text::trimSpace(text), ":");
  // The count is tested first, since "603" gives a single part and parts[1] would lie past the
  // end.
  if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
    return failf("{} is not a canonical id (want scheme:type:id)", quoted);
  }
  if (canonicalDomain(parts[1]).empty()) {
    return failf("{} names type {}, which is not in the media schema", quoted, text::goQuote(parts[1]));
  }
  arrRef ref{parts[0], parts[1], parts[2]};
  // Only the exact words read numbers: "Season" is a media word but no season id.
  if (parts[1] == "season") {
    if (parts.size() < 4) return failf("{} is a season id with no season number", quoted);
    auto season = tq::atoi(parts[3]);
    // Tests whether a number was read, not its value, so season 0 passes.
    if (!season) return failf("{} has a non-numeric season", quoted);
    ref.Season = *season;
  } else if (parts[1] == "episode") {
    if (parts.size() < 5) return failf("{} is an episode id with no season and episode", quoted);
    auto season = tq::atoi(parts[3]);
    auto episode = tq::atoi(parts[4]);
    if (!season || !episode) return failf("{} has a non-numeric season or episode", quoted);
    ref.Season = *season;
    ref.Episode = *episode;
  }
  return ref;
}

std::string arrSeasonID(int64_t tvdbID, int season) { return fmt::format("tvdb:season:{}:{}", tvdbID, season); }

std::string arrEpisodeID(int64_t tvdbID, int season, int episode) {
  return fmt::format("tvdb:episode:{}:{}:{}", tvdbID, season, episode);
}

}  // namespace tq::search
