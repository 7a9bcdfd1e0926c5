/*
 * Turns titles, list paths and genre lists into TMDB requests and decodes the replies into
 * artwork, shelf entries and genre names. Every request goes through fetch, which enters the gate,
 * performs the GET and maps refusals, bad statuses and oversized bodies to errors. Lookups read
 * cache_ first, then match the reply's hits against the words of the title. Genre names arrive
 * separately on a background task, and readers use whatever has been merged so far. cache_ and the
 * genre fields share mu_, which is not recursive, so it must be released before calling a method
 * that locks it.
 */
#include "search/metadata/tmdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "platform/core/log.h"
#include "platform/sys/number.h"
#include "platform/text/case.h"
#include "platform/url/escape.h"

namespace tq::search {
namespace {

using tq::json::ObjectReader;

// A search or list reply. Lookups and lists pass over results with neither
// title nor name, so those are left out as they are read.
struct searchReply {
  std::vector<tmdbHit> results;
  tq::json::ListTally left;
};
tq::Status readJson(const tq::json::Node& v, searchReply& r) {
  auto named = [](const tmdbHit& h) { return !h.title.empty() || !h.name.empty(); };
  return ObjectReader(v).field("results", tq::json::capped(r.results, kTmdbMaxResults, named, &r.left)).done();
}

struct genreEntry {
  int64_t id = 0;
  std::string name;
};
tq::Status readJson(const tq::json::Node& v, genreEntry& g) {
  return ObjectReader(v).field("id", g.id).field("name", g.name).done();
}
struct genreReply {
  std::vector<genreEntry> genres;
  tq::json::ListTally left;
};
tq::Status readJson(const tq::json::Node& v, genreReply& r) {
  return ObjectReader(v)
      .field("genres", tq::json::capped(r.genres, kTmdbMaxGenres, tq::json::KeepAll{}, &r.left))
      .done();
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, and the loop would then lengthen the string without
  // end. redact can pass an empty key, because list does not check for one.
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The client's errors quote the request address, which carries the key; the
// copy keeps every kind of the chain so callers can still tell a time-out or
// a cancellation.
tq::Error redact(const tq::Error& e, std::string_view key) {
  std::string text = e.text();
  replaceAll(text, key, "REDACTED");
  const tq::ErrorKind* kind = e.kind();
  // Recursion goes down to the innermost cause first, and each level is then rebuilt around its
  // cleaned cause. An error without a kind stays without one.
  if (const tq::Error* cause = e.cause()) {
    tq::Error inner = redact(*cause, key);
    return kind ? tq::Error(*kind, std::move(text), inner) : tq::Error(std::move(text), inner);
  }
  return kind ? tq::Error(*kind, std::move(text)) : tq::Error(std::move(text));
}

// How long a 429 asks us to wait: Retry-After in seconds; nullopt when it
// names none in that form (TMDB sends seconds).
std::optional<std::chrono::seconds> retryAfter(std::string_view value) {
  auto secs = tq::parseInt(value);
  if (!secs || *secs < 0) return std::nullopt;
  // fetch converts this to 64-bit nanoseconds. The cap of 2^30 seconds becomes about 1.07e18,
  // below the limit of about 9.22e18; an uncapped header value could overflow.
  return std::chrono::seconds(std::min<int64_t>(*secs, int64_t{1} << 30));
}

}  // namespace

void logTmdbCut(std::string_view what, const tq::json::ListTally& left, size_t max) {
  if (left.cut > 0) tq::logf("tmdb: {}: {} past the first {} were left out", what, left.cut, max);
}

// "1999-03-31" gives 1999, "199x" gives 199, and "199" gives 0 because it has fewer than four
// characters.
int64_t yearOf(std::string_view date) {
  if (date.size() <= 3) return 0;
  int64_t y = 0;
  for (char c : date.substr(0, 4)) {
    if (c < '0' || c > '9') break;
    y = y * 10 + (c - '0');
  }
  return y;
}

// Film and television results share this struct, so readers test for emptiness: title before name,
// release_date before first_air_date.
tq::Status readJson(const tq::json::Node& v, tmdbHit& h) {
  return ObjectReader(v)
      .field("id", h.id)
      .field("title", h.title)
      .field("name", h.name)
      .field("overview", h.overview)
      .field("poster_path", h.poster_path)
      .field("backdrop_path", h.backdrop_path)
      .field("vote_average", h.vote_average)
      .field("release_date", h.release_date)
      .field("first_air_date", h.first_air_date)
      .field("genre_ids", h.genre_ids)
      .field("media_type", h.media_type)
      .done();
}

// The result has as many bytes as the input. In UTF-8, "Amélie" becomes "am", two blanks and
// "lie", because the accented letter takes two bytes.
std::string normaliseForMatch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes of a multi-byte character each become a blank; runs of blanks only
  // separate words, so the count does not matter.
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += ' ';
    }
  }
  return out;
}

