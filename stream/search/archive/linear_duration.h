// Internet Archive length texts ("245.6", "4:05", "1:02:03") as whole seconds,
// for the music tracks and the archive channels. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tq::search {

// An Internet Archive length text ("1:02:03", "95.5") in whole seconds; 0 when
// it does not read as a positive length. Never fails.
int64_t archiveLinearDuration(std::string_view length);

}  // namespace tq::search
