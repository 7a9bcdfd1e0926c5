/*
 * Translates the type words of an addon manifest through two tables, the media schema first and a
 * small protocol dialect second, after setting aside tokens that mean nothing definite. The
 * manifest summaries rest on that lookup: addonDomains, unmappedTypes and searchableCatalogs go
 * through addonDomain, so a change there shifts all three. toMediaItem writes the same id form
 * that parseAddonRef takes apart, and the two must change together. The only shared state is the
 * two tables, built on first use and read-only afterwards.
 */
#include "search/addon/mapping.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/base/schema.h"

namespace tq::search {

namespace {

struct dialectEntry {
  std::string_view domain;
  std::string_view type;
};

// Protocol tokens the vocabulary does not know, and what they stand for.
const std::map<std::string, dialectEntry, std::less<>>& stremioDialect() {
  static const std::map<std::string, dialectEntry, std::less<>> table = {
      {"channel", {"video", "series"}},
      {"tv", {"video", "live_channel"}},
  };
  return table;
}

// Tokens that never map to anything.
bool unmappedToken(std::string_view token) { return token == "other" || token == "all"; }

// Every vocabulary type by its normalised token, with the vocabulary's own form.
const std::map<std::string, std::string, std::less<>>& canonicalTypeByToken() {
  // Built once, on the first call, which C++ makes thread-safe for a local static. emplace keeps
  // the first entry, so if two types share a token, the one met first in the schema wins.
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& [id, domain] : theMediaSchema().Domains) {
      for (const auto& type : domain.Types) out.emplace(normaliseToken(type), type);
    }
    return out;
  }();
  return table;
}

// Resource names are compared without regard to case, so a manifest that says "STREAM" still
// counts as having the stream resource.
bool named(const AddonResource& r, std::string_view name) { return text::equalFold(r.name, name); }

bool hasResource(const AddonManifest& m, std::string_view name) {
  return std::any_of(m.resources.begin(), m.resources.end(), [&](const AddonResource& r) { return named(r, name); });
}

}  // namespace

std::string addonDomain(std::string_view type) {
  const std::string token = normaliseToken(type);
  if (token.empty() || unmappedToken(token)) return "";
  // The vocabulary is asked before the dialect, so a dialect entry can only fill a gap and never
  // override a known word.
  if (std::string domain = canonicalDomain(type); !domain.empty()) return domain;
  if (auto it = stremioDialect().find(token); it != stremioDialect().end()) return std::string(it->second.domain);
  return "";
}

std::string addonType(std::string_view type) {
  const std::string token = normaliseToken(type);
  if (token.empty() || unmappedToken(token)) return "";
  // Only type names are found here. A domain word such as "music" therefore has a domain but an
  // empty type.
  if (auto it = canonicalTypeByToken().find(token); it != canonicalTypeByToken().end()) return it->second;
  if (auto it = stremioDialect().find(token); it != stremioDialect().end()) return std::string(it->second.type);
  return "";
}

std::vector<std::string> addonDomains(const AddonManifest& m) {
  // The set both removes duplicates and gives the sorted order that the header promises.
  std::set<std::string> out;
  auto add = [&](std::string_view type) {
    if (std::string d = addonDomain(type); !d.empty()) out.insert(std::move(d));
  };
  for (const auto& t : m.types) add(t);
  for (const auto& r : m.resources) {
    for (const auto& t : r.types) add(t);
  }
  for (const auto& c : m.catalogs) add(c.type);
  return {out.begin(), out.end()};
}

