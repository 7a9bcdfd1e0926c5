// The TMDB client: artwork and facts for film and television cards, TMDB
// lists as shelf entries, and the film and television genre names. One client
// lives as long as the server; with an empty key it exists but answers empty.
// Thread-safe: one reader/writer lock guards the artwork cache and the genre
// map, and no lock is held during a request. The genre names load on a task
// of the client's own, one load at a time; nothing that reads them waits for
// TMDB. Every call to TMDB passes the client's one tmdbGate, so the process
// as a whole stays within TMDB's rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/task_pool.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "search/base/addresses.h"
#include "search/metadata/tmdb_gate.h"
#include "search/model/card.h"
#include "search/model/shelf.h"

namespace tq::search {

// One result of a TMDB search or list reply.
struct tmdbHit {
  int64_t id = 0;
  std::string title;  // films
  std::string name;   // television
  std::string overview;
  std::string poster_path;
  std::string backdrop_path;
  double vote_average = 0;
  std::string release_date;
  std::string first_air_date;
  std::vector<int64_t> genre_ids;
  std::string media_type;  // list replies only
};

tq::Status readJson(const tq::json::Node& v, tmdbHit& h);

// The error of a call that found no room in the gate (it never reached TMDB).
inline constexpr tq::ErrorKind kTmdbNoRoom{"tmdb: no room for another call"};

// The most of one TMDB answer that is read. Its largest answers (a page of
// twenty results, a genre list) run to tens of kilobytes; a longer body
// fails the call rather than being held.
inline constexpr size_t kTmdbBodyLimit = 1u << 20;
// The most results kept of one answer: TMDB pages hold 20.
inline constexpr size_t kTmdbMaxResults = 100;
// The most genres kept of one genre list: TMDB has about twenty a list.
inline constexpr size_t kTmdbMaxGenres = 1000;

// Logs a list of a TMDB answer cut at its cap; `what` names the list.
void logTmdbCut(std::string_view what, const tq::json::ListTally& left, size_t max);

struct tmdbOptions {
  std::string apiKey;  // empty: TMDB is off
  std::string base = std::string(kTmdbBase);
  // Prefix of sized images: a poster is this + "w342" + its path.
  std::string imageBase = std::string(kTmdbImageBase);
  std::chrono::nanoseconds timeout = std::chrono::seconds(8);
  const tq::Clock* clock = nullptr;  // nullptr: the system clock
  // Artwork lookups running at once over every enrich call (the workers'
  // bound); a call whose helpers find no free worker does its lookups itself.
  size_t lookupThreads = 12;
  // The bound on calls to TMDB.
  tmdbLimits limits{};
};

// The year of a TMDB date: the leading digits of its first four characters,
// 0 when there are none or the date is too short.
int64_t yearOf(std::string_view date);

class tmdbClient {
 public:
  // The most lookup answers kept; later answers are returned but not stored.
  static constexpr size_t kCacheLimit = 4000;
  // At most this many lookups of one enrich call run at once.
  static constexpr int kEnrichGate = 6;
  // A genre list that failed is asked for again no sooner than this.
  static constexpr std::chrono::seconds kGenreRetry{60};
  // A list yields at most this many entries.
  static constexpr size_t kListLimit = 20;

  // Builds the client without loading the genres (see newTMDB).
  explicit tmdbClient(tmdbOptions options);
  // Cancels a genre load in flight and waits for its task, so no task of
  // the client outlives it.
  ~tmdbClient();
  tmdbClient(const tmdbClient&) = delete;
  tmdbClient& operator=(const tmdbClient&) = delete;

  const std::string& apiKey() const { return opt_.apiKey; }
  // The interface address, without trailing "/".
  const std::string& base() const { return opt_.base; }

  // Loads the film and then the television genre names on the calling
  // thread; a list already loaded is not asked for again. Where both lists
  // name one id, the television name is kept whichever answered first. A
  // list that fails stays missing until a later use retries it.
  void loadGenres();
  // Starts loadGenres on the client's task and returns at once; does
  // nothing without a key, when both lists are loaded, while a load is
  // queued or running, or within kGenreRetry of the last load's start.
  void loadGenresInBackground();
  // True while a background genre load is queued or running.
  bool genreLoadPending() const;
  // Calls waiting for room in the gate (for tests).
  size_t waitingForRoom() const { return gate_.waiting(); }

