/*
 * Both functions take their zone from linearLocation and turn instants into local wall time, one
 * to find a day's midnight and the other to print it as text.
 */
#include "search/linear/timeline.h"

#include <algorithm>
#include <chrono>

#include <date/tz.h>

#include "platform/sys/timefmt.h"
#include "search/linear/location.h"

namespace tq::search {

SystemTime linearGenesis(const LinearChannel& def, SystemTime now) {
  using namespace std::chrono;
  const date::time_zone* zone = linearLocation(def.timezone);
  const auto nowSec = floor<seconds>(now);
  const auto local = zone->to_local(nowSec);
  // choose::earliest settles a midnight that a clock change repeats or skips, where to_sys would
  // otherwise throw.
  auto midnight = zone->to_sys(floor<date::days>(local), date::choose::earliest);
  if (midnight > nowSec) {
    midnight = zone->to_sys(floor<date::days>(local) - date::days(1), date::choose::earliest);
  }
  return SystemTime(duration_cast<SystemTime::duration>(midnight.time_since_epoch()));
}

std::string linearLocalText(int64_t unixSeconds, std::string_view zone) {
  return formatGoLayout(UnixTime{unixSeconds, 0}, linearLocation(zone), kLayoutRfc3339);
}

}  // namespace tq::search
