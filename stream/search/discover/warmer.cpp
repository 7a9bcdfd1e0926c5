#include "search/discover/warmer.h"

#include <algorithm>

#include "platform/core/log.h"
#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/archive/archive.h"
#include "search/archive/names.h"
#include "search/indexer/indexer_client.h"
#include "search/metadata/tmdb.h"
#include "search/model/result_cache.h"

namespace tq::search {

namespace {

// Puts the artwork found for `from` onto the same cards (by key) of `into`.
void copyArtwork(const std::vector<card>& from, std::vector<card>& into) {
  std::map<std::string_view, const artwork*> found;
  for (const auto& c : from) found.emplace(c.key, &c.art);
  for (auto& c : into) {
    auto it = found.find(c.key);
    if (it != found.end()) c.art = *it->second;
  }
}

}  // namespace

warmer::warmer(warmerDeps deps, shelfSource shelves, const Clock& clock)
    : deps_(deps), shelves_(std::move(shelves)), clock_(clock) {}

void warmer::enqueue(const std::vector<std::string>& titles) {
  const auto now = clock_.steadyNow();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& raw : titles) {
    std::string_view title = text::trimSpace(raw);
    if (title.empty()) continue;
    auto seen = seen_.find(text::toLower(title));
    if (seen != seen_.end() && now - seen->second < kSeenFor) continue;
    queue_.emplace_back(title);
  }
  while (queue_.size() > kQueueLimit) queue_.pop_back();
}

std::optional<std::string> warmer::next() {
  const auto now = clock_.steadyNow();
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return std::nullopt;
  std::string title = std::move(queue_.front());
  queue_.pop_front();
  seen_[text::toLower(title)] = now;
  return title;
}

size_t warmer::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void warmer::refill() {
  if (!shelves_) return;
  std::vector<std::string> titles;
  for (const auto& shelf : shelves_()) {
    for (size_t i = 0; i < shelf.items.size() && i < kItemsPerShelf; ++i) {
      if (shelf.items[i].year > 0) titles.push_back(shelf.items[i].title);
    }
  }
  if (titles.size() > kRefillLimit) titles.resize(kRefillLimit);
  enqueue(titles);
}

void warmer::tick() {
  auto title = next();
  if (!title) {
    refill();
    return;
  }
  warm(*title);
}

void warmer::warm(const std::string& title) {
  // The key of an unfiltered search of this title with no kind.
  const std::string key = searchKey("", title);
  if (deps_.cache->getCached(key)) return;

  auto ctx = Context::withTimeout(Context::background(), kSearchDeadline);
  if (deps_.archive) {
    auto archived = searchArchiveCached(*deps_.archive, *deps_.cache, ctx, title, "");
    if (archived && !archived->empty()) {
      logf("warmed {} {} ({} cards)", archiveLabel, text::goQuote(title), archived->size());
    }
  }
  if (deps_.indexer && deps_.indexer->configured()) {
    auto found = deps_.indexer->searchProwlarr(ctx, title, "", *deps_.cache);
    if (!found) return;
    // The slow tier may be merging these cards right now: add the artwork to
    // a copy, so no card is touched by two threads. The artwork goes back and
    // the fast cards are stored under the cards' own lock, and not at all once
    // the merge has read them: its store holds the fast cards and more. Nor
    // when a fresh answer appeared while we searched (a search job's, with
    // every tier in it): the key was not fresh when this warm began.
    std::vector<card> cards = (*found)->snapshot();
    if (cards.empty()) return;
    if (deps_.tmdb) deps_.tmdb->enrich(ctx, cards, kArtworkLimit);
    (*found)->unlessMerged([&](std::vector<card>& shared) {
      copyArtwork(cards, shared);
      if (!deps_.cache->getCached(key)) deps_.cache->putCached(key, shared);
    });
    logf("warmed {} ({} cards)", text::goQuote(title), cards.size());
  }
}

void warmer::run(const ContextPtr& ctx, sleeper sleep) {
  if (!sleep) {
    sleep = [ctx](std::chrono::nanoseconds d) { return !ctx->waitFor(d); };
  }
  if (!sleep(kStartDelay)) return;
  // Ticks are spaced from the start of one to the start of the next, so a
  // slow tick does not push the whole schedule back; one that overruns its
  // period is followed at once by the next, never by a burst of missed ones.
  auto due = clock_.steadyNow() + kTick;
  for (;;) {
    const auto left = due - clock_.steadyNow();
    if (!sleep(std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero()))) return;
    due = clock_.steadyNow() + kTick;
    tick();
  }
}

}  // namespace tq::search
