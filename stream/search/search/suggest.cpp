/*
 * Turns typed text into a short ranked list of titles. handleSuggest trims and cuts the text,
 * splits it into lower-cased terms and gathers shelf items and recent cards, then asks
 * archiveSuggestions, which blocks only when those local candidates are few. Everything then
 * passes through rankSuggestions, which merges equal titles and applies the limit. A live archive
 * search runs on the task pool and shares only a reference-counted slot with the request, so a
 * request may give up waiting while the search goes on.
 */
#include "search/search/suggest.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/oneshot.h"
#include "platform/core/task.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/archive/archive.h"
#include "search/base/json_reply.h"
#include "search/base/schema.h"
#include "search/model/query.h"
#include "search/model/result_cache.h"
#include "search/search/filter.h"
#include "search/search/search_endpoint.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxQuery = 128;
constexpr size_t kRecentCards = 60;
constexpr size_t kAnswerLimit = 10;
// Counted before equal titles are merged: three local candidates still wait for the archive, four
// do not.
constexpr size_t kEnoughLocal = 4;
constexpr auto kArchiveDeadline = 15s;
constexpr auto kArchiveWait = 400ms;

// Playable (15) and poster (5) together make up exactly one step of 20, so a shelf item with both
// reaches 40 + 20 = 60 and ties with a bare recent card.
int sourceWeight(std::string_view source) {
  if (source == "results") return 60;
  if (source == "catalogue") return 40;
  if (source == "archive") return 20;
  return 0;
}

// What a live archive search hands back: room for one result, so the task
// always finishes whether or not anyone still waits.
struct archiveSlot {
  // Fired after `cards` is stored under `mu`, so a waiter that wakes finds the result complete.
  OneShot ready;
  std::mutex mu;
  std::vector<card> cards;
};

struct suggestAnswer {
  std::string q;
  std::vector<suggestion> suggestions;  // never null
};

void writeJson(tq::json::JsonWriter& w, const suggestAnswer& a);

}  // namespace

void writeJson(tq::json::JsonWriter& w, const suggestion& s) {
  w.beginObject();
  w.field("title", s.title);
  w.fieldOpt("year", s.year);
  w.fieldOpt("kind", s.kind);
  w.fieldOpt("poster", s.poster);
  w.fieldOpt("platform", s.platform);
  w.fieldOpt("instant", s.instant);
  w.field("source", s.source);
  w.endObject();
}

std::vector<suggestion> rankSuggestions(const std::vector<suggestion>& list, const std::vector<std::string>& terms,
                                        size_t limit) {
  // Joined by single blanks, so extra blanks between typed words do not spoil the prefix test:
  // "star" and "wa" give "star wa", which "star wars" begins with.
  const std::string typed = text::join(terms, " ");
  struct ranked {
    std::string key;
    int score;
    const suggestion* best;
  };
  std::vector<ranked> order;
  // Maps a title key to its position in `order`; a position stays valid when `order` grows, a
  // pointer would not.
  std::map<std::string, size_t, std::less<>> index;
  for (const auto& s : list) {
    std::string_view title = text::trimSpace(s.title);
    if (title.empty()) continue;
    std::string key = text::toLower(title);
    int score = sourceWeight(s.source);
    // The other bonuses reach 80 at most, so a title beginning with the typed text leads unless
    // its length costs it that margin.
    if (key.starts_with(typed)) score += 500;
    if (s.instant) score += 15;
    if (!s.poster.empty()) score += 5;
    score -= static_cast<int>(title.size() / 8);
    auto it = index.find(key);
    if (it == index.end()) {
      // The index copies the key first, because the next line moves it into `order`.
      index.emplace(key, order.size());
      order.push_back(ranked{std::move(key), score, &s});
    } else if (score > order[it->second].score) {
      // Only a strictly higher score replaces the candidate, so the first of two equals stays. The
      // entry keeps the place of its first appearance either way.
      order[it->second].score = score;
      order[it->second].best = &s;
    }
  }
  // Has to be stable: titles with equal scores stay in the order they were found.
  std::stable_sort(order.begin(), order.end(), [](const ranked& a, const ranked& b) { return a.score > b.score; });
  std::vector<suggestion> out;
  for (size_t i = 0; i < order.size() && i < limit; ++i) out.push_back(*order[i].best);
  return out;
}

