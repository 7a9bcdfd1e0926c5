/*
 * Fills a span of time with programmes by asking a picker for one item after another. Items are
 * sorted and, for some strategies, grouped by series; a sequence then computes the item for an
 * ordinal directly from that ordinal and the seed, with no state of its own. The picker owns the
 * sequences and moves the ordinals, which live in the caller's cursor, so handing the returned
 * cursor to the next fill continues the run. Daypart strategies keep one ordinal per part and
 * choose the part by local time.
 */
#include "search/linear/scheduler.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>

#include <date/tz.h>
#include <fmt/format.h>

#include "platform/text/quote.h"
#include "search/linear/hash.h"
#include "search/linear/location.h"
#include "search/linear/rules.h"

namespace tq::search {

namespace {

// Being odd, this increment takes the state through all 2^64 values before one recurs.
constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max();

int64_t satAdd(int64_t a, int64_t b) {
  int64_t out;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxSeconds : std::numeric_limits<int64_t>::min();
  return out;
}

// Clamps each overflow to the maximum, which fits only factors of the same sign.
int64_t satMul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return kMaxSeconds;
  return out;
}

// Ordinals are handled as unsigned so that adding wraps and the remainder is never negative, which
// keeps the indexes computed from them within range.
uint64_t bits(int64_t v) { return static_cast<uint64_t>(v); }

class randomSeq : public linearSeq {
 public:
  randomSeq(std::vector<LinearItem> pool, uint64_t seed) : pool_(std::move(pool)), seed_(seed) {}
  const LinearItem* at(int64_t n) const override {
    if (pool_.empty()) return nullptr;
    // Each ordinal is drawn independently, so an item can come up twice in a row and others may
    // wait long.
    return &pool_[linearStreamStart(seed_, bits(n)) % pool_.size()];
  }
  size_t size() const override { return pool_.size(); }

 private:
  std::vector<LinearItem> pool_;
  uint64_t seed_;
};

class cyclicSeq : public linearSeq {
 public:
  explicit cyclicSeq(std::vector<LinearItem> pool) : pool_(std::move(pool)) {}
  const LinearItem* at(int64_t n) const override {
    if (pool_.empty()) return nullptr;
    return &pool_[bits(n) % pool_.size()];
  }
  size_t size() const override { return pool_.size(); }

 private:
  std::vector<LinearItem> pool_;
};

// Each cycle plays one item from each group in a freshly shuffled group order, while items inside
// a group stay in sorted order. With 3 groups, ordinal 7 is cycle 2, position 1: the group at p[1]
// gives item 2, or item 0 if it holds only two.
class cyclicShuffleSeq : public linearSeq {
 public:
  cyclicShuffleSeq(std::vector<linearGroup> groups, uint64_t seed, size_t total)
      : groups_(std::move(groups)), seed_(seed), total_(total) {}
  const LinearItem* at(int64_t ordinal) const override {
    if (groups_.empty() || total_ == 0) return nullptr;
    const uint64_t n = bits(ordinal);
    const uint64_t g = groups_.size();
    const uint64_t cycle = n / g;
    const std::vector<size_t> p = linearPermutation(g, seed_, cycle);
    const linearGroup& group = groups_[p[n % g]];
    return &group.items[cycle % group.items.size()];
  }
  size_t size() const override { return total_; }

 private:
  std::vector<linearGroup> groups_;
  uint64_t seed_;
  size_t total_;
};

// Plays runs of block_ consecutive items from one group, then moves to the next. With 2 groups,
// blocks of 3 and no shuffle, ordinal 10 is block 3, so cycle 1 and group 1, and the item index is
// 1 * 3 + 1 = 4. A group of 5 items starts over at ordinal 11.
class blockSeq : public linearSeq {
 public:
  blockSeq(std::vector<linearGroup> groups, uint64_t seed, int64_t blockSize, bool shuffle, size_t total)
      : groups_(std::move(groups)), seed_(seed), block_(blockSize > 0 ? bits(blockSize) : 3), shuffle_(shuffle),
        total_(total) {}
  const LinearItem* at(int64_t ordinal) const override {
    if (groups_.empty() || total_ == 0) return nullptr;
    const uint64_t n = bits(ordinal);
    const uint64_t g = groups_.size();
    const uint64_t block = n / block_;
    const uint64_t cycle = block / g;
    uint64_t pos = block % g;
    // The shuffle depends on the cycle and not on the block, so each group still gets exactly one
    // block per cycle.
    if (shuffle_) pos = linearPermutation(g, seed_, cycle)[pos];
    const linearGroup& group = groups_[pos];
    return &group.items[(cycle * block_ + n % block_) % group.items.size()];
  }
  size_t size() const override { return total_; }

