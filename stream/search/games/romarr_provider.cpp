/*
 * Presents a Romarr server as a provider of games. Each operation asks the server afresh through
 * the client and turns the reply into items whose ids carry what a later call needs: a release id
 * leads to a grab, a game id to a status, a description or a request. Where the queue and the
 * wanted list are both consulted, the queue is read first. Failed calls are returned as errors,
 * except in Health, which turns them into a state.
 */
#include "search/games/romarr_provider.h"

#include <set>

#include <fmt/format.h>

#include "platform/http/server_redirect.h"
#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/base/schema.h"
#include "search/games/romarr_ids.h"

namespace tq::search {

namespace {

search::Health health(std::string_view state, std::string version, std::string detail) {
  return search::Health{std::string(state), std::move(version), std::move(detail)};
}

// An empty domain means no filter; only a named domain other than games makes Search and Library
// return an empty list without a call.
bool otherDomain(std::string_view domain) { return !domain.empty() && !sameDomain(domain, "game"); }

// The dependency problems of a status answer, in the order the owner reads them.
std::vector<std::string> problems(const romarrSystemStatus& s) {
  std::vector<std::string> out;
  if (!s.prowlarr) out.push_back("Prowlarr unreachable");
  if (!s.qbittorrent) out.push_back("qBittorrent unreachable");
  if (!s.romm) out.push_back("RomM unreachable");
  for (const romarrLibrary& l : s.libraries) {
    if (!l.ok) out.push_back("library " + l.name + " unreachable");
  }
  for (const romarrClientStatus& c : s.clients) {
    // A download client that is not configured reports ok as false too, so it counts as a problem
    // only when configured.
    if (c.configured && !c.ok) out.push_back("download client " + c.name + " unreachable");
  }
  // Three cases are quiet here: no such section in the record, one not configured, and one that is
  // ok.
  if (s.ggrequestz && s.ggrequestz->configured && !s.ggrequestz->ok) out.push_back("GG Requestz unreachable");
  return out;
}

// A queue or wanted entry is the game of an id when platform and name match
// without regard to case. Ids are built from trimmed values, so the entry's
// are trimmed too: an entry listed with a stray blank still finds its own id.
bool sameGame(const romarrGame& game, std::string_view platform, std::string_view name) {
  return text::equalFold(text::trimSpace(platform), game.platform) && text::equalFold(text::trimSpace(name), game.name);
}

// State and Overview are left to the caller. The game comes before the platform here but after it
// in romarrGameID; both are strings, so a swap would still compile.
MediaItem gameItem(std::string_view providerId, const std::string& game, const std::string& platform) {
  MediaItem item;
  item.CanonicalID = romarrGameID(platform, game);
  item.Domain = "game";
  item.Type = "game";
  item.Title = game;
  item.Subtitle = platform;
  item.ProviderID = std::string(providerId);
  item.ProviderItemID = game + "|" + platform;
  return item;
}

}  // namespace

// id_ is stamped on the items as ProviderID and names the provider in the log of cut lists.
romarrProvider::romarrProvider(const romarrConfig& cfg)
    : c_(cfg), id_(cfg.ID.empty() ? "romarr" : cfg.ID), name_(romarrName(cfg)) {}

romarrProviderPtr newRomarrProvider(const romarrConfig& cfg) { return std::make_shared<romarrProvider>(cfg); }

std::vector<std::string> romarrProvider::Capabilities() const {
  return {"health", "search", "details", "library", "libraryStatus", "request", "activity"};
}

std::vector<std::string> romarrProvider::Domains() const { return {"game"}; }

std::vector<std::string> romarrProvider::Roles() const { return {"acquisition", "indexer", "library"}; }

// Goes from configuration to connection to content and stops at the first trouble. A missing key
// or address is reported without a call.
search::Health romarrProvider::Health(const ContextPtr& ctx) {
  if (c_.apiKey().empty()) {
    return health(HealthNotConfigured, "", "no API key set for " + name_ + " \u2014 copy it from its Settings page");
  }
  if (c_.baseURL().empty()) return health(HealthNotConfigured, "", "no address set for " + name_);
  romarrSystemStatus status;
  if (auto st = c_.get(ctx, "/api/v1/system/status", {}, kGameRecordLimit, &status); !st) {
    const int code = gameHTTPStatus(st.error());
    // Code 0 means there is no HTTP status to judge by, so the server counts as unreachable. A
    // refused redirect gets its own text in place of the general one.
    if (code == 0) {
      return health(HealthUnreachable, "",
                    http::refusedRedirectOr(st.error(), "could not reach " + name_ + " at " + c_.baseURL()));
    }
    if (code == 401 || code == 403) return health(HealthAuthFailed, "", "the API key for " + name_ + " was rejected");
    // Something speaks HTTP at this address but does not offer this path or method, which points
    // to a wrong URL more than to a failing server.
    if (code == 404 || code == 405 || code == 410) {
      return health(HealthIncompatible, "",
                    "this address answers, but does not speak the " + name_ + " API \u2014 check the URL");
    }
    return health(HealthDegraded, "", fmt::format("{} answered its status check with HTTP {}", name_, code));
  }
  // Must come before the dependency check: the flags default to false, so a reply from some other
  // JSON service would otherwise read as Prowlarr, qBittorrent and RomM all being unreachable.
  if (text::trimSpace(status.version).empty()) {
    return health(HealthIncompatible, "", name_ + " did not report a version we can read");
  }
  std::vector<std::string> found = problems(status);
  if (found.empty()) return health(HealthHealthy, status.version, "");
  // The version is still reported, with a detail such as "Prowlarr unreachable; RomM unreachable".
  return health(HealthDegraded, status.version, text::join(found, "; "));
}

// Shared by Search and Details, so a release looks the same in both. Its id holds Romarr's
// candidate id, which Request cuts out again for the grab.
MediaItem romarrCandidateItem(std::string_view providerId, const romarrCandidate& candidate) {
  MediaItem item;
  item.CanonicalID = std::string(kRomarrReleasePrefix) + candidate.id;
  item.Domain = "game";
  item.Type = "release";
  item.Title = candidate.title;
  // A rejected candidate from "Foo" reads "Foo · below the bar"; trimming drops the leading blank
  // when the indexer is empty.
  item.Subtitle =
      candidate.accepted ? candidate.indexer : std::string(text::trimSpace(candidate.indexer + " \u00b7 below the bar"));
  item.Overview = text::join(candidate.reasons, ", ");
  item.ProviderID = std::string(providerId);
  item.ProviderItemID = candidate.id;
  item.State = std::string(StateMissing);
  return item;
}

Result<std::vector<MediaItem>> romarrProvider::Search(const ContextPtr& ctx, std::string_view query,
                                                      std::string_view domain) {
  const std::string_view game = text::trimSpace(query);
  if (otherDomain(domain) || game.empty()) return std::vector<MediaItem>{};
  romarrReleasePage page;
  if (auto st = c_.get(ctx, "/api/v1/release", {{"game", {std::string(game)}}}, kGameListLimit, &page); !st) {
    return tq::fail(st.error());
  }
  gameLogCut(id_, "/api/v1/release", page.itemsLeftOut);
  std::vector<MediaItem> items;
  items.reserve(page.items.size());
  // Rejected candidates are kept as well, in Romarr's order.
  for (const romarrCandidate& c : page.items) items.push_back(romarrCandidateItem(id_, c));
  return items;
}

// Both lists must load: if the wanted list fails, the queue already read is dropped and the error
// returned.
Result<std::vector<MediaItem>> romarrProvider::Library(const ContextPtr& ctx, std::string_view domain) {
  if (otherDomain(domain)) return std::vector<MediaItem>{};
  auto queue = c_.queue(ctx);
  if (!queue) return tq::fail(queue.error());
  auto wanted = c_.wanted(ctx);
  if (!wanted) return tq::fail(wanted.error());
  std::vector<MediaItem> items;
  std::set<std::string> queued;
  for (const romarrQueueItem& q : *queue) {
    MediaItem item = gameItem(id_, q.game, q.platform);
    item.Overview = q.detail;
    item.State = romarrLibraryState(q.state);
    // The id has to be recorded before the item is moved into the list.
    queued.insert(item.CanonicalID);
    items.push_back(std::move(item));
  }
  for (const romarrWantedItem& w : *wanted) {
    MediaItem item = gameItem(id_, w.game, w.platform);
    // A game both queued and wanted is listed once, with its queue state. Repeats within either
    // list are not removed.
    if (queued.count(item.CanonicalID) != 0) continue;
    item.Overview = w.last_error;
    item.State = std::string(StateRequested);
    items.push_back(std::move(item));
  }
  return items;
}

// An id that is not a game id, a release id included, is unknown without any call. The first match
// in the queue answers at once, so the wanted list is fetched only when the queue has none.
Result<LibraryState> romarrProvider::LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) {
  const std::optional<romarrGame> game = parseRomarrGameID(canonicalId);
  if (!game) return std::string(StateUnknown);
  auto queue = c_.queue(ctx);
  if (!queue) return tq::fail(queue.error());
  for (const romarrQueueItem& q : *queue) {
    if (sameGame(*game, q.platform, q.game)) return romarrLibraryState(q.state);
  }
  auto wanted = c_.wanted(ctx);
  if (!wanted) return tq::fail(wanted.error());
  for (const romarrWantedItem& w : *wanted) {
    if (sameGame(*game, w.platform, w.game)) return std::string(StateRequested);
  }
  return std::string(StateUnknown);
}

