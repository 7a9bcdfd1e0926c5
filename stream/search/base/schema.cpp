/*
 * Parses the built-in vocabulary document into a schema and two lookup maps, and resolves media
 * words against them. Every reader goes through tables(), whose first call does the parsing;
 * loadMediaSchema only forces that call early. Aliases and types are stored under the same
 * normalised form that canonicalDomain looks up, so different spellings meet at one key.
 */
#include "search/base/schema.h"

#include "platform/core/log.h"
#include "platform/json/decode.h"
#include "platform/text/strings.h"

namespace tq::search {

// A const at namespace scope has internal linkage by default; extern lets the definition sit in
// another source file.
extern const std::string_view kMediaSchemaDocument;

Status readJson(const json::Node& v, mediaDomain& d) {
  return json::ObjectReader(v)
      .field("label", d.Label)
      .field("verb", d.Verb)
      .field("types", d.Types)
      .field("aliases", d.Aliases)
      .done();
}

Status readJson(const json::Node& v, mediaSchema& s) {
  return json::ObjectReader(v)
      .field("version", s.Version)
      .field("domains", s.Domains)
      .field("roles", s.Roles)
      .field("capabilities", s.Capabilities)
      .field("health", s.Health)
      .field("channelSources", s.ChannelSources)
      .done();
}

namespace {

struct Tables {
  mediaSchema schema;
  std::map<std::string, std::string> aliases;
  std::map<std::string, std::string> types;
};

Tables buildTables() {
  Tables t;
  if (Status read = json::decodeWhole(kMediaSchemaDocument, t.schema, json::kUnlimited); !read) {
    fatalf("media schema is not valid JSON: {}", read.error().text());
  }
  // Domains are visited in id order and later assignments win, so an alias listed under two
  // domains goes to the id that sorts last. The id itself is stored as it stands and must already
  // be in normalised form to be found.
  for (const auto& [id, d] : t.schema.Domains) {
    t.aliases[id] = id;
    for (const auto& a : d.Aliases) t.aliases[normaliseToken(a)] = id;
    for (const auto& ty : d.Types) t.types[normaliseToken(ty)] = id;
  }
  return t;
}

const Tables& tables() {
  // The language initialises a local static once, even when several threads make the first call
  // together.
  static const Tables t = buildTables();
  return t;
}

}  // namespace

std::string_view mediaSchemaDocument() { return kMediaSchemaDocument; }

const mediaSchema& theMediaSchema() { return tables().schema; }

void loadMediaSchema() { (void)tables(); }

const std::map<std::string, std::string>& domainAliasMap() { return tables().aliases; }
const std::map<std::string, std::string>& domainTypeMap() { return tables().types; }

std::string normaliseToken(std::string_view text) {
  std::string lower = text::toLower(text::trimSpace(text));
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    // Only these three characters go, so "Live-Channel" becomes "livechannel" while a tab inside a
    // word stays.
    if (c == '-' || c == '_' || c == ' ') continue;
    out.push_back(c);
  }
  return out;
}

std::string canonicalDomain(std::string_view word) {
  if (word.empty()) return {};
  std::string token = normaliseToken(word);
  const auto& t = tables();
  if (auto it = t.aliases.find(token); it != t.aliases.end()) return it->second;
  if (auto it = t.types.find(token); it != t.types.end()) return it->second;
  return {};
}

bool sameDomain(std::string_view a, std::string_view b) {
  std::string da = canonicalDomain(a);
  // Two unknown words both resolve to "", so without the empty check they would count as the same
  // domain.
  return !da.empty() && da == canonicalDomain(b);
}

// Sends the built-in text rather than re-encoding the parsed schema, which keeps the "$comment"
// members and the member order.
void handleSchema(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "public, max-age=3600");
  w.writeHeader(200);
  (void)w.write(kMediaSchemaDocument);
}

}  // namespace tq::search
