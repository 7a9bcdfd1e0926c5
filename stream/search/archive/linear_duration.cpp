#include "search/archive/linear_duration.h"

#include <optional>

#include "platform/sys/number.h"
#include "platform/text/strings.h"

namespace tq::search {

namespace {

// The whole seconds of a positive total; anything else (zero, negative, NaN,
// infinite or past int64) is no length.
int64_t wholeSeconds(double total) {
  if (!(total > 0)) return 0;
  return truncateToInt64(total).value_or(0);
}

}  // namespace

int64_t archiveLinearDuration(std::string_view length) {
  const std::string_view text = text::trimSpace(length);
  if (text.empty()) return 0;
  if (text.find(':') == std::string_view::npos) {
    auto n = parseFloat(text);
    return n ? wholeSeconds(*n) : 0;
  }
  double total = 0;
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    const std::string_view part =
        text::trimSpace(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    auto n = parseFloat(part);
    if (!n || *n < 0) return 0;
    total = total * 60 + *n;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return wholeSeconds(total);
}

}  // namespace tq::search