Result<gameDetails> romarrProvider::Details(const ContextPtr& ctx, std::string_view canonicalId) {
  const std::optional<romarrGame> game = parseRomarrGameID(canonicalId);
  if (!game) {
    return tq::fail(tq::Error(kForeignGameID, fmt::format("{} can only describe a game+platform, not {}", name_,
                                                          text::goQuote(canonicalId))));
  }
  url::Values query = {{"game", {game->name}}};
  // Without a platform the parameter is left out, and the search goes by name alone.
  if (!game->platform.empty()) query["platform"] = {game->platform};
  romarrReleasePage page;
  if (auto st = c_.get(ctx, "/api/v1/release", query, kGameListLimit, &page); !st) return tq::fail(st.error());
  gameLogCut(id_, "/api/v1/release", page.itemsLeftOut);

  gameDetails out;
  // The id is returned exactly as asked for, not rebuilt, so the caller can match it to its
  // request.
  out.item.CanonicalID = std::string(canonicalId);
  out.item.Domain = "game";
  out.item.Type = "game";
  out.item.Title = game->name;
  out.item.Subtitle = game->platform;
  out.item.Overview = fmt::format("{} release(s) found, {} acceptable", page.found, page.accepted);
  // The first item is called the best on the strength of Romarr's order; nothing is sorted here.
  // With 12 found and 3 accepted the text is "12 release(s) found, 3 acceptable; best: " and that
  // title.
  if (!page.items.empty()) out.item.Overview += "; best: " + page.items.front().title;
  out.item.ProviderID = id_;
  out.children.reserve(page.items.size());
  for (const romarrCandidate& c : page.items) out.children.push_back(romarrCandidateItem(id_, c));
  return out;
}