// "The Lord of the Rings" gives "the", "lord", "the", "rings": "of" is too short, and repeated
// words are kept.
std::vector<std::string> significantWords(std::string_view text) {
  const std::string norm = normaliseForMatch(text);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < norm.size()) {
    while (i < norm.size() && norm[i] == ' ') ++i;
    size_t j = i;
    while (j < norm.size() && norm[j] != ' ') ++j;
    // Trailing blanks leave i and j both at the end, so the length is 0 and no empty word is
    // added.
    if (j - i > 2) out.emplace_back(norm.substr(i, j - i));
    i = j;
  }
  return out;
}

// Words are sought as substrings, in any order: "star" is found in "Starship". An empty word list
// accepts any candidate with text, so pickConfidentHit rules that case out beforehand.
bool titleConfident(std::string_view candidate, const std::vector<std::string>& wanted) {
  if (candidate.empty()) return false;
  const std::string norm = normaliseForMatch(candidate);
  for (const auto& w : wanted) {
    if (norm.find(w) == std::string::npos) return false;
  }
  return true;
}

// The result points into `hits` and is valid only while that vector lives unchanged. The order of
// the hits decides between several matches.
const tmdbHit* pickConfidentHit(const std::vector<tmdbHit>& hits, std::string_view wanted) {
  const auto words = significantWords(wanted);
  // A title such as "Up" has no word longer than two characters, so nothing could be compared and
  // no hit is taken.
  if (words.empty()) return nullptr;
  for (const auto& h : hits) {
    if (titleConfident(h.title.empty() ? h.name : h.title, words)) return &h;
  }
  return nullptr;
}

// Members are initialised in declaration order, so opt_ must stay declared before the members that
// read it here. The final 0 gives lookups_ no queue: a submit with every worker busy is refused,
// which enrich relies on.
tmdbClient::tmdbClient(tmdbOptions options)
    : opt_(std::move(options)),
      http_(tq::http::ClientOptions{.timeout = opt_.timeout}),
      gate_(opt_.limits),
      lookups_("tmdb enrich", opt_.lookupThreads, 0) {}

const tq::Clock& tmdbClient::clock() const { return opt_.clock ? *opt_.clock : tq::systemClock(); }

std::string tmdbClient::image(std::string_view size, std::string_view path) const {
  if (path.empty()) return {};
  // An empty path returned above keeps a missing image empty instead of yielding an address made
  // of only the base and the size.
  return opt_.imageBase + std::string(size) + std::string(path);
}

