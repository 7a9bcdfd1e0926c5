#include "search/search/search_job.h"

#include <time.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/sys/encoding.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/archive/archive.h"
#include "search/archive/names.h"
#include "search/base/schema.h"
#include "search/catalogue/theromdepot.h"
#include "search/catalogue/vimm.h"
#include "search/indexer/indexer_client.h"
#include "search/metadata/tmdb.h"
#include "search/model/result_cache.h"

namespace tq::search {

namespace {

// Artwork is looked up for this many cards per pass.
constexpr size_t kArtLimit = 40;
// Each catalogue gives at most this many cards to a job.
constexpr int kCatalogueLimit = 120;

// What the heap spends on a block besides the bytes asked for (its header,
// rounded to 16), and what a std::map or std::set node spends besides its
// value (colour and three links). A job without cards is mostly such small
// blocks: counting only their sizes, a flood of them held about three times
// what was counted.
constexpr size_t kBlockOverhead = 16;
constexpr size_t kTreeNode = 32 + kBlockOverhead;

// A text's heap block, if it outgrew the room inside the string.
size_t heapText(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 + kBlockOverhead : 0;
}

}  // namespace

bool storable(const jobSnapshot& snap) {
  if (snap.cards.empty()) return false;
  for (const auto& [name, state] : snap.sources) {
    if (state == kStateFailed || state == kStatePending || state == kStateUnavailable) return false;
  }
  return true;
}

std::string newJobID(RandomSource& random) {
  if (auto bytes = random.bytes(9); bytes && bytes->size() == 9) return hexEncode(*bytes);
  // No randomness: the time of day keeps ids apart well enough for a job's
  // few minutes of life.
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&secs, &local);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
  const std::string stamp =
      fmt::format("{:02}{:02}{:02}.{:09}", local.tm_hour, local.tm_min, local.tm_sec, nanos < 0 ? 0 : nanos);
  return hexEncode(stamp).substr(0, 18);
}

searchJob::searchJob(std::string id, std::string key, std::string query, std::string kind, const Clock& clock,
                     jobTimings timings)
    : id_(std::move(id)),
      key_(std::move(key)),
      query_(std::move(query)),
      kind_(std::move(kind)),
      clock_(clock),
      timings_(timings) {}

SearchJobPtr newSearchJob(std::string query, std::string kind, const Clock& clock, jobTimings timings) {
  std::string key = searchKey(kind, query);
  return std::make_shared<searchJob>(newJobID(), std::move(key), std::move(query), std::move(kind), clock, timings);
}

void searchJob::add(std::vector<card> cards) {
  if (cards.empty()) return;
  std::unique_lock lock(mu_);
  for (auto& c : cards) {
    if (!c.key.empty() && !seen_.insert(c.key).second) continue;
    cards_.push_back(std::move(c));
  }
}

void searchJob::mark(std::string_view source, std::string_view state) {
  std::unique_lock lock(mu_);
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    sources_.emplace(std::string(source), std::string(state));
    return;
  }
  if (state == kStatePending && (it->second == kStateOk || it->second == kStateFailed)) return;
  it->second = std::string(state);
}

void searchJob::finish() {
  std::function<void(searchJob&)> tell;
  {
    std::unique_lock lock(mu_);
    if (!complete_) {
      complete_ = true;
      done_ = clock_.steadyNow();
      bytes_ = keptBytes();
      tell = std::move(onFinish_);
    }
  }
  if (tell) tell(*this);
  firstWave_.fire();
  finished_.fire();
}

void searchJob::abandon() {
  {
    std::unique_lock lock(mu_);
    refused_ = true;
  }
  finish();
}

bool searchJob::refused() const {
  std::shared_lock lock(mu_);
  return refused_;
}

jobSnapshot searchJob::snapshot() const {
  std::shared_lock lock(mu_);
  return jobSnapshot{cards_, sources_, complete_};
}

size_t searchJob::cardBytes() const {
  std::shared_lock lock(mu_);
  return cardListBytes(cards_);
}

std::pair<bool, SteadyTime> searchJob::doneAt() const {
  std::shared_lock lock(mu_);
  return {complete_, done_};
}

size_t searchJob::keptBytes() const {
  // The job in its shared block (16 for the counts), its three signals'
  // shared states, its texts.
  constexpr size_t oneShot = sizeof(std::mutex) + sizeof(std::condition_variable) + sizeof(void*);
  size_t n = sizeof(searchJob) + 16 + kBlockOverhead + 3 * (oneShot + 16 + kBlockOverhead);
  n += heapText(id_) + heapText(key_) + heapText(query_) + heapText(kind_);
  // Its entries in the store: by id, by key, and in the finish order.
  n += 3 * kTreeNode + 2 * (sizeof(std::string) + sizeof(SearchJobPtr)) + 2 * heapText(id_) + heapText(key_) +
       sizeof(uint64_t) + sizeof(std::string);
  for (const auto& [name, state] : sources_) {
    n += kTreeNode + 2 * sizeof(std::string) + heapText(name) + heapText(state);
  }
  // The cards as the result cache counts them, and their keys once more.
  n += cardListBytes(cards_);
  for (const auto& k : seen_) n += kTreeNode + sizeof(std::string) + heapText(k);
  return n;
}

