/*
 * Turns three fixed queries into game shelves. discoverGames runs them side by side, and each one
 * goes through query to post, which gets a bearer token from accessToken before it sends. The
 * readJson overloads decode the answer, gameItems maps it, and the result lands in the slot of its
 * row, so the order of igdbRows holds whichever request ends first. dedupeShelves runs only once
 * the slots are filled, because what a later shelf may show depends on the earlier ones. The
 * shelves share one cached token, guarded by mu_.
 */
#include "search/metadata/igdb.h"

#include <fmt/format.h>

#include <set>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/sys/duration.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"

namespace tq::search {
namespace {

using json::ObjectReader;

struct tokenReply {
  std::string access_token;
  // A lifetime in seconds, not a point in time; accessToken adds it to the steady clock.
  int64_t expires_in = 0;
};
Status readJson(const json::Node& v, tokenReply& t) {
  return ObjectReader(v).field("access_token", t.access_token).field("expires_in", t.expires_in).done();
}

// Common head of the three queries; the trailing space separates it from the `where` that follows.
// A field added to the igdbGame reader must be requested here too, or its member keeps the
// default.
constexpr std::string_view kFields =
    "fields name,summary,total_rating,total_rating_count,first_release_date,cover.image_id,"
    "platforms.abbreviation,platforms.name; ";

}  // namespace

Status readJson(const json::Node& v, igdbCover& c) { return ObjectReader(v).field("image_id", c.image_id).done(); }

Status readJson(const json::Node& v, igdbPlatform& p) {
  return ObjectReader(v).field("abbreviation", p.abbreviation).field("name", p.name).done();
}

Status readJson(const json::Node& v, igdbGame& g) {
  return ObjectReader(v)
      .field("id", g.id)
      .field("name", g.name)
      .field("summary", g.summary)
      .field("total_rating", g.total_rating)
      .field("total_rating_count", g.total_rating_count)
      .field("first_release_date", g.first_release_date)
      .field("cover", g.cover)
      .field("platforms", json::capped(g.platforms, kIgdbMaxPlatforms))
      .done();
}

// The answer is a bare array, so the list is read from the node itself. `list` writes through to
// g.games, and g.left receives the tally that discoverGames checks for games cut by the limit.
Status readJson(const json::Node& v, igdbGames& g) {
  auto covered = [](const igdbGame& game) { return !game.cover.image_id.empty(); };
  auto list = json::capped(g.games, kIgdbMaxGames, covered, &g.left);
  return readJson(v, list);
}

// The rows hold string views into the three strings above them, so those must be static as well
// and be built first.
const std::vector<igdbRow>& igdbRows() {
  static const std::string top = std::string(kFields) +
                                 "where total_rating_count > 400 & game_type = 0; sort total_rating desc; limit 80;";
  static const std::string popular =
      std::string(kFields) +
      "where total_rating_count > 80 & game_type = 0 & first_release_date > %d; sort total_rating desc; limit 80;";
  // 978307200 is the first second of 2001 in UTC, so this shelf takes releases up to the end of
  // 2000.
  static const std::string classics =
      std::string(kFields) +
      "where total_rating_count > 120 & game_type = 0 & first_release_date < 978307200; sort total_rating desc; "
      "limit 80;";
  static const std::vector<igdbRow> rows{
      {"games-top", "Top rated games", top},
      {"games-popular", "Popular games right now", popular},
      {"games-classics", "Retro classics", classics},
  };
  return rows;
}

// opt_ is declared before http_ and so is filled first; the timeout must come from it, as
// `options` has been moved from by then.
igdbClient::igdbClient(igdbOptions options)
    : opt_(std::move(options)), http_(http::ClientOptions{.timeout = opt_.timeout}) {}

Result<std::string> igdbClient::accessToken(const ContextPtr& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock().steadyNow();
  // The steady clock keeps a change of the wall clock from prolonging or ending a token. At
  // exactly expires_ the token counts as stale.
  if (!token_.empty() && now < expires_) return token_;

  http::ClientRequest req;
  req.method = "POST";
  req.url = opt_.tokenURL;
  req.header.set("Content-Type", "application/x-www-form-urlencoded");
  // Built by hand: the form keeps the order client_id, client_secret,
  // grant_type rather than sorting its keys.
  req.body = "client_id=" + url::queryEscape(opt_.clientID) + "&client_secret=" + url::queryEscape(opt_.secret) +
             "&grant_type=client_credentials";
  auto resp = http_.send(ctx, req, kIgdbTokenBodyLimit);
  if (!resp) return fail(Error::wrap("igdb token", resp.error()));
  if (resp->status != 200) return failf("igdb token: status {}", resp->status);
  if (resp->truncated) return failf("igdb token: answer larger than {} bytes", kIgdbTokenBodyLimit);
  tokenReply reply;
  if (auto st = json::decodeFirst(resp->body, reply, json::budgetFor(kIgdbTokenBodyLimit)); !st) {
    return fail(Error::wrap("igdb token", st.error()));
  }
  token_ = reply.access_token;
  // The clock is read again so that the lifetime counts from the answer, not from before the
  // exchange. A lifetime of 3600 gives reuse for 3540 seconds; one of 60 expires at once, so the
  // token serves this call and the next call fetches another.
  expires_ = clock().steadyNow() + outsideSeconds(reply.expires_in) - kTokenMargin;
  return token_;
}

// Comparing by value matters when several shelves are refused with the same token: the first
// clears it and fetches a new one, and the others then find a different token here and use that.
void igdbClient::dropToken(const std::string& stale) {
  std::lock_guard<std::mutex> lock(mu_);
  // Another caller may already have replaced it; its fresh token stays.
  if (token_ == stale) {
    token_.clear();
    expires_ = {};
  }
}

Result<std::string> igdbClient::post(const ContextPtr& ctx, std::string_view endpoint, std::string_view text) {
  std::string address = opt_.base;
  if (address.empty() || address.back() != '/') address.push_back('/');
  address += endpoint;
  // At most two rounds: the token is fetched inside the loop, so the second round picks up the
  // replacement. A second 401 falls through to the status error below.
  for (int attempt = 0;; ++attempt) {
    auto token = accessToken(ctx);
    if (!token) return fail(token.error());
    http::ClientRequest req;
    req.method = "POST";
    req.url = address;
    req.header.set("Client-ID", opt_.clientID);
    req.header.set("Authorization", "Bearer " + *token);
    req.header.set("Accept", "application/json");
    req.body = std::string(text);
    auto resp = http_.send(ctx, req, kIgdbBodyLimit);
    if (!resp) return fail(Error::wrap(fmt::format("igdb {}", endpoint), resp.error()));
    if (resp->status == 401 && attempt == 0) {
      dropToken(*token);
      continue;
    }
    if (resp->status != 200) return failf("igdb {}: status {}", endpoint, resp->status);
    if (resp->truncated) return failf("igdb {}: answer larger than {} bytes", endpoint, kIgdbBodyLimit);
    return std::move(resp->body);
  }
}

std::vector<discoverItm> igdbClient::gameItems(const std::vector<igdbGame>& games) const {
  std::vector<discoverItm> out;
  for (const auto& g : games) {
    if (g.cover.image_id.empty()) continue;
    discoverItm it;
    it.title = g.name;
    it.year = igdbYear(g.first_release_date);
    it.poster = opt_.imageBase + "/t_cover_big/" + g.cover.image_id + ".jpg";
    it.overview = g.summary;
    // From 0..100 to 0..10: 93.5 becomes 9.35.
    it.rating = g.total_rating / 10;
    it.mediaType = "game";
    out.push_back(std::move(it));
  }
  return out;
}

std::vector<discoverRow> igdbClient::discoverGames(const ContextPtr& ctx) {
  if (!configured()) return {};
  const int64_t recent = threeYearsBefore(clock().now());
  const auto& rows = igdbRows();
  // One slot per row, sized before the threads start; each task writes only its own index, so the
  // slots need no lock.
  std::vector<discoverRow> shelves(rows.size());
  // Joined before the slots go; a shelf whose thread cannot start is
  // fetched by a thread that did.
  forEachBounded("igdb shelf", rows.size(), rows.size(), [&](size_t i) {
    const igdbRow& row = rows[i];
    const std::string text = text::replaceAll(row.query, "%d", std::to_string(recent));
    igdbGames answer;
    if (auto st = query(ctx, "games", text, answer); !st) {
      logf("discover {}: {}", row.key, st.error().text());
      // The slot stays without items, and dedupeShelves drops it.
      return;
    }
    if (answer.left.cut > 0) {
      logf("discover {}: {} games past the first {} were left out", row.key, answer.left.cut, kIgdbMaxGames);
    }
    shelves[i] = discoverRow{std::string(row.title), std::string(row.key), gameItems(answer.games)};
  });
  return dedupeShelves(std::move(shelves));
}

std::vector<discoverRow> dedupeShelves(std::vector<discoverRow> shelves) {
  std::set<std::string> seen;
  std::vector<discoverRow> out;
  for (auto& shelf : shelves) {
    std::vector<discoverItm> kept;
    for (auto& it : shelf.items) {
      // The title is recorded before the cut below, so a game that is cut here still keeps its
      // duplicates out of later shelves.
      if (!seen.insert(text::toLower(it.title)).second) continue;
      kept.push_back(std::move(it));
    }
    if (kept.size() > igdbClient::kShelfLimit) kept.resize(igdbClient::kShelfLimit);
    if (kept.empty()) continue;
    out.push_back(discoverRow{std::move(shelf.title), std::move(shelf.key), std::move(kept)});
  }
  return out;
}

int64_t igdbYear(int64_t seconds) {
  // 0 stands for no known year, which also covers dates before 1970.
  if (seconds <= 0) return 0;
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
  return static_cast<int>(std::chrono::year_month_day(days).year());
}

int64_t threeYearsBefore(SystemTime now) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(now);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  // A 29 February three years back rolls over to 1 March, as calendar
  // arithmetic on the day number does.
  const year_month_day back = ymd - years(3);
  const sys_days backDay =
      sys_days(back.year() / back.month() / 1) + (static_cast<unsigned>(back.day()) - 1) * days(1);
  // Puts the time of day back, which the step to whole days had removed.
  return (backDay + (secs - day)).time_since_epoch().count();
}

}  // namespace tq::search
