// The two built-in channels over the archive libraries, created the first
// time the server starts with them: "nostalgia-cartoons" (901) and
// "nostalgia-classic-tv" (902). Every id ever created is remembered in
// seeded.json, so a seeded channel the owner deleted is not created again;
// without a state directory nothing is remembered and both are created at
// every start. Called once by start-up, on its thread.
#pragma once

#include <string>
#include <vector>

#include "search/linear/channel.h"
#include "search/linear/engine.h"

namespace tq::search {

// The seed table, in order.
const std::vector<LinearChannel>& nostalgiaChannels();

// Creates each seed channel that the engine does not hold and that was never
// seeded before; a refused one is logged ("nostalgia: could not create %q:
// %v") and tried again at the next start. Records the created ids in
// seeded.json, with any seed channel the engine already holds that the file
// does not list yet, and answers the created ids sorted.
std::vector<std::string> SeedNostalgiaChannels(LinearEngine& engine);

}  // namespace tq::search
