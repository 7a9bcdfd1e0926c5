/*
 * Turns a Plex server's answers into a health state, a library listing, item states and playable
 * addresses. Requests go out through client_, while the free functions at the top normalise types,
 * ids, versions and offsets without any I/O. Canonical ids tie the calls together: toMediaItem
 * issues "plex:type:key", and LibraryStatus and Stream take the key back out with parsePlexID and
 * look the item up through metadata. The members are set in the constructor and only read
 * afterwards, so the calls need no order among themselves.
 */
#include "search/mediaservers/plex_provider.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/http/server_redirect.h"
#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "search/base/schema.h"

namespace tq::search {

namespace {

constexpr int kDefaultPoolLimit = 10000;
constexpr int kMinMajor = 1;
constexpr int kMinMinor = 20;
constexpr int64_t kPage = 500;

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// The whole text must be one int: from_chars takes no leading space or "+", and stopping early
// ("20b") or overflowing int gives nothing, just as empty text does.
std::optional<int> readDecimal(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// These statuses are read as "no such route here", which Health reports as the wrong kind of
// server rather than one in trouble.
bool incompatibleStatus(int status) { return status == 404 || status == 405 || status == 410; }

}  // namespace

// Case and surrounding space are ignored, so " Season " gives "season". The result becomes the
// middle part of the canonical id, so changing a mapping changes the ids handed out.
std::string plexType(std::string_view type) {
  const std::string t = text::asciiLower(text::trimSpace(type));
  if (t == "show") return "series";
  if (t == "season" || t == "episode") return t;
  return "movie";
}

std::optional<std::string> parsePlexID(std::string_view canonicalId) {
  constexpr std::string_view prefix = "plex:";
  if (!canonicalId.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = canonicalId.substr(prefix.size());
  // The search runs on the text after the prefix, so the colon of "plex:" does not count:
  // "plex:10" is refused, while "plex::10" gives "10". The type in the middle is not checked.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(colon + 1));
}

std::optional<mediaVersion> plexVersionParts(std::string_view version) {
  std::string_view v = text::trimSpace(version);
  // Without a "-" find returns npos, and the min keeps the whole text. A leading "-" leaves an
  // empty string, which then fails as the major number.
  v = v.substr(0, std::min(v.find('-'), v.size()));
  const auto parts = text::split(v, ".");
  auto major = readDecimal(parts.empty() ? std::string_view() : std::string_view(parts[0]));
  if (!major) return std::nullopt;
  mediaVersion out{*major, 0};
  // A missing or unreadable minor counts as 0: "2" reads as 2.0, and "1.x" as 1.0, which Health
  // then finds too old.
  if (parts.size() > 1) out.minor = readDecimal(parts[1]).value_or(0);
  return out;
}

bool plexVideoSection(std::string_view sectionType) {
  const std::string t = text::asciiLower(text::trimSpace(sectionType));
  return t == "movie" || t == "show";
}

std::string plexItemTypeCode(std::string_view sectionType) {
  return text::equalFoldAscii(text::trimSpace(sectionType), "show") ? "4" : "1";
}

// The pointer leads into item, so it is valid only while the caller keeps that item alive and its
// lists unchanged.
const plexPart* plexPickPart(const plexMetadata& item) {
  for (const auto& media : item.Media) {
    for (const auto& part : media.Part) {
      if (!text::trimSpace(part.key).empty()) return &part;
    }
  }
  return nullptr;
}

int64_t plexClampOffset(int64_t durationMs, double offsetSeconds) {
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here; isfinite then catches positive infinity.
  if (!(offsetSeconds > 0) || !std::isfinite(offsetSeconds)) return 0;
  const double rounded = std::round(offsetSeconds);
  // The constant is 2^63, the first double past the int64_t range. Converting a value that large
  // is undefined, so it is pinned to the maximum before the cast.
  int64_t offset = rounded >= 9223372036854775808.0 ? std::numeric_limits<int64_t>::max()
                                                     : static_cast<int64_t>(rounded);
  // Keeps the start at least a second before the end: 3,600,000 ms with offset 4000 gives 3600 - 1
  // = 3599. A duration of 1000 ms or less, including an unknown 0, sets no limit.
  if (durationMs > 1000) offset = std::min(offset, durationMs / 1000 - 1);
  return std::max<int64_t>(offset, 0);
}

std::vector<std::string> plexTags(const std::vector<plexTag>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    if (auto s = text::trimSpace(t.tag); !s.empty()) out.emplace_back(s);
  }
  return out;
}

plexProvider::plexProvider(const plexConfig& cfg)
    : client_(cfg),
      id_(trimmed(cfg.ID)),
      name_(plexName(cfg)),
      poolLimit_(cfg.PoolLimit > 0 ? cfg.PoolLimit : kDefaultPoolLimit),
      newSession_(cfg.newSession) {
  if (id_.empty()) id_ = "plex";
  // transcodeURL calls this without a check, and calling an empty std::function throws, so a
  // default is put in place here.
  if (!newSession_) newSession_ = [] { return mediaRandomSession(); };
}

plexProviderPtr newPlexProvider(const plexConfig& cfg) { return std::make_shared<plexProvider>(cfg); }

std::vector<std::string> plexProvider::Capabilities() const { return {"health", "library", "libraryStatus", "stream"}; }
std::vector<std::string> plexProvider::Domains() const { return {"video"}; }
std::vector<std::string> plexProvider::Roles() const { return {"library", "stream"}; }

// The first check that fails decides the answer. Missing settings are reported without a request;
// the identity comes next, to tell a wrong address or version from a refused token; the section
// list comes last, as the request that shows whether the token works.
search::Health plexProvider::Health(const ContextPtr& ctx) {
  const std::string& name = name_;
  if (client_.baseURL().empty()) return {std::string(HealthNotConfigured), "", "no address set for " + name};
  if (client_.token().empty()) {
    return {std::string(HealthNotConfigured), "",
            "no token set for " + name + " — copy an X-Plex-Token from a Plex client"};
  }
  plexContainer ident;
  if (auto st = client_.identity(ctx, ident); !st) {
    // A status of 0 stands for a failure that carries no HTTP status, which at this first request
    // is reported as unreachable.
    const int status = mediaHTTPStatus(st.error());
    if (incompatibleStatus(status)) {
      return {std::string(HealthIncompatible), "", "this address answers, but it is not a Plex server — check the URL"};
    }
    if (status != 0) return {std::string(HealthDegraded), "", fmt::format("{} answered with HTTP {}", name, status)};
    return {std::string(HealthUnreachable), "",
            http::refusedRedirectOr(st.error(), "could not reach " + name + " at " + client_.baseURL())};
  }
  const std::string version = trimmed(ident.MediaContainer.version);
  if (ident.MediaContainer.machineIdentifier.empty()) {
    return {std::string(HealthIncompatible), version,
            "this address answers, but did not identify itself as a Plex server — check the URL"};
  }
  // When the version cannot be read, the Version field stays empty and the raw text goes into the
  // detail instead.
  const auto v = plexVersionParts(version);
  if (!v) {
    return {std::string(HealthIncompatible), "",
            name + " did not report a version this adapter can read (" + version + ")"};
  }
  // The minor number matters only for major 1: 1.19 is refused and 1.20 passes, 2.0 passes despite
  // its low minor, and 0.99 is refused despite its high one.
  if (v->major <= 0 || (v->major == kMinMajor && v->minor < kMinMinor)) {
    return {std::string(HealthIncompatible), version,
            fmt::format("{} {} is older than the Plex {}.{} API this adapter speaks — upgrade {}", name, version,
                        kMinMajor, kMinMinor, name)};
  }
  auto sections = client_.sections(ctx);
  if (!sections) {
    const int status = mediaHTTPStatus(sections.error());
    if (status == 401 || status == 403) {
      return {std::string(HealthAuthFailed), version,
              "the token for " + name + " was rejected — copy a fresh X-Plex-Token from a Plex client"};
    }
    if (incompatibleStatus(status)) {
      return {std::string(HealthIncompatible), version,
              name + " does not serve /library/sections — check the URL and version"};
    }
    if (status != 0) {
      return {std::string(HealthDegraded), version,
              fmt::format("{} could not list its libraries (HTTP {})", name, status)};
    }
    // The identity request has already succeeded, so a failure without a status means degraded
    // here, not unreachable. A reply that cannot be parsed ends here too.
    return {std::string(HealthDegraded), version,
            http::refusedRedirectOr(sections.error(), name + " is reachable but did not answer an authenticated request in "
                                                     "time — it may be busy scanning")};
  }
  // Sections of any type count, not only the video ones that Library lists.
  if (sections->empty()) {
    return {std::string(HealthDegraded), version,
            name + " has no libraries yet — add one in Plex before building a channel from it"};
  }
  return {std::string(HealthHealthy), version, ""};
}

Result<std::vector<MediaItem>> plexProvider::Library(const ContextPtr& ctx, std::string_view domain) {
  // An empty domain means no filter. Any domain other than video gets an empty list, not an error,
  // and no request is sent.
  if (!domain.empty() && !sameDomain(domain, "video")) return std::vector<MediaItem>{};
  auto sections = client_.sections(ctx);
  if (!sections) return fail(sections.error());
  std::vector<MediaItem> out;
  size_t sectionsLeftOut = 0, itemsLeftOut = 0;
  for (const auto& section : *sections) {
    if (!plexVideoSection(section.type)) continue;
    // Checked before the page request, so a full listing costs no further calls. Sections that are
    // not video were skipped above and are not counted as left out.
    if (out.size() >= kPlexLibraryCap) {
      ++sectionsLeftOut;
      continue;
    }
    auto page = client_.page(ctx, section.key, plexItemTypeCode(section.type), 0, kPage);
    // One failing section fails the whole listing, so a caller does not take a partial list for a
    // complete one.
    if (!page) return fail(page.error());
    for (const auto& item : page->items) {
      // Reached when a page straddles the cap: with 9,800 items kept, a page of 500 adds 200 and
      // counts 300 as left out.
      if (out.size() >= kPlexLibraryCap) {
        ++itemsLeftOut;
        continue;
      }
      out.push_back(toMediaItem(item));
    }
  }
  if (sectionsLeftOut > 0 || itemsLeftOut > 0) {
    logf("{}: the library listed more than {} items; {} more of a section and {} more sections were left out", id_,
         kPlexLibraryCap, itemsLeftOut, sectionsLeftOut);
  }
  return out;
}

Result<plexMetadata> plexProvider::metadata(const ContextPtr& ctx, std::string_view ratingKey) const {
  auto items = client_.metadata(ctx, ratingKey);
  if (!items) {
    const int status = mediaHTTPStatus(items.error());
    if (status != 404 && status != 400) return fail(items.error());
  }
  // HTTP 404 and 400 fall through to here and end like an empty list, as a gone item. Testing
  // !items first keeps a failed result from being dereferenced.
  if (!items || items->empty()) return fail(mediaItemGoneWrap(fmt::format("{} has no item {}", name_, ratingKey)));
  return std::move(items->front());
}

Result<LibraryState> plexProvider::LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) {
  const auto key = parsePlexID(canonicalId);
  if (!key) return LibraryState(StateUnknown);
  auto item = metadata(ctx, *key);
  if (!item) {
    // Only a gone item becomes a state. Other failures are passed on, because a server in trouble
    // says nothing about whether the item exists.
    if (item.error().is(errMediaItemGone)) return LibraryState(StateMissing);
    return fail(item.error());
  }
  return LibraryState(plexPickPart(*item) != nullptr ? StateAvailable : StateMissing);
}

std::string plexProvider::withToken(std::string address) const {
  if (!mediaSameHost(client_.baseURL(), address)) return address;
  // An address that already has a query is extended with "&": "/t/10?x=1" becomes
  // "/t/10?x=1&X-Plex-Token=...".
  address += address.find('?') == std::string::npos ? "?" : "&";
  return address + "X-Plex-Token=" + url::queryEscape(client_.token());
}

// An artwork address the thumb would move off the server (a thumb that does
// not start with "/" can change the host) is dropped rather than sent out.
std::string plexProvider::artwork(const plexMetadata& item) const {
  const std::string_view thumb = text::trimSpace(item.thumb);
  if (thumb.empty()) return "";
  std::string address = client_.baseURL() + std::string(thumb);
  // The check runs on the joined address, because the thumb's effect on the host shows only there:
  // "@cdn.example/x" turns the server's own name into user info in front of another host.
  if (!mediaSameHost(client_.baseURL(), address)) return "";
  return withToken(std::move(address));
}

MediaItem plexProvider::toMediaItem(const plexMetadata& item) const {
  MediaItem m;
  const std::string type = plexType(item.type);
  m.CanonicalID = "plex:" + type + ":" + item.ratingKey;
  m.Domain = "video";
  m.Type = type;
  m.Title = trimmed(item.title);
  m.Overview = item.summary;
  m.Year = item.year;
  m.Artwork = artwork(item);
  m.ProviderID = id_;
  m.ProviderItemID = item.ratingKey;
  // Set without looking at the item's parts; LibraryStatus is the call that checks for a playable
  // one.
  m.State = StateAvailable;
  if (type == "episode") {
    m.Subtitle = trimmed(item.grandparentTitle);
    m.Season = item.parentIndex;
    m.Episode = item.index;
  }
  return m;
}

LinearItem plexProvider::toLinearItem(std::string_view libraryId, const plexMetadata& item,
                                      const plexMetadata& show) const {
  LinearItem li;
  // Assigns only the MediaItem base of li; the linear fields are filled in below.
  static_cast<MediaItem&>(li) = toMediaItem(item);
  li.durationSeconds = item.duration / 1000;
  li.genres = plexTags(item.Genre);
  li.network = item.studio;
  for (const auto& c : item.Collection) {
    if (auto t = text::trimSpace(c.tag); !t.empty()) {
      li.collection = std::string(t);
      break;
    }
  }
  li.rating = item.contentRating;
  li.seriesId = item.grandparentRatingKey;
  li.libraryId = std::string(libraryId);
  // The show only fills gaps, so the item's own values win, and a default-constructed show changes
  // nothing. Genres are tested after plexTags, so a list of blank tags also counts as a gap.
  if (li.genres.empty()) li.genres = plexTags(show.Genre);
  if (li.network.empty()) li.network = show.studio;
  if (li.rating.empty()) li.rating = show.contentRating;
  if (li.Year == 0) li.Year = show.year;
  return li;
}

// Reads the shows of a section page by page. On a failure the shows gathered so far are returned
// together with the error, so a caller must look at err to know whether the map is complete.
plexShowFacets plexProvider::showFacets(const ContextPtr& ctx, std::string_view sectionKey) const {
  plexShowFacets out;
  int64_t start = 0;
  for (int pages = 0; pages < kPlexShowPageBound; ++pages) {
    auto page = client_.page(ctx, sectionKey, "2", start, kPage);
    if (!page) {
      out.err = page.error();
      return out;
    }
    const auto n = static_cast<int64_t>(page->items.size());
    for (auto& show : page->items) {
      // The key is copied out first because it lives inside the show that is moved on the next
      // line. A rating key seen twice keeps the later show.
      std::string key = show.ratingKey;
      out.shows.insert_or_assign(std::move(key), std::move(show));
    }
    // A short page ends the walk, and so does reaching a known total: 1,000 shows stop after the
    // second page (500 + 500) without a third request. A total of 0 is taken as unknown.
    if (n < kPage || (page->total > 0 && start + n >= page->total)) break;
    start += kPage;
  }
  return out;
}

std::string plexProvider::transcodeURL(std::string_view ratingKey, int64_t offset) const {
  // Called once, so that both session parameters below carry the same value.
  const std::string session = newSession_();
  url::Values q{{"X-Plex-Product", {"Vesk.It"}},
                {"X-Plex-Version", {"1"}},
                {"X-Plex-Platform", {"Chrome"}},
                {"X-Plex-Platform-Version", {"1"}},
                {"X-Plex-Device", {"Chrome"}},
                {"X-Plex-Device-Name", {"Vesk.It"}},
                {"X-Plex-Model", {"hosted"}},
                {"X-Plex-Client-Identifier", {client_.clientID()}},
                {"path", {"/library/metadata/" + std::string(ratingKey)}},
                {"mediaIndex", {"0"}},
                {"partIndex", {"0"}},
                {"protocol", {"http"}},
                {"offset", {std::to_string(offset)}},
                {"copyts", {"1"}},
                {"fastSeek", {"1"}},
                {"directPlay", {"0"}},
                {"directStream", {"1"}},
                {"location", {"lan"}},
                {"maxVideoBitrate", {"20000"}},
                {"videoQuality", {"100"}},
                {"X-Plex-Token", {client_.token()}}};
  if (!session.empty()) {
    q["session"] = {session};
    q["X-Plex-Session-Identifier"] = {session};
  }
  return client_.baseURL() + "/video/:/transcode/universal/start?" + url::encodeValues(q);
}

// Offset 0 gives the file itself; a positive offset gives a transcode address that starts there.
// The item must stay in scope throughout, because part points into it.
Result<StreamSource> plexProvider::Stream(const ContextPtr& ctx, std::string_view canonicalId,
                                          const StreamOptions& options) {
  const auto key = parsePlexID(canonicalId);
  if (!key) return failf("{} cannot stream {}: not an id it issued", name_, text::goQuote(canonicalId));
  auto item = metadata(ctx, *key);
  if (!item) return fail(item.error());
  const plexPart* part = plexPickPart(*item);
  if (part == nullptr) {
    return fail(mediaItemGoneWrap(fmt::format("{} has no playable file for {}", name_, canonicalId)));
  }
  int64_t duration = part->duration;
  // The length comes from the part, else from the first media entry with a positive one, else from
  // the item. It only serves to limit the offset.
  if (duration <= 0) {
    duration = item->duration;
    for (const auto& media : item->Media) {
      if (media.duration > 0) {
        duration = media.duration;
        break;
      }
    }
  }
  const int64_t offset = plexClampOffset(duration, options.offsetSeconds);
  StreamSource out;
  // The test uses the rounded offset, so 0.4 seconds still plays the file directly and 0.5 becomes
  // a transcode from second 1. The remaining fields keep their defaults.
  if (offset > 0) {
    out.url = transcodeURL(*key, offset);
    return out;
  }
  out.url = withToken(client_.baseURL() + part->key);
  std::string container(text::trimSpace(part->container));
  // The container may come from a different media entry than the chosen part: the first non-blank
  // one in order is used.
  if (container.empty()) {
    for (const auto& media : item->Media) {
      if (auto c = text::trimSpace(media.container); !c.empty()) {
        container = std::string(c);
        break;
      }
    }
  }
  out.mimeType = jellyfinMime(container);
  out.directPlay = true;
  out.seekable = true;
  return out;
}

}  // namespace tq::search