 private:
  std::vector<linearGroup> groups_;
  uint64_t seed_;
  uint64_t block_;
  bool shuffle_;
  size_t total_;
};

std::vector<LinearItem> schedulable(const std::vector<LinearItem>& items) {
  std::vector<LinearItem> out;
  for (const LinearItem& it : items) {
    if (it.durationSeconds > 0) out.push_back(it);
  }
  return out;
}

class flatPicker : public linearPicker {
 public:
  explicit flatPicker(linearSeqPtr seq) : seq_(std::move(seq)) {}
  const LinearItem* pick(linearCursor& cursor, int64_t) override {
    const LinearItem* item = seq_->at(cursor.ordinal);
    // The ordinal stays put when the sequence is empty.
    if (item != nullptr) cursor.ordinal = static_cast<int64_t>(bits(cursor.ordinal) + 1);
    return item;
  }

 private:
  linearSeqPtr seq_;
};

struct linearPart {
  // Names this part's ordinal in the cursor, so it has to stay the same between fills for the part
  // to resume where it stopped.
  std::string key;
  LinearDaypart def;
  linearSeqPtr seq;
  bool dayBased = false;
};

// Chooses a sequence by the local time at which the slot starts. Each part counts on its own
// ordinal, so an evening part goes on the next evening with the item after its last one.
class partitionPicker : public linearPicker {
 public:
  partitionPicker(const date::time_zone* zone, std::vector<linearPart> parts, linearSeqPtr fallback)
      : zone_(zone), parts_(std::move(parts)), fallback_(std::move(fallback)) {}

  const LinearItem* pick(linearCursor& cursor, int64_t slotStart) override {
    using namespace std::chrono;
    // Weekday and minute come from the channel's zone at this very instant, so dayparts follow the
    // wall clock through changes of UTC offset.
    const auto local = zone_->to_local(sys_seconds(seconds(slotStart)));
    const auto day = floor<date::days>(local);
    const int weekday = static_cast<int>(date::weekday(day).c_encoding());
    const auto sinceMidnight = duration_cast<minutes>(local - day);
    const int minute = static_cast<int>(sinceMidnight.count());
    for (const linearPart& part : parts_) {
      if (!linearDaypartCovers(part.def, part.dayBased, weekday, minute)) continue;
      // The first covering part decides. If it has no items the search ends and the fallback
      // plays, even when a later part also covers this minute.
      if (part.seq->size() == 0) break;
      return take(cursor, part.key, *part.seq);
    }
    return take(cursor, "__fallback", *fallback_);
  }

 private:
  static const LinearItem* take(linearCursor& cursor, const std::string& key, const linearSeq& seq) {
    int64_t& n = cursor.partition[key];
    // Copied before the increment because n refers to the counter inside the cursor.
    const int64_t at = n;
    n = static_cast<int64_t>(bits(n) + 1);
    return seq.at(at);
  }

  const date::time_zone* zone_;
  std::vector<linearPart> parts_;
  linearSeqPtr fallback_;
};

}  // namespace

uint64_t linearRNG::next() {
  state += kGamma;
  return linearMix(state);
}

uint64_t linearStreamStart(uint64_t seed, uint64_t k) {
  // k is mixed before it meets the seed and the result is mixed again, so neighbouring cycles do
  // not start from neighbouring states.
  return linearMix((seed ^ linearMix(k + 0x01635F5558FF5C2EULL)) + kGamma);
}

std::vector<size_t> linearPermutation(size_t n, uint64_t seed, uint64_t cycle) {
  std::vector<size_t> out(n);
  std::iota(out.begin(), out.end(), size_t{0});
  linearRNG rng{linearStreamStart(seed, cycle)};
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Runs i from n - 1 down to 1; for n of 0 or 1 the body is never entered.
  for (size_t i = n; i-- > 1;) {
    const uint64_t b = static_cast<uint64_t>(i) + 1;
    // The largest multiple of b that fits. Draws from there up are thrown away, since they would
    // favour small remainders: for b = 10 the limit ends in 610 and the six values ending in 610
    // to 615 are redrawn.
    const uint64_t limit = kMax - (kMax % b);
    uint64_t x;
    do {
      x = rng.next();
    } while (x >= limit);
    std::swap(out[i], out[x % b]);
  }
  return out;
}

