// Progressive search jobs: one job runs every source of one search key (the
// two local catalogues, the Internet Archive, the indexer tiers), gathers
// their cards as they land, adds TMDB artwork and stores a clean result in the
// result cache. Requests join a running job (or one that finished moments
// ago) through the job store and read it through snapshots.
//
// Thread-safety: a searchJob is shared by its own stage tasks and by every
// request answering for it; its reader-writer lock guards cards, sources and
// completion, and is held only inside add, mark, finish, snapshot and the
// artwork copy step, never across an outside call. Cards are values: every
// reader gets its own copy. The jobStore's mutex guards its maps and the
// bytes of its finished jobs; the order is always store mutex first, then a
// job's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/oneshot.h"
#include "platform/core/task_pool.h"
#include "platform/sys/crypto.h"
#include "search/model/card.h"

namespace tq::search {

class ArchiveClient;
class IndexerClient;
class ResultCache;
class depotStore;
class tmdbClient;
class vimmStore;

// What a search job asks, and the result cache it stores into: pointers into
// the one server record (or a test's stand-ins) that outlive every job. A
// null source is reported as not configured.
struct jobSources {
  ResultCache* cache = nullptr;
  const vimmStore* vimm = nullptr;
  const depotStore* depot = nullptr;
  ArchiveClient* archive = nullptr;
  // The indexer manager, asked only when torrent search is on (its key is set).
  IndexerClient* indexer = nullptr;
  bool torrentSearch = false;
  // Artwork; null or without a key: none.
  std::shared_ptr<tmdbClient> tmdb;
};

// Source names of a job's `sources` map.
inline constexpr std::string_view kSourceVimm = "vimm";
inline constexpr std::string_view kSourceDepot = "theromdepot";
inline constexpr std::string_view kSourceArchive = "archive";
inline constexpr std::string_view kSourceIndexers = "indexers";
inline constexpr std::string_view kSourceSlowIndexers = "slowIndexers";

// Source states.
inline constexpr std::string_view kStateOk = "ok";
inline constexpr std::string_view kStateNone = "none";
inline constexpr std::string_view kStateNotConfigured = "not-configured";
inline constexpr std::string_view kStateUnavailable = "unavailable";
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateFailed = "failed";

using sourceStates = std::map<std::string, std::string, std::less<>>;

// A consistent copy of a job, taken under its read lock.
struct jobSnapshot {
  std::vector<card> cards;
  sourceStates sources;
  bool complete = false;
};

// True when a job with these sources and this many cards may be stored in
// the result cache: at least one card, and no source failed, pending or
// unavailable.
bool storable(const jobSnapshot& snap);

// The job's time limits. The defaults are the production values; tests
// shorten them.
struct jobTimings {
  std::chrono::nanoseconds deadline = std::chrono::seconds(70);   // the whole job
  std::chrono::nanoseconds slowWait = std::chrono::seconds(47);   // wait for the slow tier
  std::chrono::nanoseconds reuseFor = std::chrono::seconds(15);   // a finished job is joined
  std::chrono::nanoseconds keepFor = std::chrono::minutes(3);     // a finished job stays pollable
};

// The search path's workers: every job's run and its indexer stage run on
// one bounded pool, so any number of distinct queries costs at most this many
// threads (besides the slow indexer tier's and the artwork lookups' own
// bounded pools). A run waiting for its indexer stage runs it itself while no
// worker has taken it, so the waits of busy workers never stall the pool.
inline constexpr size_t kSearchThreads = 32;
// Jobs waiting for a worker; past this a new job is refused (the search is
// answered busy).
inline constexpr size_t kSearchQueue = 512;
// The bytes (heldBytes) that finished jobs together keep while they stay
// pollable; past it the jobs that finished first are dropped. Every distinct
// query makes a job, so without a bound the memory would follow the rate of
// distinct queries. Running jobs are bounded by the pool instead.
inline constexpr size_t kFinishedJobBytes = 128u << 20;

// 18 lower-case hexadecimal digits from 9 random bytes; when the random
// source fails, the local time of day "HHMMSS.nnnnnnnnn" hex-encoded and cut
// to 18 digits.
std::string newJobID(RandomSource& random = systemRandom());

class searchJob : public std::enable_shared_from_this<searchJob> {
 public:
  // Prefer newSearchJob.
  searchJob(std::string id, std::string key, std::string query, std::string kind, const Clock& clock,
            jobTimings timings);
  searchJob(const searchJob&) = delete;
  searchJob& operator=(const searchJob&) = delete;

  const std::string& id() const { return id_; }
  const std::string& key() const { return key_; }
  const std::string& query() const { return query_; }
  const std::string& kind() const { return kind_; }

  // Raised when the archive stage ends or the job finishes, at most once.
  const OneShot& firstWave() const { return firstWave_; }
  // Raised when the slow indexer tier delivered its cards.
  const OneShot& slowLanded() const { return slowLanded_; }
  // Raised by finish (after any store into the cache).
  const OneShot& finished() const { return finished_; }

  // Runs every stage and finishes the job. Blocks for up to the job's
  // deadline; the job store runs it on a task of its own, and the indexer
  // stage on another task of `tasks`.
  void run(const jobSources& sources, TaskPool& tasks);