tq::Result<std::string> tmdbClient::fetch(const tq::ContextPtr& ctx, const std::string& address,
                                          std::chrono::nanoseconds wait) {
  // `pass` stays in scope until fetch returns, so it spans the whole request.
  auto pass = gate_.enter(ctx, wait);
  // Every refusal by the gate gets this kind, which lookupWaiting tests to tell a full gate from a
  // failed request.
  if (!pass) return tq::fail(tq::Error(kTmdbNoRoom, std::string(kTmdbNoRoom.name)));
  auto resp = http_.get(ctx, address, {}, kTmdbBodyLimit);
  if (!resp) return tq::fail(redact(resp.error(), opt_.apiKey));
  if (resp->status == 429) {
    // Asking again at once would only prolong the refusal, for every caller.
    const auto after = retryAfter(resp->header.get("Retry-After"));
    gate_.pauseFor(after ? std::chrono::nanoseconds(*after) : opt_.limits.pauseWithoutRetryAfter);
  }
  // A 429 ends here too: the call that met it fails without a retry, and the pause affects later
  // ones.
  if (resp->status != 200) {
    return tq::fail(tq::Error(tq::http::kStatus, fmt::format("tmdb status {}", resp->status)));
  }
  // Checked after the status, so an oversized error page is still reported by its status.
  if (resp->truncated) return tq::failf("tmdb: answer larger than {} bytes", kTmdbBodyLimit);
  return std::move(resp->body);
}

tmdbClient::~tmdbClient() {
  // Cancelling comes first, so that the wait below need not last as long as a slow request.
  stop_->cancel();
  tq::TaskHandle task;
  {
    // Only the handle is taken under the lock. Waiting while holding it would deadlock, since the
    // load needs mu_ exclusively to finish.
    std::shared_lock lock(mu_);
    task = genreTask_;
  }
  // A load that has not started yet runs here and ends at once: its
  // context is cancelled.
  task.wait();
}

void tmdbClient::loadGenres() {
  if (opt_.apiKey.empty()) return;
  {
    std::unique_lock lock(mu_);
    // Stamped for direct calls as well, so they also hold off a background load for kGenreRetry.
    genreLastTry_ = clock().steadyNow();
  }
  loadGenreList(GenreList::movie);
  loadGenreList(GenreList::tv);
}

// The lock is dropped during the request, so two threads may both fetch the same list; the later
// store then replaces the earlier one.
void tmdbClient::loadGenreList(GenreList which) {
  const int at = static_cast<int>(which);
  {
    std::shared_lock lock(mu_);
    if (genreLoaded_[at]) return;
  }
  const char* kind = which == GenreList::movie ? "movie" : "tv";
  genreReply reply;
  const std::string address = opt_.base + "/genre/" + kind + "/list?api_key=" + tq::url::queryEscape(opt_.apiKey);
  // The request runs under stop_, so the destructor can end it. On failure genreLoaded_ stays
  // false, which lets a later load ask again.
  if (!getJSON(stop_, address, reply)) return;
  logTmdbCut(fmt::format("{} genres", kind), reply.left, kTmdbMaxGenres);
  std::map<int64_t, std::string> names;
  for (auto& g : reply.genres) names.insert_or_assign(g.id, std::move(g.name));

  std::unique_lock lock(mu_);
  genreLists_[at] = std::move(names);
  genreLoaded_[at] = true;
  // The film list first, so a television name replaces a film name.
  genres_ = genreLists_[static_cast<int>(GenreList::movie)];
  // If films name id 10 "War" and television names it "War & Politics", the latter stays even when
  // the film list arrives second. A list not yet loaded is empty and changes nothing.
  for (const auto& [id, name] : genreLists_[static_cast<int>(GenreList::tv)]) genres_.insert_or_assign(id, name);
}

void tmdbClient::loadGenresInBackground() {
  if (opt_.apiKey.empty()) return;
  {
    // The shared lock keeps the usual case, both lists loaded, cheap for the readers that call
    // this on each use.
    std::shared_lock lock(mu_);
    if (genreLoaded_[0] && genreLoaded_[1]) return;
  }
  const auto now = clock().steadyNow();
  std::unique_lock lock(mu_);
  // Tested again because another thread may have finished or started a load between the two locks.
  if ((genreLoaded_[0] && genreLoaded_[1]) || genreBusy_) return;
  // After a load begun at 0 s, a call at 59 s returns here and one at 60 s goes on.
  if (genreLastTry_ && now - *genreLastTry_ < kGenreRetry) return;
  genreBusy_ = true;
  genreLastTry_ = now;
  // mu_ is held across the submit, so the task cannot clear genreBusy_ before genreTask_ has been
  // stored.
  auto task = genreLoader_.submit([this] {
    // However the load ends, the next use may start another.
    struct done {
      tmdbClient* c;
      ~done() {
        std::unique_lock lock(c->mu_);
        c->genreBusy_ = false;
      }
    } release{this};
    loadGenres();
  });
  if (!task) {
    // No task exists to clear the flag, so it is cleared here; otherwise no further background
    // load could start. The new stamp stays, so the next try waits out kGenreRetry.
    genreBusy_ = false;
    return;
  }
  genreTask_ = *task;
}

