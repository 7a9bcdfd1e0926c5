/*
 * Turns a RomM server's replies into the health reports, library items and title details of the
 * provider interfaces. Reads go through the client in c_, which looks after the token, and each
 * ROM record becomes a MediaItem in toItem. Health sorts failures by HTTP status into states,
 * whereas the other reads pass errors on, except that a missing ROM gets an answer of its own.
 * Play addresses stay off until verifyPlay has succeeded; Roles and PlayURL read its result under
 * playMu_.
 */
#include "search/games/romm_provider.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/http/server_redirect.h"
#include "platform/json/value.h"
#include "platform/sys/number.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/base/schema.h"

namespace tq::search {

namespace {

// A lower bound only: Health turns away smaller major numbers and lets larger ones through.
constexpr int kRommAPIMajor = 3;
constexpr std::string_view kLoaderPath = "/assets/emulatorjs/data/loader.js";

// Statuses that mean the route is not there. Health uses them to tell a wrong address or version
// from a server that is merely failing.
bool isGone(int status) { return status == 404 || status == 405 || status == 410; }

// The server has no such ROM: its read answered 404. A 404 of the sign-in
// before it says nothing about the title; that is the provider's failure.
bool romGone(const tq::Error& err) { return gameHTTPStatus(err) == 404 && !err.is(kRommTokenError); }

search::Health health(std::string_view state, std::string version, std::string detail) {
  return search::Health{std::string(state), std::move(version), std::move(detail)};
}

LibraryState presence(const rommRom& rom) {
  return std::string(rom.missing_from_fs ? StateMissing : StateAvailable);
}

// Days since 1970-01-01 to the proleptic Gregorian year (the civil-from-days
// rule), in 64 bits so that any count of seconds has a year.
int64_t yearOfDays(int64_t days) {
  // Moves day 0 to 1 March of year 0. With years that start in March the leap day comes last, so
  // it does not shift the months before it.
  const int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. Integer division rounds toward zero, so negative days are
  // first lowered by 146096 to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing, which gives a year of 0 to 399 within the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year. Day 10957 gives era 4, year 399 and
  // month 1, so 399 + 1600 + 1 = 2000.
  return yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// An empty ID becomes "romm" and a limit of zero or less becomes 72, so later code need not check
// either.
rommProvider::rommProvider(const rommConfig& cfg, const tq::Clock* clock)
    : c_(newRommClient(cfg, clock)),
      id_(cfg.ID.empty() ? "romm" : cfg.ID),
      name_(rommName(cfg)),
      libLimit_(cfg.LibraryLimit > 0 ? cfg.LibraryLimit : kRommDefaultLibraryLimit) {}

rommProviderPtr newRommProvider(const rommConfig& cfg, const tq::Clock* clock) {
  return std::make_shared<rommProvider>(cfg, clock);
}

bool rommProvider::verifyPlay(const ContextPtr& ctx) {
  // The request runs before the lock is taken, so Roles and PlayURL do not wait for the network. A
  // failure of whatever kind counts as no.
  const bool ok = c_->getPublic(ctx, kLoaderPath, kGameRecordLimit).has_value();
  std::lock_guard<std::mutex> lock(playMu_);
  playChecked_ = true;
  playOK_ = ok;
  return playOK_;
}

// Play is not listed even when it works; it is announced as a role instead.
std::vector<std::string> rommProvider::Capabilities() const {
  return {"health", "library", "libraryStatus", "details"};
}

std::vector<std::string> rommProvider::Domains() const { return {"game"}; }

std::vector<std::string> rommProvider::Roles() const {
  std::lock_guard<std::mutex> lock(playMu_);
  if (playOK_) return {"library", "play"};
  return {"library"};
}

// The checks run from configuration to heartbeat, version, setup and credentials, and the first
// that fails decides the state. A later step may therefore rely on the earlier ones.
search::Health rommProvider::Health(const ContextPtr& ctx) {
  const std::string& base = c_->baseURL();
  if (base.empty()) return health(HealthNotConfigured, "", "no address set for " + name_);
  if (!c_->hasCredentials()) {
    return health(HealthNotConfigured, "", "no credentials set for " + name_ + " \u2014 set a username and password");
  }
  const std::string unreachable = "could not reach " + name_ + " at " + base;

  rommHeartbeat beat;
  if (auto st = c_->getPublic(ctx, "/api/heartbeat", kGameRecordLimit, &beat); !st) {
    const int status = gameHTTPStatus(st.error());
    // No HTTP status in the error: the server was not reached, or its reply could not be used. A
    // refused redirect gets its own text, which names the target.
    if (status == 0) return health(HealthUnreachable, "", http::refusedRedirectOr(st.error(), unreachable));
    if (isGone(status)) {
      return health(HealthIncompatible, "", "this address answers, but has no RomM heartbeat \u2014 check the URL");
    }
    return health(HealthDegraded, "", fmt::format("{} answered its heartbeat with HTTP {}", name_, status));
  }
  const std::string& version = beat.SYSTEM.VERSION;
  const std::optional<int> major = rommMajorVersion(version);
  if (!major) {
    // The version field stays empty here; the unreadable text appears only in the detail.
    return health(HealthIncompatible, "", fmt::format("{} did not report a version we can read ({})", name_, version));
  }
  if (*major < kRommAPIMajor) {
    return health(HealthIncompatible, version,
                  fmt::format("{} {} is older than the RomM {} API this adapter speaks \u2014 upgrade {}", name_,
                              version, kRommAPIMajor, name_));
  }
  // Comes before the sign-in, since an unfinished server that refuses it would otherwise be
  // reported as having wrong credentials.
  if (beat.SYSTEM.SHOW_SETUP_WIZARD) {
    return health(HealthDegraded, version, name_ + " has not completed first-run setup");
  }

  // The platform list needs a token, so this step also tries the credentials.
  // It must be a list; its elements are not read.
  std::vector<int> platforms;
  // The cap of 0 keeps no element, so the element type int has no bearing on the reply.
  auto unread = tq::json::capped(platforms, 0);
  if (auto st = c_->getAuthed(ctx, "/api/platforms", {}, kGameListLimit, &unread); !st) {
    const int status = gameHTTPStatus(st.error());
    if (status == 0) return health(HealthUnreachable, version, http::refusedRedirectOr(st.error(), unreachable));
    // Covers a refusal of the sign-in as well as one of the list itself.
    if (status == 401 || status == 403) {
      return health(HealthAuthFailed, version, "the credentials for " + name_ + " were rejected");
    }
    if (isGone(status)) {
      return health(HealthIncompatible, version, name_ + " does not serve /api/platforms \u2014 check the URL and version");
    }
    return health(HealthDegraded, version, fmt::format("{} could not list platforms (HTTP {})", name_, status));
  }
  return health(HealthHealthy, version, "");
}

Result<std::vector<MediaItem>> rommProvider::Library(const ContextPtr& ctx, std::string_view domain) {
  // Another domain is an empty success without a request, not an error. An empty domain does ask
  // the server.
  if (!domain.empty() && !sameDomain(domain, "game")) return std::vector<MediaItem>{};
  rommRomsPage page;
  const url::Values query = {
      {"limit", {std::to_string(libLimit_)}}, {"order_by", {"name"}}, {"order_dir", {"asc"}}};
  if (auto st = c_->getAuthed(ctx, "/api/roms", query, kGameListLimit, &page); !st) return tq::fail(st.error());
  // Entries left out of the page are only logged; the caller gets the shorter list as a success.
  gameLogCut(id_, "/api/roms", page.itemsLeftOut);
  std::vector<MediaItem> items;
  items.reserve(page.items.size());
  for (const rommRom& rom : page.items) items.push_back(toItem(rom));
  return items;
}

tq::Status rommProvider::getRom(const ContextPtr& ctx, std::string_view romId, rommRom& rom) {
  // The id goes into the path as it is, so callers must pass what parseRommReleaseID returned.
  return c_->getAuthed(ctx, "/api/roms/" + std::string(romId), {}, kGameRecordLimit, &rom);
}

Result<LibraryState> rommProvider::LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) {
  const std::optional<std::string> romId = parseRommReleaseID(canonicalId);
  if (!romId) return std::string(StateUnknown);
  rommRom rom;
  if (auto st = getRom(ctx, *romId, rom); !st) {
    // A missing ROM is an answer, not a failure. Other errors are passed on so that an outage is
    // not mistaken for a lost title.
    if (romGone(st.error())) return std::string(StateMissing);
    return tq::fail(st.error());
  }
  return presence(rom);
}

Result<gameDetails> rommProvider::Details(const ContextPtr& ctx, std::string_view canonicalId) {
  const std::optional<std::string> romId = parseRommReleaseID(canonicalId);
  if (!romId) {
    // The error kind lets a caller tell an id of another scheme from a title this server lacks.
    return tq::fail(tq::Error(kForeignGameID, fmt::format("{} cannot describe {}", name_, text::goQuote(canonicalId))));
  }
  rommRom rom;
  if (auto st = getRom(ctx, *romId, rom); !st) {
    if (romGone(st.error())) {
      return tq::failf("{} knows nothing about {}", name_, canonicalId);
    }
    return tq::fail(st.error());
  }
  return gameDetails{toItem(rom), {}};
}

std::optional<std::string> rommProvider::PlayURL(const ContextPtr& /*ctx*/, std::string_view canonicalId) {
  {
    std::lock_guard<std::mutex> lock(playMu_);
    if (!playOK_) return std::nullopt;
  }
  const std::optional<std::string> romId = parseRommReleaseID(canonicalId);
  if (!romId) return std::nullopt;
  return c_->baseURL() + "/console/rom/" + *romId + "/play";
}

MediaItem rommProvider::toItem(const rommRom& rom) const {
  MediaItem item;
  item.CanonicalID = std::string(kRommReleasePrefix) + std::to_string(rom.id);
  item.Domain = "game";
  item.Type = "release";
  // The first name that is not blank wins and is kept untrimmed; if all three are blank, the title
  // stays empty.
  for (const std::string* t : {&rom.name, &rom.fs_name_no_ext, &rom.fs_name}) {
    if (!text::trimSpace(*t).empty()) {
      item.Title = *t;
      break;
    }
  }
  std::string subtitle = rom.platform_display_name.empty() ? rom.platform_slug : rom.platform_display_name;
  if (!rom.regions.empty() && !rom.regions.front().empty()) {
    // Trimming matters when the platform is empty: " · EU" becomes "· EU".
    subtitle = std::string(text::trimSpace(subtitle + " \u00b7 " + rom.regions.front()));
  }
  if (!rom.revision.empty()) subtitle = std::string(text::trimSpace(subtitle + " \u00b7 rev " + rom.revision));
  item.Subtitle = std::move(subtitle);
  item.Year = rommYear(rom.first_release_date);
  item.Overview = rom.summary;
  item.Artwork = artwork(rom);
  item.ProviderID = id_;
  item.ProviderItemID = std::to_string(rom.id);
  item.State = presence(rom);
  return item;
}

std::string rommProvider::artwork(const rommRom& rom) const {
  if (!rom.url_cover.empty()) return rom.url_cover;
  const std::string& path = !rom.path_cover_large.empty() ? rom.path_cover_large : rom.path_cover_small;
  // Without this check a ROM with no cover would get the bare server address as its artwork.
  if (path.empty()) return "";
  if (path.starts_with("http://") || path.starts_with("https://")) return path;
  // All leading slashes go before one is added, so "//small/x.png" and "small/x.png" give the same
  // address.
  return c_->baseURL() + "/" + std::string(text::trimLeft(path, "/"));
}

std::optional<int> rommMajorVersion(std::string_view version) {
  std::string_view v = text::trimSpace(version);
  if (v.empty()) return std::nullopt;
  if (size_t dot = v.find('.'); dot != std::string_view::npos) v = v.substr(0, dot);
  auto n = tq::atoi(v);
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

int rommYear(std::string_view seconds) {
  if (seconds.empty()) return 0;
  auto n = tq::parseInt(seconds, 10);
  // Zero stands for an unknown year, so releases before 1970 have none.
  if (!n || *n <= 0) return 0;
  const int64_t year = yearOfDays(*n / 86400);
  // The largest 64-bit count lies about 292 billion years ahead, which an int cannot hold; such
  // years count as unknown.
  return year > INT32_MAX ? 0 : static_cast<int>(year);
}

std::optional<std::string> parseRommReleaseID(std::string_view canonicalId) {
  if (!canonicalId.starts_with(kRommReleasePrefix)) return std::nullopt;
  std::string_view rest = canonicalId.substr(kRommReleasePrefix.size());
  // The number is parsed only as a check and the text is returned unchanged, so "+42" stays "+42".
  // A value beyond 64 bits is refused.
  if (rest.empty() || !tq::parseInt(rest, 10)) return std::nullopt;
  return std::string(rest);
}

}  // namespace tq::search