size_t searchJob::heldBytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

void searchJob::run(const jobSources& sources, TaskPool& tasks) {
  auto ctx = Context::withTimeout(Context::background(), timings_.deadline);
  // Every way out finishes the job and then ends its context.
  struct finishOnExit {
    searchJob& job;
    const ContextPtr& ctx;
    ~finishOnExit() {
      job.finish();
      ctx->cancel();
    }
  } atEnd{*this, ctx};
  // The indexer stage is waited for on every way out, before the job
  // finishes: the sources must not be touched by it once run returns.
  TaskGroup stages;

  vimmStage(sources.vimm);
  depotStage(sources.depot);

  mark(kSourceArchive, kStatePending);
  // The indexer stage on a worker of its own when one is free, the archive
  // stage here meanwhile. Both are bounded by the job's context.
  auto self = shared_from_this();
  auto indexer = tasks.submit([self, &sources, ctx] { self->indexerStage(ctx, sources); });
  if (indexer) stages.add(*indexer);
  try {
    archiveStage(ctx, sources.archive, sources.cache);
  } catch (...) {
    logf("search job archive: panic: {}", currentExceptionText());
  }
  releaseFirstWave();
  if (indexer) {
    stages.waitAll();  // runs the stage here when no worker has taken it yet
  } else {
    indexerStage(ctx, sources);
  }

  enrichArt(ctx, sources.tmdb);

  jobSnapshot snap = snapshot();
  if (sources.cache && storable(snap)) sources.cache->putCached(key_, std::move(snap.cards));
}

void searchJob::catalogueStage(std::string_view source, bool present,
                               const std::function<std::vector<card>()>& search) {
  if (!kind_.empty() && !sameDomain(kind_, "game")) {
    mark(source, kStateNone);
    return;
  }
  if (!present) {
    mark(source, kStateNotConfigured);
    return;
  }
  add(search());
  mark(source, kStateOk);
}

void searchJob::vimmStage(const vimmStore* store) {
  catalogueStage(kSourceVimm, vimmCount(store) > 0,
                 [&] { return store->search(query_, kind_, nullptr, kCatalogueLimit); });
}

void searchJob::depotStage(const depotStore* store) {
  catalogueStage(kSourceDepot, depotCount(store) > 0,
                 [&] { return store->search(query_, kind_, nullptr, kCatalogueLimit); });
}

void searchJob::archiveStage(const ContextPtr& ctx, ArchiveClient* archive, ResultCache* cache) {
  if (!archive || !cache) {
    mark(kSourceArchive, kStateNotConfigured);
    return;
  }
  auto cards = searchArchiveDomain(*archive, *cache, ctx, query_, kind_);
  if (!cards) {
    logf("job {} {} {}: {}", id_, archiveLabel, text::goQuote(query_), cards.error().text());
    mark(kSourceArchive, kStateFailed);
    return;
  }
  add(std::move(*cards));
  mark(kSourceArchive, kStateOk);
}

void searchJob::indexerStage(const ContextPtr& ctx, const jobSources& sources) {
  if (text::trimSpace(query_).empty()) {
    mark(kSourceIndexers, kStateNone);
    return;
  }
  if (!sources.torrentSearch || !sources.indexer) {
    mark(kSourceIndexers, kStateNotConfigured);
    return;
  }
  IndexerClient& indexer = *sources.indexer;
  breaker& gate = indexer.indexerBreaker();
  if (!gate.allow()) {
    mark(kSourceIndexers, kStateUnavailable);
    return;
  }
  mark(kSourceIndexers, kStatePending);

  // The slow tier's task keeps the job alive until it has handed over.
  auto self = shared_from_this();
  auto tiered = indexer.searchTiered(ctx, query_, kind_, [self](std::vector<card> merged) {
    self->add(std::move(merged));
    self->mark(kSourceSlowIndexers, kStateOk);
    self->slowIsIn();
  });
  if (tiered) {
    gate.success();
    // Pending goes in before anything that takes time, so a slow tier landing
    // meanwhile (during the artwork pass) is never overwritten by it.
    if (tiered->slowPending) mark(kSourceSlowIndexers, kStatePending);
    if (tiered->slowRefused) mark(kSourceSlowIndexers, kStateFailed);
    add(tiered->fast->snapshot());
    mark(kSourceIndexers, kStateOk);
    enrichArt(ctx, sources.tmdb);
    if (!tiered->slowPending) return;
    if (!slowLanded_.wait(Context::withTimeout(ctx, timings_.slowWait))) {
      mark(kSourceSlowIndexers, kStateFailed);
    }
    return;
  }

  gate.failure();
  logf("job {} indexers {}: {}", id_, text::goQuote(query_), tiered.error().text());
  if (tiered.error().is(errIndexersUnreachable)) {
    mark(kSourceIndexers, kStateUnavailable);
    return;
  }
  auto all = indexer.searchProwlarrAggregate(ctx, query_, kind_);
  if (!all) {
    mark(kSourceIndexers, kStateFailed);
    return;
  }
  gate.success();
  add(std::move(*all));
  mark(kSourceIndexers, kStateOk);
}

