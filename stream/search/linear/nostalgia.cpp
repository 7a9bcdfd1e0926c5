/*
 * Holds a fixed table of two archive channels and saves into the engine those not yet recorded as
 * seeded. The seeding loads the marker set, checks each row against it and then against the
 * engine, and writes the set back once at the end if it changed.
 */
#include "search/linear/nostalgia.h"

#include <algorithm>
#include <set>

#include "platform/core/log.h"
#include "platform/text/quote.h"
#include "search/linear/archive_linear.h"

namespace tq::search {

namespace {

LinearChannel seedRow(std::string id, int64_t number, std::string name, std::string description, std::string library,
                      int64_t seed) {
  LinearChannel c;
  c.id = std::move(id);
  c.number = number;
  c.name = std::move(name);
  c.description = std::move(description);
  c.enabled = true;
  c.sourceProvider = std::string(archiveProviderID);
  c.sourceLibraries = {std::move(library)};
  c.scheduleStrategy = std::string(StrategyCyclicShuffle);
  c.timezone = "America/Chicago";
  c.epgDays = 3;
  c.seed = seed;
  return c;
}

}  // namespace

const std::vector<LinearChannel>& nostalgiaChannels() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<LinearChannel> rows = {
      seedRow("nostalgia-cartoons", 901, "Nostalgia Cartoons",
              "Public-domain animation from the Internet Archive: Popeye, Betty Boop, Woody Woodpecker and the rest "
              "of the golden age, running around the clock.",
              "Cartoons", 20260808),
      seedRow("nostalgia-classic-tv", 902, "Nostalgia Classic TV",
              "Public-domain television from the 1940s, 50s and 60s, scheduled as a channel: westerns, sitcoms, "
              "mysteries and variety, whatever is on when you arrive.",
              "Classic TV", 20260809),
  };
  return rows;
}

std::vector<std::string> SeedNostalgiaChannels(LinearEngine& engine) {
  std::set<std::string> seeded = engine.loadSeedMarker();
  std::vector<std::string> created;
  bool recorded = false;
  for (const auto& row : nostalgiaChannels()) {
    if (seeded.contains(row.id)) continue;
    // A channel of the table that exists but is not recorded was saved by a
    // start that ended before it wrote the record: recorded now, so that the
    // owner's later delete of it sticks.
    if (engine.Channel(row.id)) {
      // The insert stands left of the ||, so it runs even when recorded is already true; with the
      // operands swapped, a second channel found this way would not be added.
      recorded = seeded.insert(row.id).second || recorded;
      continue;
    }
    if (auto saved = engine.SaveChannel(row); !saved) {
      logf("nostalgia: could not create {}: {}", text::goQuote(row.id), saved.error());
      continue;
    }
    created.push_back(row.id);
    seeded.insert(row.id);
  }
  // Written only after a change: a run in which each row was already recorded or refused leaves
  // the marker alone.
  if (!created.empty() || recorded) engine.saveSeedMarker(seeded);
  std::sort(created.begin(), created.end());
  return created;
}

}  // namespace tq::search