bool tmdbClient::genreLoadPending() const {
  std::shared_lock lock(mu_);
  return genreBusy_;
}

artwork tmdbClient::lookup(const tq::ContextPtr& ctx, std::string_view title, int64_t year, bool isSeries) {
  bool noRoom = false;
  return lookupWaiting(ctx, title, year, isSeries, opt_.limits.maxWait, noRoom);
}

// `noRoom` is written only after a request was tried. The early returns leave it alone, so callers
// must set it to false first.
artwork tmdbClient::lookupWaiting(const tq::ContextPtr& ctx, std::string_view title, int64_t year, bool isSeries,
                                  std::chrono::nanoseconds wait, bool& noRoom) {
  if (opt_.apiKey.empty() || title.empty()) return {};
  // "Heat", 1995, film gives "heat|1995|false". Spellings that differ only in case share an entry;
  // different years do not.
  const std::string key = fmt::format("{}|{}|{}", tq::text::toLower(title), year, isSeries);
  {
    std::shared_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }

  std::string address = opt_.base + "/search/" + (isSeries ? "tv" : "movie") +
                        "?api_key=" + tq::url::queryEscape(opt_.apiKey) +
                        "&query=" + tq::url::queryEscape(title) + "&include_adult=false";
  // A year of 0 or less means unknown, and the search is then not narrowed by year.
  if (year > 0) address += fmt::format("&{}={}", isSeries ? "first_air_date_year" : "year", year);

  artwork answer;
  answer.mediaType = isSeries ? "tv" : "movie";
  searchReply reply;
  const auto st = getJSONWithin(ctx, address, wait, reply);
  noRoom = !st && st.error().is(kTmdbNoRoom);
  // Only a reply is a definite answer; a failure may pass, so the title is
  // asked for again next time.
  const bool definite = st.has_value();
  if (definite) logTmdbCut("search results", reply.left, kTmdbMaxResults);
  if (definite && !reply.results.empty()) {
    if (const tmdbHit* hit = pickConfidentHit(reply.results, title)) {
      answer.tmdbId = hit->id;
      answer.overview = hit->overview;
      answer.rating = hit->vote_average;
      answer.found = true;
      answer.poster = image("w342", hit->poster_path);
      answer.backdrop = image("w1280", hit->backdrop_path);
      answer.released = hit->release_date.empty() ? hit->first_air_date : hit->release_date;
      // Must come before the lock below, because it takes mu_ itself.
      if (!hit->genre_ids.empty()) loadGenresInBackground();
      // This lock ends with the enclosing block. Still holding it at the exclusive lock further
      // down would deadlock this thread.
      std::shared_lock lock(mu_);
      for (int64_t id : hit->genre_ids) {
        if (auto g = genres_.find(id); g != genres_.end()) answer.genres.push_back(g->second);
      }
    }
  }
  if (definite) {
    std::unique_lock lock(mu_);
    // Two threads may have missed the same key and both asked, so the entry can already exist and
    // is overwritten.
    if (cache_.size() < kCacheLimit) cache_.insert_or_assign(key, answer);
  }
  return answer;
}

