/*
 * Parses the media schema, a JSON document held in the program, into one schema object and two
 * lookup maps, and answers word-to-domain questions from them. Whatever needs the parsed form goes
 * through tables(), which builds it on first use; loadMediaSchema only forces that build, so a
 * broken document shows at the moment it is called and not at the first lookup. normaliseToken
 * shapes both the stored words and the looked-up ones, so a change to it affects both sides
 * together. handleSchema sends the document text as it stands, without the parsed form.
 */
#include "search/core/schema.h"

#include <boost/json.hpp>

#include "platform/sys/log.h"
#include "platform/text/strings.h"

namespace tq::search {

// A const at namespace scope is private to its source file by default; extern lets this name link
// to a definition elsewhere.
extern const std::string_view kMediaSchemaDocument;

namespace {

// Lenient by design of its checks: anything but an array gives an empty list, and elements that
// are not strings are skipped, so ["a", 3, "b"] yields a and b.
std::vector<std::string> stringList(const boost::json::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

std::string stringOf(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

struct Tables {
  mediaSchema schema;
  std::map<std::string, std::string> aliases;
  std::map<std::string, std::string> types;
};

// Only invalid JSON or a root that is not an object is fatal. A missing or wrongly typed member is
// passed over and its field keeps its default.
Tables buildTables() {
  Tables t;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(kMediaSchemaDocument, ec);
  if (ec || !doc.is_object()) {
    fatalf("media schema is not valid JSON: {}", ec ? ec.message() : "not an object");
  }
  const auto& root = doc.as_object();
  if (auto it = root.find("version"); it != root.end() && it->value().is_int64()) {
    t.schema.Version = static_cast<int>(it->value().as_int64());
  }
  if (auto it = root.find("domains"); it != root.end() && it->value().is_object()) {
    for (const auto& [id, v] : it->value().as_object()) {
      if (!v.is_object()) continue;
      const auto& o = v.as_object();
      mediaDomain d;
      d.Label = stringOf(o, "label");
      d.Verb = stringOf(o, "verb");
      if (auto ti = o.find("types"); ti != o.end()) d.Types = stringList(ti->value());
      if (auto ai = o.find("aliases"); ai != o.end()) d.Aliases = stringList(ai->value());
      t.schema.Domains.emplace(std::string(id), std::move(d));
    }
  }
  if (auto it = root.find("roles"); it != root.end() && it->value().is_object()) {
    for (const auto& [id, v] : it->value().as_object()) {
      if (v.is_string()) t.schema.Roles.emplace(std::string(id), std::string(v.as_string()));
    }
  }
  if (auto it = root.find("capabilities"); it != root.end()) t.schema.Capabilities = stringList(it->value());
  if (auto it = root.find("health"); it != root.end()) t.schema.Health = stringList(it->value());
  if (auto it = root.find("channelSources"); it != root.end()) t.schema.ChannelSources = stringList(it->value());

  // Ids are stored as written while aliases and types are normalised, so an id must already be in
  // normalised form for canonicalDomain to find it. Assignment lets a later domain take over a
  // word an earlier one also claims.
  for (const auto& [id, d] : t.schema.Domains) {
    t.aliases[id] = id;
    for (const auto& a : d.Aliases) t.aliases[normaliseToken(a)] = id;
    for (const auto& ty : d.Types) t.types[normaliseToken(ty)] = id;
  }
  return t;
}

const Tables& tables() {
  // Initialisation of a local static runs once even when several threads arrive together, and the
  // object is const afterwards, so the references handed out need no lock.
  static const Tables t = buildTables();
  return t;
}

}  // namespace

std::string_view mediaSchemaDocument() { return kMediaSchemaDocument; }

const mediaSchema& theMediaSchema() { return tables().schema; }

void loadMediaSchema() { (void)tables(); }

const std::map<std::string, std::string>& domainAliasMap() { return tables().aliases; }
const std::map<std::string, std::string>& domainTypeMap() { return tables().types; }

// Trims and lower-cases, then drops hyphens, underscores and spaces inside the word: "
// Role-Playing_Game " becomes "roleplayinggame".
std::string normaliseToken(std::string_view text) {
  std::string lower = text::toLower(text::trimSpace(text));
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out.push_back(c);
  }
  return out;
}

std::string canonicalDomain(std::string_view word) {
  if (word.empty()) return {};
  std::string token = normaliseToken(word);
  const auto& t = tables();
  // Aliases are tried before types, so a word present in both maps resolves to the alias's domain.
  // An unknown word gives the empty string.
  if (auto it = t.aliases.find(token); it != t.aliases.end()) return it->second;
  if (auto it = t.types.find(token); it != t.types.end()) return it->second;
  return {};
}

bool sameDomain(std::string_view a, std::string_view b) {
  std::string da = canonicalDomain(a);
  // Two unknown words both resolve to the empty string; without the first test they would count as
  // the same domain.
  return !da.empty() && da == canonicalDomain(b);
}

void handleSchema(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "public, max-age=3600");
  w.writeHeader(200);
  (void)w.write(kMediaSchemaDocument);
}

}  // namespace tq::search
