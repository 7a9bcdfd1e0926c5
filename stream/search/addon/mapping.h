// How addon content maps onto the media vocabulary: the domain and type an
// addon content type stands for, the roles, capabilities and searchable
// catalogs a manifest implies, the addon item reference
// ("addon:<addon id>:<type>:<item id>") and the conversion of a meta record
// into a MediaItem. Pure functions over records and read-only tables; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "search/addon/protocol.h"
#include "search/provider/provider.h"

namespace tq::search {

inline constexpr std::string_view kAddonIDPrefix = "addon:";

// The vocabulary domain an addon content type stands for, or "".
std::string addonDomain(std::string_view type);
// The vocabulary type name it stands for, or "".
std::string addonType(std::string_view type);

// The domains of the manifest's types, resource types and catalog types,
// each once, sorted.
std::vector<std::string> addonDomains(const AddonManifest& m);
// The manifest's and its resources' types that map to no domain, as the
// manifest spells them (the first spelling of a token), sorted.
std::vector<std::string> unmappedTypes(const AddonManifest& m);
// "discovery", "stream", "indexer" as the manifest's resources allow.
std::vector<std::string> addonRoles(const AddonManifest& m);
// "health", then "search", "details", "stream" as the manifest allows.
std::vector<std::string> addonCapabilities(const AddonManifest& m);
// The catalogs that support the extra "search" and, when domain is not
// empty, whose type maps exactly to it; in manifest order.
std::vector<AddonCatalog> searchableCatalogs(const AddonManifest& m, std::string_view domain);

struct addonRef {
  std::string AddonID;
  std::string Type;
  std::string ID;
};

// "addon:<addon id>:<type>:<item id>"; the item id may hold further colons.
Result<addonRef> parseAddonRef(std::string_view s);

// The item as the system shows it; its domain or title may be empty, which
// the caller decides about.
MediaItem toMediaItem(const AddonMeta& meta, std::string_view providerID, std::string_view addonID);

// The first four-digit year between 1870 and 2200 of `year`, `releaseInfo`,
// then `released`; 0 when none has one.
int addonYear(const AddonMeta& meta);
// The first run of exactly four digits in s whose value lies in 1870..2200.
int firstYear(std::string_view s);

}  // namespace tq::search
