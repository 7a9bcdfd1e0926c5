// The channel scheduler: turns one channel definition and the items its rules
// selected into a contiguous run of programmes between two instants. It is
// deterministic: the same definition, pool, cursor and start give the same
// programmes, so a guide can be grown a little at a time and continued after
// a restart. All randomness comes from the channel's seed through a fixed
// mixing function; nothing reads a clock or a random source. Stored schedules
// depend on every sequence here staying exactly as it is.
//
// Every function works only on its arguments; any number of fills may run at
// once on different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "search/linear/channel.h"
#include "search/linear/program.h"
#include "search/model/linear_item.h"

namespace tq::search {

// One fill makes at most this many programmes, however far `until` lies.
inline constexpr size_t kLinearMaxFill = 20000;

// The generator: its whole state is one word. Each draw adds the golden
// increment and returns the mixed state.
struct linearRNG {
  uint64_t state = 0;
  uint64_t next();
};

// The first state of the stream for seed s and number k (a cycle or an
// ordinal): mix((s ^ mix(k + 0x01635F5558FF5C2E)) + 0x9E3779B97F4A7C15).
uint64_t linearStreamStart(uint64_t seed, uint64_t k);

// A seeded Fisher-Yates shuffle of 0..n-1 for one cycle, drawing without
// modulo bias.
std::vector<size_t> linearPermutation(size_t n, uint64_t seed, uint64_t cycle);

// The pool sorted stably by seriesKey, season, episode, title, canonical id.
std::vector<LinearItem> linearSortItems(const std::vector<LinearItem>& pool);

// One series group: its key and its items in sorted order.
struct linearGroup {
  std::string key;
  std::vector<LinearItem> items;
};

// The series groups of sorted items, by key.
std::vector<linearGroup> linearGroupBy(const std::vector<LinearItem>& sorted);

// The ordered items of one flat strategy; `at` of an ordinal (from 0) is an
// item, or null when the sequence is empty.
class linearSeq {
 public:
  virtual ~linearSeq() = default;
  virtual const LinearItem* at(int64_t ordinal) const = 0;
  virtual size_t size() const = 0;
};

using linearSeqPtr = std::unique_ptr<linearSeq>;

// Errors: "no sequence for strategy %q" for the daypart strategies and any
// unknown one.
Result<linearSeqPtr> linearBuildSeq(std::string_view strategy, const std::vector<LinearItem>& pool, int64_t seed,
                                    int64_t blockSize);

// Picks the item of a slot and advances the cursor.
class linearPicker {
 public:
  virtual ~linearPicker() = default;
  virtual const LinearItem* pick(linearCursor& cursor, int64_t slotStart) = 0;
};

using linearPickerPtr = std::unique_ptr<linearPicker>;

Result<linearPickerPtr> linearBuildPicker(const LinearChannel& channel, const std::vector<LinearItem>& pool);

// Whether a daypart covers a local weekday (0 = Sunday) and minute of day.
bool linearDaypartCovers(const LinearDaypart& part, bool dayBased, int weekday, int minuteOfDay);

struct linearFillResult {
  std::vector<Program> programs;
  linearCursor cursor;
};

// Programmes from `from` (truncated to a whole second) until one starts at
// or after `until`, at most kLinearMaxFill of them, and the advanced cursor.
// With slotMinutes each programme starts a whole number of slots after
// `from`. A pool with nothing schedulable gives no programmes and the given
// cursor. Errors: the picker's build error.
Result<linearFillResult> linearFill(const LinearChannel& channel, const std::vector<LinearItem>& pool,
                                    const linearCursor& cursor, SystemTime from, SystemTime until);

Program linearProgramFor(const std::string& channelId, int64_t start, int64_t end, const LinearItem& item);

// How far after `start` the next programme of a slot grid begins for an
// item of `length` seconds: the length, rounded up to whole slots when
// slotMinutes is above 0. Saturates instead of overflowing.
int64_t linearSlotStep(int64_t length, int64_t slotMinutes);

// Nothing for a sound list; else the first overlap or empty programme.
Status linearCheckOrdering(const std::vector<Program>& programs);

}  // namespace tq::search