// A release id grabs that very release; anything else asks Romarr to obtain a game on a platform.
Result<RequestResult> romarrProvider::Request(const ContextPtr& ctx, const MediaItem& item,
                                              const RequestOptions& /*options*/) {
  const std::string& id = item.CanonicalID;
  romarrRequestResult answer;
  // A bare prefix with no candidate id after it takes the other branch, where the item's title and
  // subtitle are used.
  if (id.starts_with(kRomarrReleasePrefix) && id.size() > kRomarrReleasePrefix.size()) {
    const romarrGrabBody body{id.substr(kRomarrReleasePrefix.size())};
    if (auto st = c_.postJSON(ctx, "/api/v1/release/grab", body, kGameRecordLimit, &answer); !st) {
      return tq::fail(st.error());
    }
  } else {
    romarrGameBody body;
    if (auto game = parseRomarrGameID(id)) {
      body.game = std::string(text::trimSpace(game->name));
      body.platform = std::string(text::trimSpace(game->platform));
    } else {
      // Title and Subtitle hold game and platform in the items gameItem builds, so they stand in
      // when the id cannot be parsed.
      body.game = std::string(text::trimSpace(item.Title));
      body.platform = std::string(text::trimSpace(item.Subtitle));
    }
    // A game id may have an empty platform; such a request stops here, before anything is posted.
    if (body.game.empty() || body.platform.empty()) {
      return tq::failf("{} needs a game and a platform to obtain {}", name_, text::goQuote(id));
    }
    if (auto st = c_.postJSON(ctx, "/api/request", body, kGameRecordLimit, &answer); !st) return tq::fail(st.error());
  }
  // A refusal by Romarr is a successful result holding false and a reason; an error means the call
  // itself failed or could not be made.
  if (answer.ok) return RequestResult{true, answer.release.empty() ? "accepted" : "grabbed " + answer.release};
  return RequestResult{false, answer.error.empty() ? "Romarr did not accept the request" : answer.error};
}

// Unlike Library, this keeps wanted entries that are also queued, so one game can appear twice
// under the same id.
Result<std::vector<ActivityItem>> romarrProvider::Activity(const ContextPtr& ctx) {
  auto queue = c_.queue(ctx);
  if (!queue) return tq::fail(queue.error());
  auto wanted = c_.wanted(ctx);
  if (!wanted) return tq::fail(wanted.error());
  std::vector<ActivityItem> items;
  items.reserve(queue->size() + wanted->size());
  for (const romarrQueueItem& q : *queue) {
    items.push_back(ActivityItem{romarrGameID(q.platform, q.game), q.game, "game", id_, romarrStage(q.state), 0,
                                 q.detail});
  }
  for (const romarrWantedItem& w : *wanted) {
    // Wanted entries carry no state of their own, so the stage is fixed, and the last error serves
    // as the detail.
    items.push_back(ActivityItem{romarrGameID(w.platform, w.game), w.game, "game", id_, "searching", 0, w.last_error});
  }
  return items;
}

}  // namespace tq::search