void tmdbClient::enrich(const tq::ContextPtr& ctx, std::vector<card>& cards, size_t limit) {
  if (opt_.apiKey.empty()) return;
  std::vector<card*> todo;
  // `limit` counts positions, not lookups: with a limit of 10 and four games among the first ten
  // cards, at most six are looked up.
  for (size_t i = 0; i < cards.size() && i < limit; ++i) {
    if (cards[i].kind == "game" || cards[i].art.found) continue;
    todo.push_back(&cards[i]);
  }
  if (todo.empty()) return;
  // Each worker takes the next card until none is left; the helpers use
  // this frame's objects, so the group waits for them before it goes, also
  // when a lookup here throws.
  std::atomic<size_t> next{0};
  // Set once the gate had no room: waiting again would only hold the caller
  // for lookups that find none either.
  std::atomic<bool> full{false};
  auto work = [this, &ctx, &todo, &next, &full] {
    // fetch_add hands out each index once, so no two threads write the same card and `art` needs
    // no lock.
    for (size_t i; (i = next.fetch_add(1)) < todo.size();) {
      card* c = todo[i];
      bool noRoom = false;
      // With a zero wait, titles already in the cache are still answered.
      const auto wait = full.load() ? std::chrono::nanoseconds::zero() : opt_.limits.maxWait;
      c->art = lookupWaiting(ctx, c->title, c->year, c->isSeries, wait, noRoom);
      if (noRoom) full.store(true);
    }
  };
  // Declared after the objects the helpers refer to, so it is destroyed before them when an
  // exception leaves this function.
  tq::TaskGroup helpers;
  const size_t wanted = std::min<size_t>(kEnrichGate, todo.size()) - 1;
  for (size_t i = 0; i < wanted; ++i) {
    auto helper = lookups_.submit(work);
    if (!helper) break;  // every worker is taken: this thread does the rest
    helpers.add(*helper);
  }
  work();
  helpers.waitAll();
}

std::vector<discoverItm> tmdbClient::list(const tq::ContextPtr& ctx, std::string_view path) {
  // "/discover/movie?page=2" is continued with "&", "/movie/popular" with "?".
  const std::string address = opt_.base + std::string(path) +
                              (path.find('?') == std::string_view::npos ? "?" : "&") +
                              "api_key=" + tq::url::queryEscape(opt_.apiKey) + "&language=en-US";
  searchReply reply;
  if (!getJSON(ctx, address, reply)) return {};
  logTmdbCut("list results", reply.left, kTmdbMaxResults);
  std::vector<discoverItm> out;
  for (const auto& r : reply.results) {
    if (out.size() >= kListLimit) break;
    const std::string& title = r.title.empty() ? r.name : r.title;
    if (title.empty()) continue;
    discoverItm it;
    it.title = title;
    it.year = yearOf(r.release_date.empty() ? r.first_air_date : r.release_date);
    it.overview = r.overview;
    it.rating = r.vote_average;
    if (!r.media_type.empty()) {
      it.mediaType = r.media_type;
    } else {
      // Without a media_type the filled field decides: a title means film, even beside a name, and
      // a name alone means television.
      it.mediaType = (!r.title.empty() || r.name.empty()) ? "movie" : "tv";
    }
    it.poster = image("w342", r.poster_path);
    it.backdrop = image("w1280", r.backdrop_path);
    out.push_back(std::move(it));
  }
  return out;
}

std::optional<std::string> tmdbClient::genreName(int64_t id) {
  if (opt_.apiKey.empty()) return std::nullopt;
  // Called before taking the lock, which it needs itself. The load is not awaited, so an early
  // call can return nullopt for an id that a later call finds.
  loadGenresInBackground();
  std::shared_lock lock(mu_);
  if (auto it = genres_.find(id); it != genres_.end()) return it->second;
  return std::nullopt;
}

std::vector<int64_t> tmdbClient::genreIDs() {
  if (opt_.apiKey.empty()) return {};
  loadGenresInBackground();
  std::shared_lock lock(mu_);
  std::vector<int64_t> ids;
  ids.reserve(genres_.size());
  for (const auto& [id, name] : genres_) ids.push_back(id);
  return ids;
}

// The load starts only once the client is fully built, as its task uses the members through a
// plain `this`. The task does not keep the client alive; the destructor waits for it instead.
std::shared_ptr<tmdbClient> newTMDB(tmdbOptions options) {
  auto client = std::make_shared<tmdbClient>(std::move(options));
  client->loadGenresInBackground();
  return client;
}

}  // namespace tq::search
