// Time helpers of the engine: where a new schedule begins (the start of the
// channel's local day), the guide's default and largest spans, and the
// local-time texts of replies. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "search/linear/channel.h"

namespace tq::search {

// A guide request without an end covers six hours.
inline constexpr int64_t kLinearGuideDefaultSpan = 6 * 3600;
// The longest span one guide request may cover: a schedule holds at most six
// hours of the past and fourteen days ahead, so more can never add anything.
inline constexpr int64_t kLinearGuideMaxSpan = 15 * 24 * 3600;

// Local midnight of now's date in the channel's zone (the day before when
// that midnight lies after now).
SystemTime linearGenesis(const LinearChannel& def, SystemTime now);

// Unix seconds as RFC 3339 in the named zone (empty or unknown: UTC).
std::string linearLocalText(int64_t unixSeconds, std::string_view zone);

}  // namespace tq::search
