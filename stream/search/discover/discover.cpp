#include "search/discover/discover.h"

#include <mutex>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "search/base/json_reply.h"

namespace tq::search {

const std::vector<discoverSource>& discoverSources() {
  static const std::vector<discoverSource> table{
      {"trending", "Trending this week", "/trending/all/week"},
      {"popular-movies", "Popular films", "/movie/popular"},
      {"top-movies", "Top rated films", "/movie/top_rated"},
      {"popular-tv", "Popular TV", "/tv/popular"},
      {"now-playing", "In cinemas now", "/movie/now_playing"},
  };
  return table;
}

void writeJson(json::JsonWriter& w, const discoverReply& r) {
  w.beginObject();
  w.key("indexer");
  writeJson(w, r.indexer);
  w.key("rows");
  w.beginArray();
  for (const auto& row : r.rows) writeJson(w, row);
  w.endArray();
  w.endObject();
}

std::optional<discoverReply> discoverCache::fresh(SteadyTime now) const {
  std::shared_lock lock(mu_);
  if (!(now < expires_) || rows_->empty()) return std::nullopt;
  return discoverReply{indexer_, *rows_};
}

discoverReply discoverCache::stored() const {
  std::shared_lock lock(mu_);
  return discoverReply{indexer_, *rows_};
}

std::vector<discoverRow> discoverCache::rows() const {
  RowListPtr rows;
  {
    std::shared_lock lock(mu_);
    rows = rows_;
  }
  return *rows;
}

void discoverCache::store(std::vector<discoverRow> rows, indexerState indexer, SteadyTime expires) {
  auto list = std::make_shared<const std::vector<discoverRow>>(std::move(rows));
  std::unique_lock lock(mu_);
  rows_ = std::move(list);
  indexer_ = std::move(indexer);
  expires_ = expires;
}

discoverBuild buildDiscover(const discoverDeps& deps) {
  // Not derived from the request: the build is shared by whoever asks next.
  ContextPtr ctx = Context::withTimeout(Context::background(), deps.deadline);

  const auto& sources = discoverSources();
  const bool withTmdb = deps.tmdb && !deps.tmdb->apiKey().empty();
  indexerState indexer;
  std::vector<discoverRow> games;
  std::vector<discoverRow> archive;
  std::vector<discoverRow> tmdbRows(sources.size());

  std::vector<std::function<void()>> tasks;
  tasks.push_back([&] {
    if (deps.resolver) indexer = deps.resolver->indexerHealth(ctx);
  });
  tasks.push_back([&] {
    if (deps.igdb) games = deps.igdb->discoverGames(ctx);
  });
  tasks.push_back([&] {
    if (deps.archiveShelves) archive = deps.archiveShelves(ctx, kDiscoverArchivePerShelf);
  });
  if (withTmdb) {
    for (size_t i = 0; i < sources.size(); ++i) {
      tasks.push_back([&, i] {
        const auto& src = sources[i];
        tmdbRows[i] = discoverRow{std::string(src.title), std::string(src.key), deps.tmdb->list(ctx, src.path)};
      });
    }
  }
  // All at once, and joined before the slots go; a source whose thread
  // cannot start runs on a thread that did.
  forEachBounded("discover source", tasks.size(), tasks.size(), [&tasks](size_t i) { tasks[i](); });

  std::vector<discoverRow> shelves;
  for (auto& row : tmdbRows) {
    if (!row.items.empty()) shelves.push_back(std::move(row));
  }
  for (auto& row : games) shelves.push_back(std::move(row));
  for (auto& row : archive) shelves.push_back(std::move(row));

  discoverBuild out;
  out.reply.indexer = indexer;
  out.reply.rows = deps.resolver ? deps.resolver->resolveDiscoverRows(ctx, shelves, indexer) : std::move(shelves);
  if (!deps.resolver) {
    std::erase_if(out.reply.rows, [](const discoverRow& r) { return r.items.empty(); });
  }
  // A source that ran into the deadline may have left its shelves out or
  // its entries unresolved.
  out.complete = !ctx->done();
  ctx->cancel();
  return out;
}

namespace {

// One build and its store, run by the first request that misses.
discoverAnswer buildAndStore(discoverCache& cache, const discoverDeps& deps, const Clock& clock) {
  // A build that ended just before this request joined has stored already.
  if (auto hit = cache.fresh(clock.steadyNow())) return {std::move(*hit), true};
  discoverBuild build = buildDiscover(deps);
  if (!build.reply.rows.empty()) {
    const indexerState& ix = build.reply.indexer;
    const bool shortLife = !build.complete || (ix.configured && !ix.reachable);
    cache.store(build.reply.rows, ix, clock.steadyNow() + (shortLife ? kDiscoverLifetimeIndexerDown : kDiscoverLifetime));
    if (deps.afterStore) {
      try {
        spawn("discover refill", deps.afterStore);
      } catch (...) {
        // The answer is stored and goes out; only this refill is lost.
        logf("discover refill: {}", currentExceptionText());
      }
    }
  }
  return {std::move(build.reply), false};
}

}  // namespace

void serveDiscover(discoverCache& cache, const discoverDeps& deps, http::ResponseWriter& w, http::Request& r) {
  const Clock& clock = deps.clock ? *deps.clock : systemClock();
  if (auto hit = cache.fresh(clock.steadyNow())) {
    w.header().set("X-Cache", "HIT");
    writeJSON(w, 200, *hit);
    return;
  }
  auto wait = Context::withTimeout(r.ctx, deps.deadline);
  auto answer = cache.builds().runOrJoin(wait, discoverCache::kBuildKey,
                                         [&] { return buildAndStore(cache, deps, clock); });
  if (!answer) {
    // Gave up on another request's build: a client that went away gets
    // nothing, one whose wait ran out the answer stored before, if any.
    if (r.ctx->done()) return;
    answer = discoverAnswer{cache.stored(), false};
  }
  w.header().set("X-Cache", answer->cached ? "HIT" : "MISS");
  writeJSON(w, 200, answer->reply);
}

}  // namespace tq::search