  // One GET decoded as JSON into `out`, once the gate has room (a short
  // wait at most). Transport failures (time-out and the context's end
  // included) come back as errors, a status other than 200 as "tmdb status
  // N", no room as kTmdbNoRoom. A 429 pauses every call for its Retry-After.
  // The key never appears in an error text.
  template <class T>
  tq::Status getJSON(const tq::ContextPtr& ctx, const std::string& address, T& out) {
    return getJSONWithin(ctx, address, opt_.limits.maxWait, out);
  }

  // The artwork of one title. Definite answers (a confident hit, or a reply
  // with no confident hit) are remembered; failed requests, and lookups
  // that found no room in the gate, are not.
  artwork lookup(const tq::ContextPtr& ctx, std::string_view title, int64_t year, bool isSeries);

  // Fills `art` of the first `limit` cards that are not games and have no
  // found artwork, at most kEnrichGate at a time (the calling thread and up
  // to kEnrichGate - 1 helpers of the client's bounded pool); returns when
  // all are done, and on every way out only once no helper is left running.
  // Once one lookup found no room in the gate, the rest of the call waits
  // for none: their cards go without artwork this time, as after a failed
  // lookup. The caller must not touch the cards meanwhile.
  void enrich(const tq::ContextPtr& ctx, std::vector<card>& cards, size_t limit);

  // A TMDB list or discover path (with or without its own query) as at most
  // kListLimit shelf entries; empty on any failure. Does not check the key.
  std::vector<discoverItm> list(const tq::ContextPtr& ctx, std::string_view path);

  // The name of a genre id; nullopt without a key or for an unknown id.
  // Answers from memory; a list still missing is retried in the background.
  std::optional<std::string> genreName(int64_t id);
  // Every known genre id in ascending order; empty without a key. Answers
  // from memory like genreName.
  std::vector<int64_t> genreIDs();

 private:
  enum class GenreList { movie = 0, tv = 1 };

  // getJSON, waiting at most `wait` for room in the gate.
  template <class T>
  tq::Status getJSONWithin(const tq::ContextPtr& ctx, const std::string& address, std::chrono::nanoseconds wait,
                           T& out) {
    auto body = fetch(ctx, address, wait);
    if (!body) return tq::fail(body.error());
    return tq::json::decodeFirst(*body, out, tq::json::budgetFor(kTmdbBodyLimit));
  }
  tq::Result<std::string> fetch(const tq::ContextPtr& ctx, const std::string& address, std::chrono::nanoseconds wait);
  // lookup, waiting at most `wait` for room; `noRoom` tells that none came.
  artwork lookupWaiting(const tq::ContextPtr& ctx, std::string_view title, int64_t year, bool isSeries,
                        std::chrono::nanoseconds wait, bool& noRoom);
  // Asks for one list unless it is loaded; stores it on success.
  void loadGenreList(GenreList which);
  std::string image(std::string_view size, std::string_view path) const;
  const tq::Clock& clock() const;

  tmdbOptions opt_;
  tq::http::HttpClient http_;
  tmdbGate gate_;
  tq::TaskPool lookups_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, artwork> cache_;
  // Both lists merged, the television name winning for an id in both.
  std::map<int64_t, std::string> genres_;
  // Each list as it answered, kept so that the merge does not depend on
  // which list loaded first.
  std::map<int64_t, std::string> genreLists_[2];
  bool genreLoaded_[2] = {false, false};
  bool genreBusy_ = false;  // a background load is queued or running
  std::optional<std::chrono::steady_clock::time_point> genreLastTry_;
  tq::TaskHandle genreTask_;
  // Ends a genre request in flight when the client goes.
  const tq::ContextPtr stop_ = tq::Context::withCancel(tq::Context::background());
  // One worker, no queue: at most one genre load exists at a time.
  tq::TaskPool genreLoader_{"tmdb genres", 1, 0};
};

// Builds the client; with a key it starts loading the genre names in the
// background (loadGenresInBackground).
std::shared_ptr<tmdbClient> newTMDB(tmdbOptions options);

// Title matching of TMDB hits: lower-case ASCII letters and digits, every
// other character one blank.
std::string normaliseForMatch(std::string_view text);
// The normalised words longer than two characters, in order.
std::vector<std::string> significantWords(std::string_view text);
// Every wanted word occurs in the normalised candidate.
bool titleConfident(std::string_view candidate, const std::vector<std::string>& wanted);
// The first hit whose title (or name) is confident, or nullptr.
const tmdbHit* pickConfidentHit(const std::vector<tmdbHit>& hits, std::string_view wanted);

}  // namespace tq::search