  // Appends the cards whose non-empty key is new (first occurrence wins;
  // cards without a key are always appended).
  void add(std::vector<card> cards);
  // Sets a source's state. A source that already reached "ok" or "failed"
  // never goes back to "pending": a late "pending" would leave the job
  // looking unfinished and keep it out of the cache for good.
  void mark(std::string_view source, std::string_view state);
  void releaseFirstWave() { firstWave_.fire(); }
  void slowIsIn() { slowLanded_.fire(); }
  // complete = true, done = now, then the first wave and `finished` are raised
  // (the store hears of it before `finished`). Only the first call counts.
  void finish();
  // A job whose run could not be started: it is marked refused and finishes
  // at once, so nobody waits on it. It has asked no source.
  void abandon();
  // True once abandoned: the search did not run, and nothing of it is an
  // answer.
  bool refused() const;
  jobSnapshot snapshot() const;
  // The bytes its cards hold now, counted as the result cache counts them:
  // what a snapshot copies, without copying it.
  size_t cardBytes() const;
  // True once finished, with the time it finished.
  std::pair<bool, SteadyTime> doneAt() const;
  // What keeping the finished job costs: itself with its heap blocks, its
  // entries in the store, and its cards counted as the result cache counts
  // them. Set when it finishes, 0 before.
  size_t heldBytes() const;

  // The stages (run calls them; public for the tests and other pipelines).
  void vimmStage(const vimmStore* store);
  void depotStage(const depotStore* store);
  void archiveStage(const ContextPtr& ctx, ArchiveClient* archive, ResultCache* cache);
  void indexerStage(const ContextPtr& ctx, const jobSources& sources);
  void enrichArt(const ContextPtr& ctx, const std::shared_ptr<tmdbClient>& tmdb);

 private:
  friend class jobStore;
  // heldBytes as of now. REQUIRES: mu_ held.
  size_t keptBytes() const;
  void catalogueStage(std::string_view source, bool present, const std::function<std::vector<card>()>& search);

  const std::string id_;
  const std::string key_;
  const std::string query_;
  const std::string kind_;
  const Clock& clock_;
  const jobTimings timings_;

  OneShot firstWave_;
  OneShot slowLanded_;
  OneShot finished_;

  mutable std::shared_mutex mu_;  // guards everything below
  std::vector<card> cards_;
  std::set<std::string, std::less<>> seen_;
  sourceStates sources_;
  bool complete_ = false;
  bool refused_ = false;
  SteadyTime done_{};
  size_t bytes_ = 0;
  // Set by the store before anyone else sees the job; called once by finish.
  std::function<void(searchJob&)> onFinish_;
};

using SearchJobPtr = std::shared_ptr<searchJob>;

// A new job for the query and kind: a new id, the search key, nothing found.
SearchJobPtr newSearchJob(std::string query, std::string kind, const Clock& clock = systemClock(),
                       jobTimings timings = {});

class jobStore {
 public:
  explicit jobStore(const Clock& clock = systemClock(), size_t threads = kSearchThreads,
                    size_t queueLimit = kSearchQueue)
      : clock_(clock), tasks_("search job", threads, queueLimit) {}
  jobStore(const jobStore&) = delete;
  jobStore& operator=(const jobStore&) = delete;

  // Set before the first search (tests shorten them); read-only afterwards.
  jobTimings timings;
  // The bytes finished jobs may hold together. When a job finishes past it,
  // the jobs that finished first are dropped as a sweep drops them (a poll
  // for one finds nothing); the newest stays even when it alone is larger.
  size_t finishedBudget = kFinishedJobBytes;

  // The job for the query's key: a running one, or one finished less than
  // `reuseFor` ago (started false); else a new job, registered and run on a
  // task of the store's pool (started true). A job the pool refuses is
  // forgotten (its key and id freed, so the next search tries again and no
  // poll finds it) and comes back refused.
  std::pair<SearchJobPtr, bool> start(const jobSources& sources, std::string query, std::string kind);
  // The same with the launch of a new job handed in (tests, other pipelines).
  std::pair<SearchJobPtr, bool> startWith(std::string query, std::string kind,
                                       const std::function<Status(const SearchJobPtr&)>& launch);
  // The workers of the jobs and their stages.
  TaskPool& tasks() { return tasks_; }
  // The job under the id, or nullptr.
  SearchJobPtr get(std::string_view id) const;
  // Drops every complete job that finished more than `keepFor` ago. Running
  // jobs are never dropped.
  void sweep();
  // Jobs reachable by id (for tests and the health of the store).
  size_t size() const;
  // The bytes the finished jobs still reachable hold (heldBytes).
  size_t finishedBytes() const;

 private:
  struct entry {
    SearchJobPtr job;
    uint64_t finishedSeq = 0;  // its place in finishOrder_; 0 while running
  };
  using entryMap = std::map<std::string, entry, std::less<>>;
  // Enters a job that just finished in the finish order; past the budget the
  // jobs that finished first are dropped (never this one).
  void finished(searchJob& job);
  // Forgets the job as a sweep does; it goes to `dropped`, to be freed outside
  // the lock. REQUIRES: mu_ held.
  entryMap::iterator dropLocked(entryMap::iterator it, std::vector<SearchJobPtr>& dropped);

  const Clock& clock_;
  mutable std::mutex mu_;
  entryMap byID_;
  std::map<std::string, SearchJobPtr, std::less<>> byKey_;
  std::map<uint64_t, std::string> finishOrder_;  // seq -> id, first finished first
  uint64_t nextSeq_ = 1;
  size_t finishedBytes_ = 0;
  TaskPool tasks_;
};

}  // namespace tq::search
