/*
 * Presents one Jellyfin server as a video library: it checks the server's health, lists films and
 * series, tells whether an item is present, and converts wire items into the program's own
 * records. Requests go through client_, and failures are sorted by HTTP status, where 0 stands for
 * no HTTP answer. toMediaItem writes ids as "jellyfin:type:id", and LibraryStatus recovers the
 * last part with parseJellyfinID, so the two must keep the same form. toLinearItem builds on
 * toMediaItem, so a change to the shared fields reaches both.
 */
#include "search/mediaservers/jellyfin_provider.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/http/server_redirect.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "search/base/schema.h"

namespace tq::search {

namespace {

// Stands in when the configured limit is zero or negative.
constexpr int kDefaultPoolLimit = 10000;
// With the minor number below, this sets the oldest accepted release, 10.8.
constexpr int kMinMajor = 10;
constexpr int kMinMinor = 8;

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// Jellyfin marks entries it knows about but has no file for as virtual; here they count as
// missing.
bool isVirtual(const jellyfinItem& item) { return text::equalFoldAscii(item.LocationType, "Virtual"); }

// The whole text must be one decimal number: "8" gives 8, while "8-rc1", "" and a value too large
// for int give nothing.
std::optional<int> readDecimal(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// These statuses mean that something answered but does not offer the path, which points to a wrong
// address or version rather than a passing fault.
bool incompatibleStatus(int status) { return status == 404 || status == 405 || status == 410; }

}  // namespace

// Anything other than the three series kinds, an empty type included, becomes "movie". The result
// is part of the canonical id, so changing this mapping changes the ids of existing items.
std::string jellyfinType(std::string_view type) {
  const std::string t = text::asciiLower(text::trimSpace(type));
  if (t == "episode" || t == "season" || t == "series") return t;
  return "movie";
}

std::optional<std::string> parseJellyfinID(std::string_view canonicalId) {
  constexpr std::string_view prefix = "jellyfin:";
  if (!canonicalId.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = canonicalId.substr(prefix.size());
  // The id is what follows the last colon: "jellyfin:movie:ab12" gives "ab12". The type between is
  // not checked, but its colon is required, so "jellyfin:ab12" and "jellyfin:movie:" both give
  // nothing.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(colon + 1));
}

// Only the first two parts count: "10.9.11" gives 10 and 9. A major part that is not a number
// rejects the version, while a missing or unreadable minor part becomes 0, so "10" reads as 10.0.
std::optional<mediaVersion> jellyfinVersion(std::string_view version) {
  const auto parts = text::split(text::trimSpace(version), ".");
  auto major = readDecimal(parts.empty() ? std::string_view() : std::string_view(parts[0]));
  if (!major) return std::nullopt;
  mediaVersion v{*major, 0};
  if (parts.size() > 1) v.minor = readDecimal(parts[1]).value_or(0);
  return v;
}

jellyfinProvider::jellyfinProvider(const jellyfinConfig& cfg)
    : client_(cfg),
      id_(trimmed(cfg.ID)),
      name_(jellyfinName(cfg)),
      poolLimit_(cfg.PoolLimit > 0 ? cfg.PoolLimit : kDefaultPoolLimit),
      newSession_(cfg.newSession) {
  // The id goes into each item as ProviderID, so a blank setting still yields a usable value.
  if (id_.empty()) id_ = "jellyfin";
  // After this newSession_ can be called without testing it first.
  if (!newSession_) newSession_ = [] { return mediaRandomSession(); };
}

jellyfinProviderPtr newJellyfinProvider(const jellyfinConfig& cfg) { return std::make_shared<jellyfinProvider>(cfg); }

std::vector<std::string> jellyfinProvider::Capabilities() const {
  return {"health", "library", "libraryStatus", "stream"};
}
std::vector<std::string> jellyfinProvider::Domains() const { return {"video"}; }
std::vector<std::string> jellyfinProvider::Roles() const { return {"library", "stream"}; }

// The checks run from settings to public information, version, first-run setup and finally the
// authenticated call, and the first problem found is the one reported. That order keeps a wrong
// address or an old server from being blamed on the key. The version is included once it has been
// read and parsed.
search::Health jellyfinProvider::Health(const ContextPtr& ctx) {
  const std::string& name = name_;
  if (client_.baseURL().empty()) return {std::string(HealthNotConfigured), "", "no address set for " + name};
  if (client_.apiKey().empty()) {
    return {std::string(HealthNotConfigured), "",
            "no API key set for " + name + " — create one in Jellyfin under Dashboard → API Keys"};
  }
  jellyfinPublicInfo pub;
  if (auto st = client_.publicInfo(ctx, pub); !st) {
    const int status = mediaHTTPStatus(st.error());
    if (incompatibleStatus(status)) {
      return {std::string(HealthIncompatible), "",
              "this address answers, but it is not a Jellyfin server — check the URL"};
    }
    // Any other HTTP status proves that a server is there, so it counts as degraded; only a call
    // without a status is unreachable.
    if (status != 0) return {std::string(HealthDegraded), "", fmt::format("{} answered with HTTP {}", name, status)};
    return {std::string(HealthUnreachable), "",
            http::refusedRedirectOr(st.error(), "could not reach " + name + " at " + client_.baseURL())};
  }
  const std::string version = trimmed(pub.Version);
  const auto v = jellyfinVersion(version);
  if (!v) {
    return {std::string(HealthIncompatible), "",
            name + " did not report a version this adapter can read (" + version + ")"};
  }
  // The parts are compared as numbers, so 10.10 passes although it would sort before 10.8 as text.
  // The minor part matters only when the major is exactly 10: 10.7 fails and 11.0 passes.
  if (v->major < kMinMajor || (v->major == kMinMajor && v->minor < kMinMinor)) {
    return {std::string(HealthIncompatible), version,
            fmt::format("{} {} is older than the Jellyfin {}.{} API this adapter speaks — upgrade {}", name, version,
                        kMinMajor, kMinMinor, name)};
  }
  if (!pub.StartupWizardCompleted) {
    return {std::string(HealthDegraded), version, name + " has not finished its first-run setup yet"};
  }
  jellyfinSystemInfo sys;
  if (auto st = client_.systemInfo(ctx, sys); !st) {
    const int status = mediaHTTPStatus(st.error());
    // The public call succeeded without depending on the key, so a refusal here can be put down to
    // the key.
    if (status == 401 || status == 403) {
      return {std::string(HealthAuthFailed), version,
              "the API key for " + name + " was rejected — create a new one under Dashboard → API Keys"};
    }
    if (incompatibleStatus(status)) {
      return {std::string(HealthIncompatible), version,
              name + " does not serve /System/Info — check the URL and version"};
    }
    if (status != 0) {
      return {std::string(HealthDegraded), version,
              fmt::format("{} could not answer /System/Info (HTTP {})", name, status)};
    }
    // The server answered the public call a moment ago, so silence now is degraded, not
    // unreachable.
    return {std::string(HealthDegraded), version,
            http::refusedRedirectOr(st.error(), name + " is reachable but did not answer an authenticated request in "
                                                     "time — it may be busy scanning")};
  }
  // Shutting down is tested first and wins when both flags are set.
  if (sys.IsShuttingDown) return {std::string(HealthDegraded), version, name + " is shutting down"};
  if (sys.HasPendingRestart) {
    return {std::string(HealthDegraded), version, name + " needs a restart to finish applying an update"};
  }
  return {std::string(HealthHealthy), version, ""};
}

Result<std::vector<MediaItem>> jellyfinProvider::Library(const ContextPtr& ctx, std::string_view domain) {
  // An empty domain means no filter; a domain other than video gives an empty list, not an error,
  // and sends no request.
  if (!domain.empty() && !sameDomain(domain, "video")) return std::vector<MediaItem>{};
  // One request covers the whole server from the first entry, for at most 500 films and series;
  // seasons and episodes are not asked for.
  auto page = client_.page(ctx, "", {"Movie", "Series"}, 0, 500);
  if (!page) return fail(page.error());
  std::vector<MediaItem> out;
  out.reserve(page->items.size());
  for (const auto& item : page->items) out.push_back(toMediaItem(item));
  return out;
}

Result<LibraryState> jellyfinProvider::LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) {
  const auto id = parseJellyfinID(canonicalId);
  // An id of another form is answered as unknown without a call to the server.
  if (!id) return LibraryState(StateUnknown);
  auto item = client_.item(ctx, *id);
  if (!item) {
    // Only a definite "gone" becomes missing. Other failures stay errors, so an outage is not
    // mistaken for a deleted item.
    if (item.error().is(errMediaItemGone)) return LibraryState(StateMissing);
    return fail(item.error());
  }
  return LibraryState(isVirtual(*item) ? StateMissing : StateAvailable);
}

std::string jellyfinProvider::artwork(const jellyfinItem& item) const {
  auto tag = item.ImageTags.find("Primary");
  // Without a tag there is no primary image to point at, and the empty result says so.
  if (tag == item.ImageTags.end() || tag->second.empty()) return "";
  return client_.baseURL() + "/Items/" + url::pathEscape(item.Id) + "/Images/Primary?tag=" +
         url::queryEscape(tag->second);
}

MediaItem jellyfinProvider::toMediaItem(const jellyfinItem& item) const {
  MediaItem m;
  const std::string type = jellyfinType(item.Type);
  m.CanonicalID = "jellyfin:" + type + ":" + item.Id;
  m.Domain = "video";
  m.Type = type;
  m.Title = trimmed(item.Name);
  m.Overview = item.Overview;
  m.Year = item.ProductionYear;
  m.Artwork = artwork(item);
  m.ProviderID = id_;
  m.ProviderItemID = item.Id;
  m.State = isVirtual(item) ? StateMissing : StateAvailable;
  // For an episode the parent's number is the season and its own number the episode. On other
  // types the numbers mean something else, so these fields keep their defaults.
  if (type == "episode") {
    m.Subtitle = trimmed(item.SeriesName);
    m.Season = item.ParentIndexNumber;
    m.Episode = item.IndexNumber;
  }
  return m;
}

LinearItem jellyfinProvider::toLinearItem(std::string_view libraryId, const jellyfinItem& item) const {
  LinearItem li;
  // Assigning through the base reference fills only the MediaItem part; the fields below belong to
  // the linear item.
  static_cast<MediaItem&>(li) = toMediaItem(item);
  // A tick is 100 nanoseconds, so 27,000,000,000 ticks give 2700 seconds, or 45 minutes. Integer
  // division drops any part of a second, and an unreported running time stays 0.
  li.durationSeconds = item.RunTimeTicks / 10'000'000;
  li.genres = item.Genres;
  if (!item.Studios.empty()) li.network = item.Studios.front().Name;
  li.rating = item.OfficialRating;
  li.seriesId = item.SeriesId;
  li.libraryId = std::string(libraryId);
  return li;
}

}  // namespace tq::search