void searchJob::enrichArt(const ContextPtr& ctx, const std::shared_ptr<tmdbClient>& tmdb) {
  if (!tmdb || tmdb->apiKey().empty()) return;
  // The artwork pass works on its own copy; only the found artwork comes back.
  std::vector<card> copy = snapshot().cards;
  if (copy.empty()) return;
  tmdb->enrich(ctx, copy, kArtLimit);
  std::map<std::string, artwork, std::less<>> found;
  for (auto& c : copy) {
    if (!c.key.empty() && c.art.found) found.emplace(c.key, std::move(c.art));
  }
  if (found.empty()) return;
  std::unique_lock lock(mu_);
  for (auto& c : cards_) {
    if (c.art.found) continue;
    if (auto it = found.find(c.key); it != found.end()) c.art = it->second;
  }
}

std::pair<SearchJobPtr, bool> jobStore::start(const jobSources& sources, std::string query, std::string kind) {
  return startWith(std::move(query), std::move(kind), [this, &sources](const SearchJobPtr& job) -> Status {
    // The job's own copy of the pointers: it outlives this call.
    auto task = tasks_.submit([job, sources, this] { job->run(sources, tasks_); });
    if (!task) return fail(task.error());
    return {};
  });
}

std::pair<SearchJobPtr, bool> jobStore::startWith(std::string query, std::string kind,
                                               const std::function<Status(const SearchJobPtr&)>& launch) {
  std::unique_lock lock(mu_);
  const std::string key = searchKey(kind, query);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    const auto [done, at] = it->second->doneAt();
    if (!done || clock_.steadyNow() - at < timings.reuseFor) return {it->second, false};
  }
  SearchJobPtr job = newSearchJob(query, kind, clock_, timings);
  while (byID_.count(job->id())) job = newSearchJob(query, kind, clock_, timings);
  // The store outlives its jobs' runs, as it does the pool they run on.
  job->onFinish_ = [this](searchJob& j) { finished(j); };
  byID_[job->id()] = entry{job};
  byKey_[key] = job;
  lock.unlock();
  if (auto launched = launch(job); !launched) {
    logf("job {} {}: not started: {}", job->id(), text::goQuote(query), launched.error().text());
    {
      std::lock_guard relock(mu_);
      if (auto it = byKey_.find(key); it != byKey_.end() && it->second == job) byKey_.erase(it);
      if (auto it = byID_.find(job->id()); it != byID_.end() && it->second.job == job) byID_.erase(it);
    }
    // Whoever joined it meanwhile sees it end refused. Forgotten before it
    // finishes, it holds none of the finished jobs' bytes.
    job->abandon();
  }
  return {job, true};
}

SearchJobPtr jobStore::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second.job;
}

void jobStore::finished(searchJob& job) {
  const size_t bytes = job.heldBytes();
  std::vector<SearchJobPtr> dropped;  // freed outside the lock
  std::unique_lock lock(mu_);
  auto it = byID_.find(job.id());
  if (it == byID_.end() || it->second.finishedSeq != 0) return;
  const uint64_t seq = nextSeq_++;
  it->second.finishedSeq = seq;
  finishOrder_.emplace(seq, job.id());
  finishedBytes_ += bytes;
  while (finishedBytes_ > finishedBudget && finishOrder_.begin()->first != seq) {
    dropLocked(byID_.find(finishOrder_.begin()->second), dropped);
  }
  lock.unlock();
}

jobStore::entryMap::iterator jobStore::dropLocked(entryMap::iterator it, std::vector<SearchJobPtr>& dropped) {
  const SearchJobPtr& job = it->second.job;
  if (auto k = byKey_.find(job->key()); k != byKey_.end() && k->second == job) byKey_.erase(k);
  if (it->second.finishedSeq != 0) {
    finishOrder_.erase(it->second.finishedSeq);
    finishedBytes_ -= job->heldBytes();
  }
  dropped.push_back(std::move(it->second.job));
  return byID_.erase(it);
}

void jobStore::sweep() {
  std::vector<SearchJobPtr> dropped;  // freed outside the lock
  std::unique_lock lock(mu_);
  const SteadyTime now = clock_.steadyNow();
  for (auto it = byID_.begin(); it != byID_.end();) {
    const auto [done, at] = it->second.job->doneAt();
    if (!done || now - at <= timings.keepFor) {
      ++it;
      continue;
    }
    it = dropLocked(it, dropped);
  }
  lock.unlock();
}

size_t jobStore::size() const {
  std::lock_guard lock(mu_);
  return byID_.size();
}

size_t jobStore::finishedBytes() const {
  std::lock_guard lock(mu_);
  return finishedBytes_;
}

}  // namespace tq::search
