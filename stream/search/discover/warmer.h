// The cache warmer: takes titles from the discovery shelves and, one at a
// time and slowly, runs the archive and indexer searches for each so that a
// user who picks a shelf title finds its results cached. The queue and the
// seen map are guarded by one mutex, held only inside enqueue and next; the
// searches run on the loop's own task.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "search/model/shelf.h"

namespace tq::search {

class ArchiveClient;
class IndexerClient;
class ResultCache;
class tmdbClient;

// What the warmer searches with: the result cache it fills, the archive and
// the indexer manager it asks, TMDB for artwork. Pointers into the server
// record (or a test's stand-ins) that outlive the warmer; the cache is never
// null, a null source is left out.
struct warmerDeps {
  ResultCache* cache = nullptr;
  ArchiveClient* archive = nullptr;
  IndexerClient* indexer = nullptr;
  tmdbClient* tmdb = nullptr;
};

class warmer {
 public:
  static constexpr size_t kQueueLimit = 200;
  static constexpr size_t kRefillLimit = 24;
  static constexpr size_t kItemsPerShelf = 6;
  static constexpr size_t kArtworkLimit = 24;
  static constexpr std::chrono::seconds kStartDelay{20};
  static constexpr std::chrono::seconds kTick{45};
  static constexpr std::chrono::seconds kSearchDeadline{60};
  static constexpr std::chrono::hours kSeenFor{1};

  // The current discovery shelves (the discovery cache's list, taken under
  // its read lock).
  using shelfSource = std::function<std::vector<discoverRow>()>;
  // Waits for the given time; false when the loop is to end. Tests replace
  // it to move a fake clock instead of sleeping.
  using sleeper = std::function<bool(std::chrono::nanoseconds)>;

  warmer(warmerDeps deps, shelfSource shelves, const Clock& clock = systemClock());
  warmer(const warmer&) = delete;
  warmer& operator=(const warmer&) = delete;

  // Queues the titles not taken within the last hour, keeping at most 200.
  void enqueue(const std::vector<std::string>& titles);
  // The oldest queued title, marked as taken now; nullopt when none waits.
  std::optional<std::string> next();
  // Queues up to 24 dated titles from the first six items of each shelf.
  void refill();
  // One tick of the loop: takes a title and warms it, or refills.
  void tick();
  // The loop: 20 seconds after start, then a tick every 45 seconds, counted
  // from the start of the previous tick (a tick that took longer is followed
  // at once), until `sleep` answers false. The default sleeps on ctx and
  // never ends on its own.
  void run(const ContextPtr& ctx, sleeper sleep = {});

  // The number of titles waiting.
  size_t queued() const;

 private:
  void warm(const std::string& title);

  const warmerDeps deps_;
  const shelfSource shelves_;
  const Clock& clock_;

  mutable std::mutex mu_;  // guards queue_ and seen_
  std::deque<std::string> queue_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

}  // namespace tq::search
