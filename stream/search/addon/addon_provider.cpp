/*
 * Answers the registry's questions about one addon from its stored manifest, and goes to the
 * network only for health and search. Health fetches the manifest again and judges the fresh copy,
 * handing a failed fetch to addonHealthFromError. Search picks the matching catalogs, asks them
 * concurrently through the shared client and merges their items into one list under a mutex.
 * Errors met on the way are held back until the end, because one catalog's items are enough for
 * the search to succeed.
 */
#include "search/addon/addon_provider.h"

#include <mutex>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/addon/mapping.h"
#include "search/base/schema.h"

namespace tq::search {

// The manifest must not be null, since the methods dereference it without a check.
addonProvider::addonProvider(AddonClientPtr client, std::string url, std::shared_ptr<const AddonManifest> manifest)
    : client_(std::move(client)), url_(std::move(url)), manifest_(std::move(manifest)) {}

std::vector<std::string> addonProvider::Capabilities() const { return addonCapabilities(*manifest_); }
std::vector<std::string> addonProvider::Domains() const { return addonDomains(*manifest_); }
std::string addonProvider::ID() const { return std::string(kAddonIDPrefix) + manifest_->id; }
std::string addonProvider::Name() const { return manifest_->name; }
std::vector<std::string> addonProvider::Roles() const { return addonRoles(*manifest_); }

// The checks run from most to least specific: an HTTP status, then an invalid manifest, then an
// address error with its own sentence. The version is the caller's, because no fresh manifest was
// read.
search::Health addonHealthFromError(const Error& err, std::string_view version) {
  const std::string v(version);
  if (const int status = addonHTTPStatus(err); status != 0) {
    if (status == 401 || status == 403) {
      return {std::string(HealthAuthFailed), v,
              "This addon refused the request. It probably needs a configured URL of its own."};
    }
    if (status == 404) {
      return {std::string(HealthIncompatible), v, "No manifest at that address. Check the URL ends in /manifest.json."};
    }
    return {std::string(HealthUnreachable), v, fmt::format("This addon answered {}.", status)};
  }
  if (err.is(ErrAddonInvalid)) {
    return {std::string(HealthIncompatible), v, "That address answers, but not with an addon manifest."};
  }
  // Only a recognised address error has its text shown; other errors get the general sentence
  // below.
  if (const Error* sentence = findAddonURLError(err)) return {std::string(HealthUnreachable), v, sentence->text()};
  return {std::string(HealthUnreachable), v, "Could not reach this addon."};
}

search::Health addonProvider::Health(const ContextPtr& ctx) {
  if (manifest_->behaviorHints.configurationRequired) {
    return {std::string(HealthNotConfigured), manifest_->version,
            "This addon needs to be configured on its own site before it will answer."};
  }
  auto fetched = client_->FetchManifest(ctx, url_);
  if (!fetched) return addonHealthFromError(fetched.error(), manifest_->version);
  const std::vector<std::string> unmapped = unmappedTypes(*fetched);
  // One mapped type is enough to get here. Types movie and Podcast give a degraded addon that
  // names only Podcast.
  if (!addonDomains(*fetched).empty()) {
    if (unmapped.empty()) return {std::string(HealthHealthy), fetched->version, ""};
    return {std::string(HealthDegraded), fetched->version,
            "Some of this addon's content types are not supported here: " + text::join(unmapped, ", ") + "."};
  }
  if (!unmapped.empty()) {
    return {std::string(HealthDegraded), fetched->version,
            "This addon only serves content types Vesk.It cannot show: " + text::join(unmapped, ", ") + "."};
  }
  // Reached when the types neither map nor count as unmapped, as with the single type "other".
  return {std::string(HealthDegraded), fetched->version,
          "This addon answers, but none of the content types it serves map onto anything Vesk.It can show."};
}

Result<std::vector<MediaItem>> addonProvider::Search(const ContextPtr& ctx, std::string_view query,
                                                     std::string_view domain) {
  if (text::trimSpace(query).empty()) return std::vector<MediaItem>{};
  const std::vector<AddonCatalog> catalogs = searchableCatalogs(*manifest_, canonicalDomain(domain));
  if (catalogs.empty()) return std::vector<MediaItem>{};

  // The workers touch these fields only under mu. The reads after forEachBounded need no lock,
  // because the workers have finished by then.
  struct shared {
    std::mutex mu;
    std::vector<MediaItem> items;
    std::optional<Error> firstError;
    size_t notAsked = 0;  // catalogs whose turn came after the context ended
    size_t notRead = 0;   // entries past the cap of their catalog's answer
    size_t leftOut = 0;   // items past the search's own cap
  } out;
  const std::string providerID = ID();
  const std::string q(query);
  // A manifest may list thousands of catalogs: a bounded number are asked
  // at a time, and every one has been asked and answered before this returns,
  // but for those whose turn comes after the context ended, which are counted.
  forEachBounded("addon search", catalogs.size(), kAddonCatalogsAtOnce, [&](size_t i) {
    const AddonCatalog& catalog = catalogs[i];
    if (ctx->done()) {
      std::lock_guard<std::mutex> lock(out.mu);
      ++out.notAsked;
      // Recorded as an error so that a search cut short with no items fails instead of looking
      // like an empty result.
      if (!out.firstError) out.firstError = addonURLError(kAddonTimeoutSentence);
      return;
    }
    try {
      size_t notRead = 0;
      auto metas = client_->Catalog(ctx, url_, catalog.type, catalog.id, {{"search", {q}}}, &notRead);
      // Taken after the request, so catalogs are fetched in parallel, and held through the loop,
      // so one catalog's items stay adjacent.
      std::lock_guard<std::mutex> lock(out.mu);
      if (!metas) {
        if (!out.firstError) out.firstError = metas.error();
        return;
      }
      out.notRead += notRead;
      for (AddonMeta& meta : *metas) {
        // Must come before toMediaItem, which works from the meta's own type.
        if (meta.type.empty()) meta.type = catalog.type;
        MediaItem item = toMediaItem(meta, providerID, manifest_->id);
        if (item.Domain.empty() || item.Title.empty()) continue;
        // Keeps looping to count what is dropped: with 4998 items held and 5 more usable ones, 2
        // are stored and 3 counted.
        if (out.items.size() >= kAddonSearchMaxItems) {
          ++out.leftOut;
          continue;
        }
        out.items.push_back(std::move(item));
      }
    } catch (...) {
      // Unwinding has already released the lock taken inside the try block, so locking again
      // cannot deadlock.
      std::lock_guard<std::mutex> lock(out.mu);
      if (!out.firstError) out.firstError = Error(fmt::format("catalog {} failed", text::goQuote(catalog.id)));
    }
  });
  if (out.notAsked > 0) {
    logf("addon search of {} ({}): {} of {} catalogs were not asked before the deadline", manifest_->name,
         manifest_->id, out.notAsked, catalogs.size());
  }
  if (out.notRead > 0 || out.leftOut > 0) {
    logf("addon search of {} ({}): {} entries past the first {} of a catalog's answer were not read, and {} items "
         "past the first {} of the search were left out",
         manifest_->name, manifest_->id, out.notRead, kAddonMaxMetas, out.leftOut, kAddonSearchMaxItems);
  }
  // Any item outweighs an error, so a partly failed search returns what it has.
  if (out.items.empty() && out.firstError) return fail(*out.firstError);
  return std::move(out.items);
}

}  // namespace tq::search
