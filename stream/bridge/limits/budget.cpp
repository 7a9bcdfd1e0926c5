/*
 * Keeps a byte count for the current calendar month and carries it across restarts in a small JSON
 * file. Construction loads the saved count, persistLoop turns the month over and saves once a
 * minute, and persist can also be called directly for a last write. One mutex guards the month
 * together with resets of the count, another puts file writes in sequence.
 */
#include "bridge/limits/budget.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/json/decode.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/sys/file.h"

namespace tq::bridge {

namespace {

struct BudgetState {
  std::string month;
  int64_t used = 0;
};

Status readJson(const json::Node& v, BudgetState& s) {
  return json::ObjectReader(v).field("month", s.month).field("used", s.used).done();
}

}  // namespace

// The month is taken in UTC and padded with zeros, as in 2025-03, so equal months compare equal as
// strings.
std::string monthOf(SystemTime t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

Budget::Budget(std::string path, int64_t cap, const Clock& clock)
    : path_(std::move(path)), cap_(cap), clock_(clock), month_(monthOf(clock.now())) {
  load();
}

// When the file cannot be read or decoded, or names another month, the constructor's state stands
// and no error is reported.
void Budget::load() {
  auto raw = readFile(path_, 1 << 20);
  if (!raw) return;
  BudgetState st;
  if (!json::decodeWhole(*raw, st, json::kUnlimited)) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (st.month != monthOf(clock_.now())) return;  // last month's count does not carry over
  month_ = st.month;
  used_.store(st.used);
}

std::string Budget::month() const {
  std::lock_guard<std::mutex> lock(mu_);
  return month_;
}

void Budget::rollover() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string now = monthOf(clock_.now());
  if (now != month_) {
    month_ = now;
    used_.store(0);
  }
}

Status Budget::persist() const {
  // Taken before the snapshot: a write that waited for its turn must not
  // replace a newer count with the older one it read before waiting.
  std::lock_guard<std::mutex> writing(writeMu_);
  std::string month;
  int64_t used = 0;
  {
    // Month and count are read under one lock so that a rollover cannot slip between them; it is
    // released before the disk work, which would otherwise hold up month() and rollover().
    std::lock_guard<std::mutex> lock(mu_);
    month = month_;
    used = used_.load();
  }
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  // A bare file name has no parent directory to create.
  if (!dir.empty()) {
    if (auto st = mkdirAll(dir, 0755); !st) return st;
  }
  json::JsonWriter w;
  w.beginObject();
  w.key("month");
  w.value(month);
  w.key("used");
  w.value(used);
  w.endObject();
  return writeFileAtomic(path_, w.str(), 0644);
}

void Budget::persistLoop(const ContextPtr& ctx) {
  // The wait ends the loop as soon as ctx is cancelled, without a final write; the caller does
  // that itself.
  while (!ctx->waitFor(std::chrono::seconds(60))) {
    // Turning the month first keeps an old month from being saved again after it has ended, even
    // when no traffic arrives.
    rollover();
    if (auto st = persist(); !st) logf("budget: persist {}: {}", path_, st.error().text());
  }
}

}  // namespace tq::bridge
