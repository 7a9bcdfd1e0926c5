// The search endpoint: /api/search answers from the result cache or from a
// progressive search job, and /api/search/updates (the same handler with a
// `job` parameter) answers a job's growing result until it is complete.
// The pipeline pieces (the collected answer of a search or of a job, the
// recent cards of the cache, the merge and the per-system deepening) are
// public so that other searches (shelves, the warmer, suggestions) use the
// same road.
//
// Thread-safety: every function may run on many request threads at once; they
// share only what their dependency records point to, which guards itself. Each call works on
// its own copies of the cards; no job lock and cache lock are held together.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/answer_builds.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "search/base/json_reply.h"
#include "search/model/card.h"
#include "search/model/result_cache.h"
#include "search/search/device.h"
#include "search/search/filter.h"
#include "search/search/rendered_hits.h"
#include "search/search/search_job.h"

namespace tq::search {

struct authConfig;
class renderedHits;

// What the search routes use: the sources of their jobs (the result cache
// among them), the job store, the encoded hits, the sign-in configuration
// and the bound on large answers being built. Pointers into the one server
// record (or a test's stand-ins); none is null but `builds` (null: no
// bound).
struct searchDeps {
  jobSources sources;
  jobStore* jobs = nullptr;
  renderedHits* hits = nullptr;
  const authConfig* auth = nullptr;
  http::AnswerBuilds* builds = nullptr;
};

// The longest query a search uses, in bytes.
inline constexpr size_t kMaxQueryBytes = 128;
// How many recent cards of the cache top up one answer.
inline constexpr size_t kRecentLimit = 60;
// How long a search waits for its job's first wave.
inline constexpr std::chrono::milliseconds kFirstWaveWait{200};
// How long a client waits before polling a running job again.
inline constexpr int64_t kRetryMs = 400;
// Cache entries stored within this window feed the recent cards.
inline constexpr std::chrono::hours kRecentWindow{6};

// What the reply writer is told besides the cards.
struct searchState {
  std::string cache;  // X-Cache: "HIT", "PARTIAL", "MISS" or "JOB"
  std::string job;    // the job id, or empty
  bool pending = false;
  std::optional<sourceStates> sources;
  bool partial = false;
  // The job pool had no room for the search: it ran nothing, and the answer
  // is the server's busy one.
  bool refused = false;
};

// A collected answer before the device profile, the filters and the sort.
struct searchOutcome {
  CardListPtr cards;  // never null
  searchState state;
  std::string query;  // the query to show (a poll shows the job's)
  // The place its cards were copied under, kept until they are rendered.
  http::AnswerBuilds::Build build;
};

// Takes a place to build an answer of about `bytes` in (see
// http::AnswerBuilds::enter); nothing when none came, the request having
// been answered.
using buildEntry = std::function<std::optional<http::AnswerBuilds::Build>(size_t bytes)>;

// The language rules of the music search, for filters and facets.
const languageRules& searchLanguages();

// The query of a request: trimmed and cut to its first 128 bytes.
std::string searchQuery(std::string_view raw);

// True when the lower-cased title holds every term as a substring.
bool titleHasAll(std::string_view lowerTitle, const std::vector<std::string>& terms);

// Up to `limit` cards from cache entries stored in the last 6 hours (fresh or
// expired, any key family) whose titles hold every word of the query; cards
// of another domain are skipped when a kind is given. Keys are unique.
std::vector<card> localCards(const ResultCache* cache, std::string_view query, std::string_view kind, size_t limit);

// `first` followed by the cards of `then` whose non-empty key is not taken
// yet; cards without a key are all kept.
std::vector<card> mergeCards(std::vector<card> first, const std::vector<card>& then);

// Adds the archive results restricted to the filters' systems (cached under
// the archive key plus the systems), then the Vimm's Lair games of those
// systems. Never fails: an archive failure is logged and only the archive
// part is skipped, so the local catalogue still adds its games.
std::vector<card> deepenBySystem(const jobSources& sources, const ContextPtr& ctx, std::string_view q, std::string_view kind,
                                 const filters& f, std::vector<card> cards);

// The answer of one search from the cache or a job, deepened by system.
// Waits up to 200 milliseconds for the job's first wave; nullopt when ctx
// ended first (the job runs on). The cards are copied under the place
// `enter` gives (nullopt when it gives none), after every outside call. A
// job the pool refused gives a refused outcome without cards, at once.
std::optional<searchOutcome> collectSearch(const searchDeps& deps, const ContextPtr& ctx, const std::string& query,
                                           const filters& f, const buildEntry& enter);
// The answer of a poll of a known job, deepened by system, copied as
// collectSearch copies.
std::optional<searchOutcome> collectJob(const jobSources& sources, const ContextPtr& ctx, const searchJob& job,
                                        const filters& f, const buildEntry& enter);

// The encoded reply (with its closing line feed), and its sending with the
// X-Cache header, privately when the owner asks or the answer is pending.
OwnedJSON renderSearch(std::string_view query, const filters& f, const deviceProfile* profile,
                       const std::vector<card>& cards, const searchState& state);
void sendSearch(http::ResponseWriter& w, const searchState& state, bool ownerView, OwnedJSON body);

// The one reply writer of both routes: the device profile, facets and total,
// then the filters and sort; private when the owner asks or the answer is
// still pending; the busy answer (http::writeBusy) for a refused search. Rendered under the outcome's place (taken through `enter`
// when it holds none and the cards turn out many), which goes back, with
// the cards, before the bytes are sent.
void respondSearch(http::ResponseWriter& w, const buildEntry& enter, searchOutcome out, const filters& f,
                   const deviceProfile* profile, bool ownerView);

// Both routes: a `job` parameter makes the request a poll.
void handleSearch(const searchDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleSearchCollect(const searchDeps& deps, http::ResponseWriter& w, http::Request& r, std::string_view id);
// /api/search where it may not block: answers only a cache hit whose
// encoded answer is already stored (the bytes handleSearch would send), when
// whether the caller is the owner is known without the identity provider;
// declines (false, nothing written) for everything else.
bool attemptCachedSearch(const searchDeps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace tq::search