std::vector<std::string> unmappedTypes(const AddonManifest& m) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  auto walk = [&](const std::string& type) {
    const std::string token = normaliseToken(type);
    // The token is recorded before the domain is looked up, so "podcast" after "Podcast" is
    // dropped and the first spelling is the one reported.
    if (token.empty() || unmappedToken(token) || !seen.insert(token).second) return;
    if (addonDomain(type).empty()) kept.push_back(type);
  };
  for (const auto& t : m.types) walk(t);
  for (const auto& r : m.resources) {
    for (const auto& t : r.types) walk(t);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> addonRoles(const AddonManifest& m) {
  std::vector<std::string> roles;
  if (hasResource(m, "catalog") || hasResource(m, "meta")) roles.emplace_back("discovery");
  if (hasResource(m, "stream")) {
    roles.emplace_back("stream");
    // Nested on purpose of the result: the p2p hint alone gives no "indexer" role, the manifest
    // must offer streams as well.
    if (m.behaviorHints.p2p) roles.emplace_back("indexer");
  }
  return roles;
}

std::vector<std::string> addonCapabilities(const AddonManifest& m) {
  std::vector<std::string> caps{"health"};
  // Search is read from the catalogs' extras and not from the resource list, so a manifest without
  // a "catalog" resource can still gain it.
  if (std::any_of(m.catalogs.begin(), m.catalogs.end(), [](const AddonCatalog& c) { return c.supportsExtra("search"); })) {
    caps.emplace_back("search");
  }
  if (hasResource(m, "meta")) caps.emplace_back("details");
  if (hasResource(m, "stream")) caps.emplace_back("stream");
  return caps;
}

std::vector<AddonCatalog> searchableCatalogs(const AddonManifest& m, std::string_view domain) {
  std::vector<AddonCatalog> out;
  for (const auto& c : m.catalogs) {
    if (!c.supportsExtra("search")) continue;
    // A catalog whose type maps to no domain gives "" here, so it passes only when no domain was
    // asked for.
    if (!domain.empty() && addonDomain(c.type) != domain) continue;
    out.push_back(c);
  }
  return out;
}

Result<addonRef> parseAddonRef(std::string_view s) {
  if (!s.starts_with(kAddonIDPrefix)) return failf("not an addon id: {}", text::goQuote(s));
  const std::string_view rest = s.substr(kAddonIDPrefix.size());
  const size_t first = rest.find(':');
  // Guards the second search, because first + 1 would wrap to 0 when there is no first colon.
  const size_t second = first == std::string_view::npos ? first : rest.find(':', first + 1);
  if (second == std::string_view::npos) return failf("malformed addon id: {}", text::goQuote(s));
  // For "addon:org.example:series:tt1:2:3" the rest has its colons at 11 and 18, so the type is
  // the 6 characters from 12, "series", and everything from 19 on, "tt1:2:3", is the item id.
  addonRef ref{std::string(rest.substr(0, first)), std::string(rest.substr(first + 1, second - first - 1)),
               std::string(rest.substr(second + 1))};
  if (ref.AddonID.empty() || ref.Type.empty() || ref.ID.empty()) {
    return failf("malformed addon id: {}", text::goQuote(s));
  }
  return ref;
}

MediaItem toMediaItem(const AddonMeta& meta, std::string_view providerID, std::string_view addonID) {
  MediaItem item;
  // Uses the addon's own type word, not the mapped one, so that the id can be sent back to the
  // addon. It splits correctly only if addonID and meta.type hold no colon.
  item.CanonicalID = fmt::format("{}{}:{}:{}", kAddonIDPrefix, addonID, meta.type, meta.id);
  item.Domain = addonDomain(meta.type);
  item.Type = addonType(meta.type);
  item.Title = std::string(text::trimSpace(meta.name));
  item.Overview = meta.description;
  item.Artwork = meta.poster.empty() ? meta.background : meta.poster;
  item.ProviderID = std::string(providerID);
  item.ProviderItemID = meta.id;
  item.Year = addonYear(meta);
  return item;
}

int addonYear(const AddonMeta& meta) {
  // A field that is filled but holds no usable year does not end the search: "1869" in releaseInfo
  // falls through to released.
  for (const std::string* s : {&meta.year.value, &meta.releaseInfo.value, &meta.released}) {
    if (int y = firstYear(*s); y > 0) return y;
  }
  return 0;
}

int firstYear(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // The run is measured in full first, so "20190" is five digits and gives nothing, rather than
    // 2019.
    if (j - i == 4) {
      const int y = (s[i] - '0') * 1000 + (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
      if (y >= 1870 && y <= 2200) return y;
    }
    // Skips the whole run. Moving on by one character would read 2345 out of "12345".
    i = j;
  }
  return 0;
}

}  // namespace tq::search
