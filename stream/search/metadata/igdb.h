// The IGDB client: the three game shelves of the home screen, read from
// IGDB's version 4 interface with a Twitch application token obtained by the
// client-credentials grant and cached until shortly before it expires.
// Thread-safety: one client serves any number of callers; one mutex guards
// the cached token and is held across the token exchange, so concurrent
// callers wait for one exchange instead of each making their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "search/base/addresses.h"
#include "search/model/shelf.h"

namespace tq::search {


struct igdbCover {
  std::string image_id;
};

struct igdbPlatform {
  std::string abbreviation;
  std::string name;
};

// One game of an IGDB answer.
struct igdbGame {
  int64_t id = 0;
  std::string name;
  std::string summary;
  double total_rating = 0;  // 0 to 100
  int64_t total_rating_count = 0;
  int64_t first_release_date = 0;  // Unix seconds
  igdbCover cover;
  std::vector<igdbPlatform> platforms;
};

// A `games` answer: the games with a cover, at most kIgdbMaxGames.
struct igdbGames {
  std::vector<igdbGame> games;
  json::ListTally left;
};

Status readJson(const json::Node& v, igdbCover& c);
Status readJson(const json::Node& v, igdbPlatform& p);
Status readJson(const json::Node& v, igdbGame& g);
Status readJson(const json::Node& v, igdbGames& g);

// One fixed game shelf: its key, title and the query text for `games`.
struct igdbRow {
  std::string_view key;
  std::string_view title;
  std::string_view query;  // "%d" (popular shelf only) is the time three years ago
};

// The game shelves in display order.
const std::vector<igdbRow>& igdbRows();

// The most of one IGDB answer that is read: a shelf asks for 80 games of a
// few fields each, some 150 KiB at the most, and IGDB answers at most 500.
inline constexpr size_t kIgdbBodyLimit = 2u << 20;
// The most of a token answer, a few hundred bytes in practice.
inline constexpr size_t kIgdbTokenBodyLimit = 64u << 10;
// The most games kept of one answer (IGDB's own most per query); games
// without a cover, which no shelf shows, are left out as they are read.
inline constexpr size_t kIgdbMaxGames = 500;
// The most platforms kept of one game, more than any game was released on.
inline constexpr size_t kIgdbMaxPlatforms = 200;

struct igdbOptions {
  std::string clientID;
  std::string secret;
  std::string base{kIgdbBase};  // the version 4 interface; endpoints follow a "/"
  std::string tokenURL{kTwitchTokenURL};
  std::string imageBase{kIgdbImageBase};
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);  // whole request
  const Clock* clock = nullptr;  // nullptr: the system clock
};

class igdbClient {
 public:
  // A shelf keeps at most this many games after de-duplication.
  static constexpr size_t kShelfLimit = 24;
  // A token is dropped this long before the lifetime Twitch gave it ends.
  static constexpr std::chrono::seconds kTokenMargin{60};

  explicit igdbClient(igdbOptions options);
  igdbClient(const igdbClient&) = delete;
  igdbClient& operator=(const igdbClient&) = delete;

  // Both credentials are set; without them the client makes no request.
  bool configured() const { return !opt_.clientID.empty() && !opt_.secret.empty(); }

  // The cached token while it is fresh, else a new one from the token
  // endpoint ("igdb token: ..." errors leave the cache as it was).
  Result<std::string> accessToken(const ContextPtr& ctx);

  // One IGDB request: the query text POSTed to base + "/" + endpoint, a 200
  // answer decoded as JSON into `out`. A 401 means IGDB no longer takes the
  // cached token (revoked before its stated end): it is dropped and the
  // request is made once more with a fresh one.
  template <class T>
  Status query(const ContextPtr& ctx, std::string_view endpoint, std::string_view text, T& out) {
    auto body = post(ctx, endpoint, text);
    if (!body) return fail(body.error());
    return json::decodeFirst(*body, out, json::budgetFor(kIgdbBodyLimit));
  }

  // The game shelves in igdbRows order, de-duplicated; a shelf that fails is
  // logged ("discover <key>: <error>") and left out. Empty without
  // credentials.
  std::vector<discoverRow> discoverGames(const ContextPtr& ctx);

  // Shelf entries of an answer, games without a cover left out.
  std::vector<discoverItm> gameItems(const std::vector<igdbGame>& games) const;

 private:
  Result<std::string> post(const ContextPtr& ctx, std::string_view endpoint, std::string_view text);
  // Forgets the cached token when it is still `stale`.
  void dropToken(const std::string& stale);
  const Clock& clock() const { return opt_.clock ? *opt_.clock : systemClock(); }

  const igdbOptions opt_;
  http::HttpClient http_;
  std::mutex mu_;  // guards token_ and expires_; held across the exchange
  std::string token_;
  std::chrono::steady_clock::time_point expires_{};
};

// Drops every game whose lower-cased title an earlier place (of this or an
// earlier shelf) already holds, cuts each shelf to kShelfLimit and leaves out
// shelves without games. Titles past the cut still count as seen.
std::vector<discoverRow> dedupeShelves(std::vector<discoverRow> shelves);

// The UTC calendar year of Unix seconds above 0; 0 otherwise.
int64_t igdbYear(int64_t seconds);

// The Unix seconds three calendar years before `now`.
int64_t threeYearsBefore(SystemTime now);

}  // namespace tq::search