std::vector<LinearItem> linearSortItems(const std::vector<LinearItem>& pool) {
  // Holds the series key so that it is computed once per item and not in each comparison. The
  // pointers refer to the pool, which outlives the rows.
  struct keyed {
    std::string key;
    const LinearItem* item;
  };
  std::vector<keyed> rows;
  rows.reserve(pool.size());
  for (const LinearItem& it : pool) rows.push_back({seriesKey(it), &it});
  std::stable_sort(rows.begin(), rows.end(), [](const keyed& a, const keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.item->Season != b.item->Season) return a.item->Season < b.item->Season;
    if (a.item->Episode != b.item->Episode) return a.item->Episode < b.item->Episode;
    if (a.item->Title != b.item->Title) return a.item->Title < b.item->Title;
    // The id settles remaining ties, so the order of the pool matters only for items equal in all
    // five keys.
    return a.item->CanonicalID < b.item->CanonicalID;
  });
  std::vector<LinearItem> out;
  out.reserve(rows.size());
  for (const keyed& r : rows) out.push_back(*r.item);
  return out;
}

std::vector<linearGroup> linearGroupBy(const std::vector<LinearItem>& sorted) {
  std::vector<linearGroup> groups;
  for (const LinearItem& it : sorted) {
    std::string key = seriesKey(it);
    // Only neighbours are compared, so the input must have equal keys side by side; otherwise one
    // series would split into several groups. A group is created only together with its first
    // item, and the sequences rely on this when they take a remainder by the group's size.
    if (groups.empty() || groups.back().key != key) groups.push_back(linearGroup{std::move(key), {}});
    groups.back().items.push_back(it);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const linearGroup& a, const linearGroup& b) { return a.key < b.key; });
  return groups;
}

Result<linearSeqPtr> linearBuildSeq(std::string_view strategy, const std::vector<LinearItem>& pool, int64_t seed,
                                    int64_t blockSize) {
  std::vector<LinearItem> sorted = linearSortItems(pool);
  const size_t total = sorted.size();
  if (strategy == StrategyRandom) return std::make_unique<randomSeq>(std::move(sorted), bits(seed));
  if (strategy == StrategyCyclic) return std::make_unique<cyclicSeq>(std::move(sorted));
  if (strategy == StrategyCyclicShuffle) {
    return std::make_unique<cyclicShuffleSeq>(linearGroupBy(sorted), bits(seed), total);
  }
  if (strategy == StrategyBlock || strategy == StrategyBlockCyclic) {
    return std::make_unique<blockSeq>(linearGroupBy(sorted), bits(seed), blockSize, strategy == StrategyBlock, total);
  }
  return failf("no sequence for strategy {}", text::goQuote(strategy));
}

bool linearDaypartCovers(const LinearDaypart& part, bool dayBased, int weekday, int m) {
  // An empty weekday list means each day.
  if (!part.weekdays.empty() &&
      std::find(part.weekdays.begin(), part.weekdays.end(), int64_t{weekday}) == part.weekdays.end()) {
    return false;
  }
  if (dayBased) return true;
  const int64_t start = part.startMinute;
  const int64_t end = part.endMinute;
  // From 0 to 0 is the whole day, but any other equal pair, such as 600 to 600, covers nothing.
  if (start == 0 && (end == 0 || end == 1440)) return true;
  // A part past midnight: 1320 to 120 covers 22:00 to 02:00. The weekday tested is that of the
  // moment itself, so a Friday-only part covers Friday's first two hours and last two, not
  // Saturday's early ones.
  if (end < start) return m >= start || m < end;
  return start <= m && m < end;
}

Result<linearPickerPtr> linearBuildPicker(const LinearChannel& channel, const std::vector<LinearItem>& pool) {
  // Items without a duration are dropped before any sequence is built, so they use up no ordinals.
  const std::vector<LinearItem> usable = schedulable(pool);
  const int64_t block = channel.options.blockSize;
  if (channel.scheduleStrategy == StrategyTimeBased || channel.scheduleStrategy == StrategyDayBased) {
    std::vector<linearPart> parts;
    for (size_t i = 0; i < channel.options.dayparts.size(); ++i) {
      const LinearDaypart& d = channel.options.dayparts[i];
      const std::vector<LinearItem> items = schedulable(linearApplyRules(usable, d.rules));
      // The index goes into the hash so that parts sharing a name still get different input.
      // Renaming or moving a part therefore changes its seed and with it a shuffled order.
      const uint64_t seed =
          (linearHash(d.name + "#" + std::to_string(i)) & 0x7FFFFFFFFFFFFFFFULL) ^ bits(channel.seed);
      auto seq = linearBuildSeq(d.strategy, items, static_cast<int64_t>(seed), block);
      if (!seq) return fail(seq.error());
      parts.push_back(linearPart{d.name.empty() ? "part" + std::to_string(i) : d.name, d, std::move(*seq),
                                 channel.scheduleStrategy == StrategyDayBased});
    }
    // Drawn from all usable items, whether or not a part selects them, and seeded with the
    // channel's own seed.
    auto fallback = linearBuildSeq(StrategyCyclicShuffle, usable, channel.seed, block);
    if (!fallback) return fail(fallback.error());
    return std::make_unique<partitionPicker>(linearLocation(channel.timezone), std::move(parts), std::move(*fallback));
  }
  auto seq = linearBuildSeq(channel.scheduleStrategy, usable, channel.seed, block);
  if (!seq) return fail(seq.error());
  return std::make_unique<flatPicker>(std::move(*seq));
}

