// What start-up needs of the media servers and linear television: the one
// process-wide engine, its channel libraries and stream resolvers, and the
// Jellyfin and Plex adapters. Declared here; start-up wires them in once the
// engine exists in the build.
#pragma once

#include <cstdint>
#include <string_view>

namespace tq::search {

// An Internet Archive length text ("1:02:03", "95.5") in whole seconds; 0 when
// it does not read as a positive length. Never fails.
int64_t archiveLinearDuration(std::string_view length);

}  // namespace tq::search
