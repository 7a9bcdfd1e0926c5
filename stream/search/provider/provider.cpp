/*
 * Turns provider records into JSON and keeps the registered providers in one list behind a shared
 * mutex. Add and ReplaceAddons change that list under the exclusive lock, and both turn away an id
 * already in it, so ids stay unique. For and Domains work on the snapshot All returns, so they
 * question providers with no lock held. A provider in a snapshot stays alive through its shared
 * pointer even when a replacement drops it meanwhile.
 */
#include "search/provider/provider.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/base/schema.h"

namespace tq::search {

void writeJson(json::JsonWriter& w, const MediaItem& item) {
  w.beginObject();
  writeMediaItemMembers(w, item);
  w.endObject();
}

// An estimate, not an exact heap count: it adds text lengths, not string capacities, to the size
// of each record. An empty list gives 0, and a new text member of MediaItem has to be added to the
// sum by hand.
size_t mediaItemsBytes(const std::vector<MediaItem>& items) {
  size_t n = 0;
  for (const MediaItem& i : items) {
    n += sizeof(MediaItem) + i.CanonicalID.size() + i.Domain.size() + i.Type.size() + i.Title.size() +
         i.Subtitle.size() + i.Overview.size() + i.Artwork.size() + i.ProviderID.size() + i.ProviderItemID.size() +
         i.State.size();
  }
  return n;
}

// The caller must already have an object open. Members written with field appear even when empty,
// while fieldOpt leaves out an empty text or a zero, so season 0 reads the same as no season.
void writeMediaItemMembers(json::JsonWriter& w, const MediaItem& item) {
  w.field("canonicalId", item.CanonicalID);
  w.field("domain", item.Domain);
  w.field("type", item.Type);
  w.field("title", item.Title);
  w.fieldOpt("subtitle", item.Subtitle);
  w.fieldOpt("year", item.Year);
  w.fieldOpt("overview", item.Overview);
  w.fieldOpt("artwork", item.Artwork);
  w.field("providerId", item.ProviderID);
  w.fieldOpt("providerItemId", item.ProviderItemID);
  w.fieldOpt("state", item.State);
  w.fieldOpt("season", item.Season);
  w.fieldOpt("episode", item.Episode);
}

void writeJson(json::JsonWriter& w, const Health& health) {
  w.beginObject();
  w.field("state", health.State);
  w.fieldOpt("version", health.Version);
  w.fieldOpt("detail", health.Detail);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const ActivityItem& item) {
  w.beginObject();
  w.field("canonicalId", item.CanonicalID);
  w.field("title", item.Title);
  w.field("domain", item.Domain);
  w.field("providerId", item.ProviderID);
  w.field("stage", item.Stage);
  // Progress of exactly 0 is left out, so a reader sees no difference between not started and not
  // known.
  w.fieldOpt("progress", item.Progress);
  w.fieldOpt("detail", item.Detail);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const RequestOptions& options) {
  w.beginObject();
  w.fieldOpt("season", options.Season);
  w.fieldOpt("episode", options.Episode);
  w.fieldOpt("monitor", options.Monitor);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const RequestResult& result) {
  w.beginObject();
  w.field("accepted", result.Accepted);
  w.fieldOpt("detail", result.Detail);
  w.endObject();
}

namespace {

constexpr std::string_view kAddonPrefix = "addon:";

// The first domain word that is not exactly its canonical form, if any.
std::optional<std::string> nonCanonicalDomain(const std::vector<std::string>& domains) {
  for (const auto& word : domains) {
    // A word outside the vocabulary has an empty canonical form, so "podcast" is returned here
    // just as "movies" is, whose canonical form is "video".
    if (canonicalDomain(word) != word) return word;
  }
  return std::nullopt;
}

bool hasID(const std::vector<ProviderPtr>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const ProviderPtr& p) { return p->ID() == id; });
}

}  // namespace

Status Registry::Add(ProviderPtr provider) {
  if (!provider) return failf("provider is missing");
  const std::string id = provider->ID();
  if (id.empty()) return failf("provider {} has no id", text::goQuote(provider->Name()));
  // Domains are compared exactly, so "Game" is refused although For would accept it as a search
  // word.
  if (const auto word = nonCanonicalDomain(provider->Domains())) {
    return failf("provider {} claims domain {}, which is not canonical (did you mean {}?)", text::goQuote(id),
                 text::goQuote(*word), text::goQuote(canonicalDomain(*word)));
  }
  const auto& roles = theMediaSchema().Roles;
  for (const auto& role : provider->Roles()) {
    if (!roles.contains(role)) return failf("provider {} claims unknown role {}", text::goQuote(id), text::goQuote(role));
  }
  // The duplicate check and the append share one exclusive lock; otherwise two threads adding the
  // same id could both pass the check. The checks above touch only the provider and need no lock.
  std::unique_lock lock(mu_);
  if (hasID(providers_, id)) return failf("provider id {} is already registered", text::goQuote(id));
  providers_.push_back(std::move(provider));
  return {};
}

std::vector<ProviderPtr> Registry::All() const {
  std::shared_lock lock(mu_);
  return providers_;
}

std::vector<ProviderPtr> Registry::For(std::string_view domain, std::string_view role) const {
  // An unknown word becomes empty here and so switches the domain filter off instead of matching
  // nothing.
  const std::string want = canonicalDomain(domain);
  std::vector<ProviderPtr> kept;
  for (auto& p : All()) {
    if (!role.empty()) {
      const auto roles = p->Roles();
      if (std::none_of(roles.begin(), roles.end(), [&](const std::string& r) { return text::equalFold(r, role); })) {
        continue;
      }
    }
    if (!want.empty()) {
      const auto domains = p->Domains();
      if (std::none_of(domains.begin(), domains.end(),
                       [&](const std::string& d) { return canonicalDomain(d) == want; })) {
        continue;
      }
    }
    // Moving is fine because p belongs to the temporary copy, not to the registry's list.
    kept.push_back(std::move(p));
  }
  return kept;
}

std::vector<std::string> Registry::Domains() const {
  std::set<std::string> all;
  for (const auto& p : All()) {
    // The set both sorts the words and drops those that several providers share.
    for (auto& d : p->Domains()) all.insert(std::move(d));
  }
  return {all.begin(), all.end()};
}

void Registry::ReplaceAddons(std::vector<ProviderPtr> addons) {
  std::unique_lock lock(mu_);
  std::vector<ProviderPtr> next;
  next.reserve(providers_.size() + addons.size());
  for (auto& p : providers_) {
    // Kept providers go in first and in their old order, so addons end up behind them.
    if (!p->ID().starts_with(kAddonPrefix)) next.push_back(std::move(p));
  }
  for (auto& p : addons) {
    if (!p) continue;
    const std::string id = p->ID();
    // An id already in the list is skipped whether an addon or a kept
    // provider holds it, so ids stay unique across replacements.
    if (id.empty() || hasID(next, id) || nonCanonicalDomain(p->Domains())) continue;
    next.push_back(std::move(p));
  }
  providers_ = std::move(next);
}

}  // namespace tq::search