std::vector<suggestion> catalogueSuggestions(const std::vector<discoverRow>& shelves,
                                             const std::vector<std::string>& terms, std::string_view kind,
                                             bool adult) {
  std::vector<suggestion> out;
  for (const auto& shelf : shelves) {
    for (const auto& it : shelf.items) {
      // Only the title is lowered here, so the terms must arrive in lower case.
      if (!titleHasAll(text::toLower(it.title), terms)) continue;
      std::string itemKind = canonicalDomain(it.mediaType);
      if (!kind.empty() && !itemKind.empty() && itemKind != kind) continue;
      if (!adult && looksAdult(it.title)) continue;
      suggestion s;
      s.title = it.title;
      s.year = it.year;
      s.kind = std::move(itemKind);
      s.poster = it.poster;
      s.instant = !it.play.empty();
      s.source = "catalogue";
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<suggestion> cardSuggestions(const std::vector<card>& cards, bool adult, std::string_view source) {
  std::vector<suggestion> out;
  for (const auto& c : cards) {
    if (c.adult && !adult) continue;
    suggestion s;
    s.title = c.title;
    s.year = c.year;
    s.kind = c.kind;
    s.poster = c.art.poster;
    s.platform = c.platform;
    s.instant = c.instant;
    s.source = std::string(source);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<suggestion> localSuggestions(const suggestDeps& deps, const std::vector<std::string>& terms,
                                         std::string_view kind, bool adult) {
  std::vector<suggestion> out;
  // Shelf items go in before the cards, which decides ties: at equal scores the ranking keeps the
  // shelf item.
  if (deps.shelves) out = catalogueSuggestions(deps.shelves(), terms, kind, adult);
  if (deps.cache) {
    auto recent =
        cardSuggestions(localCards(deps.cache, text::join(terms, " "), kind, kRecentCards), adult, "results");
    out.insert(out.end(), std::make_move_iterator(recent.begin()), std::make_move_iterator(recent.end()));
  }
  return out;
}

std::vector<suggestion> archiveSuggestions(const suggestDeps& deps, const ContextPtr& request, std::string_view text,
                                           std::string_view kind, bool adult, bool wait) {
  if (!deps.archive || !deps.cache || !deps.tasks) return {};
  if (!kind.empty() && !archiveScopes().contains(kind)) return {};
  // A cached answer is used even when `wait` is false, since it costs no waiting.
  if (auto cached = deps.cache->getCached(archiveSuggestKey(text, kind))) {
    return cardSuggestions(*cached, adult, "archive");
  }
  auto slot = std::make_shared<archiveSlot>();
  // The task takes these two pointers and copies of the strings, not `deps` or the views, which
  // may be gone when it runs. The archive client and the cache must outlive the task.
  ArchiveClient* archive = deps.archive;
  ResultCache* cache = deps.cache;
  // The search outlives the request: it fills the cache for the next
  // keystroke. It runs on the search path's bounded workers; when they are
  // all taken the archive simply adds nothing this time.
  auto task = deps.tasks->submit([slot, archive, cache, q = std::string(text), k = std::string(kind)] {
    // Built on the background context, so the end of the request does not cancel the search.
    auto ctx = Context::withTimeout(Context::background(), kArchiveDeadline);
    auto cards = searchArchiveDomain(*archive, *cache, ctx, q, k);
    {
      std::lock_guard<std::mutex> lock(slot->mu);
      if (cards) slot->cards = std::move(*cards);
    }
    // Fired after a failed search too, leaving `cards` empty, so the waiter wakes at once instead
    // of sitting out its full wait.
    slot->ready.fire();
  });
  // A task the pool did not take would never fire the slot, so waiting for it would only use up
  // time.
  if (!task || !wait) return {};
  auto waitCtx = Context::withTimeout(request, kArchiveWait);
  // The slot may still be in use by the task here; the task's own shared pointer keeps it alive.
  if (!slot->ready.wait(waitCtx)) return {};
  std::lock_guard<std::mutex> lock(slot->mu);
  return cardSuggestions(slot->cards, adult, "archive");
}

namespace {
void writeJson(tq::json::JsonWriter& w, const suggestAnswer& a) {
  w.beginObject();
  w.field("q", a.q);
  w.field("suggestions", a.suggestions);
  w.endObject();
}
}  // namespace

void handleSuggest(const suggestDeps& deps, http::ResponseWriter& w, http::Request& r) {
  const url::Values values = r.query();
  std::string q(text::trimSpace(r.queryValue("q")));
  if (q.size() > kMaxQuery) q.resize(kMaxQuery);
  const std::string kind = kindFor(values);
  const std::string adultValue = r.queryValue("adult");
  const bool adult = adultValue == "1" || adultValue == "true";

  std::vector<suggestion> list;
  if (q.size() >= 2) {
    std::vector<std::string> terms;
    const std::string lower = text::toLower(q);  // fields() views into it
    for (auto f : text::fields(lower)) terms.emplace_back(f);
    list = localSuggestions(deps, terms, kind, adult);
    // Called even when there are enough local entries, because the call also starts the search
    // that fills the cache; only the waiting depends on the count.
    auto archived = archiveSuggestions(deps, r.ctx, q, kind, adult, list.size() < kEnoughLocal);
    list.insert(list.end(), std::make_move_iterator(archived.begin()), std::make_move_iterator(archived.end()));
    list = rankSuggestions(list, terms, kAnswerLimit);
  }
  writeJSON(w, 200, suggestAnswer{q, std::move(list)});
}

}  // namespace tq::search