Program linearProgramFor(const std::string& channelId, int64_t start, int64_t end, const LinearItem& item) {
  Program p;
  p.channelId = channelId;
  p.startTime = start;
  p.endTime = end;
  p.canonicalId = item.CanonicalID;
  p.title = item.Title;
  p.subtitle = item.Subtitle;
  p.season = item.Season;
  p.episode = item.Episode;
  p.description = item.Overview;
  p.artwork = item.Artwork;
  return p;
}

int64_t linearSlotStep(int64_t length, int64_t slotMinutes) {
  if (slotMinutes <= 0) return length;
  const int64_t slot = satMul(slotMinutes, 60);
  // Rounds up through the remainder, since adding slot - 1 first could overflow. With 30-minute
  // slots, 1500 seconds give one slot, 1800; 5401 seconds give 3 + 1 slots, 7200.
  const int64_t slots = length / slot + (length % slot != 0 ? 1 : 0);
  return satMul(slots, slot);
}

Result<linearFillResult> linearFill(const LinearChannel& channel, const std::vector<LinearItem>& pool,
                                    const linearCursor& cursor, SystemTime from, SystemTime until) {
  using namespace std::chrono;
  linearFillResult out;
  out.cursor = cursor;
  // Returns before the picker is built, so an unknown strategy goes unreported when nothing can be
  // scheduled.
  if (std::none_of(pool.begin(), pool.end(), [](const LinearItem& it) { return it.durationSeconds > 0; })) return out;
  auto picker = linearBuildPicker(channel, pool);
  if (!picker) return fail(picker.error());
  // floor rounds towards the past for times before 1970 too, where a plain cast would round
  // towards zero.
  int64_t t = floor<seconds>(from).time_since_epoch().count();
  const SystemTime::duration untilSince = until.time_since_epoch();
  // An instant is before `until` when its whole second is, or when it is the
  // same second and `until` has a fraction past it.
  const int64_t untilSec = floor<seconds>(untilSince).count();
  const bool untilFraction = untilSince != duration_cast<SystemTime::duration>(seconds(untilSec));
  // With `until` at 100.5, a programme may still start at second 100; with `until` at exactly 100
  // it may not.
  auto before = [&](int64_t s) { return s < untilSec || (s == untilSec && untilFraction); };
  while (out.programs.size() < kLinearMaxFill && before(t)) {
    const LinearItem* item = (*picker)->pick(out.cursor, t);
    if (item == nullptr || item->durationSeconds <= 0) break;
    const int64_t length = std::max<int64_t>(item->durationSeconds, 1);
    const int64_t end = satAdd(t, length);
    // The programme ends with the item and not with its slot, so a slot grid can leave a gap
    // before the next start. The last programme may run past `until`.
    out.programs.push_back(linearProgramFor(channel.id, t, end, *item));
    const int64_t next = satAdd(t, linearSlotStep(length, channel.options.slotMinutes));
    if (next <= t) break;  // the clock's end: nothing can follow
    t = next;
  }
  return out;
}

Status linearCheckOrdering(const std::vector<Program>& programs) {
  for (size_t i = 1; i < programs.size(); ++i) {
    const Program& prev = programs[i - 1];
    const Program& cur = programs[i];
    // Touching programmes pass, and so do gaps; only a start before the previous end is an
    // overlap.
    if (cur.startTime < prev.endTime) {
      // The overlap is subtracted as unsigned because times near both ends of the range would
      // overflow a signed subtraction. An end of 130 and a start of 100 report 30s.
      return failf("programme {} ({}) ends at {} but {} ({}) starts at {}: they overlap by {}s", i - 1, prev.title,
                   prev.endTime, i, cur.title, cur.startTime,
                   static_cast<int64_t>(bits(prev.endTime) - bits(cur.startTime)));
    }
    if (cur.endTime <= cur.startTime) return failf("programme {} ({}) ends at or before it starts", i, cur.title);
  }
  return {};
}

}  // namespace tq::search
