// Time helpers of the engine: where a new schedule begins (the start of the
// channel's local day), the guide's default span and how far ahead it looks,
// and the local-time texts of replies. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "search/linear/channel.h"

namespace tq::search {

// A guide request without an end covers six hours.
inline constexpr int64_t kLinearGuideDefaultSpan = 6 * 3600;
// How far past now a schedule can reach: fourteen guide days and the
// programme that crosses the horizon. A guide looks no further ahead.
inline constexpr int64_t kLinearGuideMaxAhead = 15 * 24 * 3600;

// Local midnight of now's date in the channel's zone (the day before when
// that midnight lies after now).
SystemTime linearGenesis(const LinearChannel& def, SystemTime now);

// Unix seconds as RFC 3339 in the named zone (empty or unknown: UTC).
std::string linearLocalText(int64_t unixSeconds, std::string_view zone);

}  // namespace tq::search
