/*
 * Builds Internet Archive searches and turns their answers into ranked cards. A search enters
 * through searchArchiveDomain, goes through cachedSearch, and on a miss reaches searchArchiveOn,
 * which composes the query, fetches and decodes the answer, filters the rows by system, makes
 * cards and ranks them. The client's settings and addresses stay fixed after construction, so
 * concurrent searches meet only in the ResultCache, where a claim on the key keeps them from all
 * fetching at once. The key functions must separate whatever changes an answer, because cached
 * cards are returned without checking which query made them.
 */
#include "search/archive/archive.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/query.h"
#include "search/archive/body_limit.h"
#include "search/archive/music.h"
#include "search/archive/names.h"
#include "search/base/schema.h"
#include "search/model/emulators.h"
#include "search/model/match.h"
#include "search/model/query.h"

namespace tq::search {

namespace {

// Serves both the kind "game" and an empty kind, so the two send the same query even though their
// cache keys differ.
constexpr std::string_view kGameScope = "emulator:[* TO *] AND mediatype:(software)";

// A list whose every element is a string or null (null reads as "", as it
// does when a list of strings is decoded); false for anything else.
bool stringList(const json::Value& v, std::vector<std::string>& out) {
  if (!v.isArray()) return false;
  // Filled aside so that out keeps its old content when a later element turns out not to be a
  // string.
  std::vector<std::string> list;
  list.reserve(v.items().size());
  for (const auto& item : v.items()) {
    if (item.isString()) {
      list.push_back(item.str());
    } else if (item.isNull()) {
      list.emplace_back();
    } else {
      return false;
    }
  }
  out = std::move(list);
  return true;
}

// The same test on the text: true when read into out, false when it is not
// such a list (out untouched); a spent budget is an error.
Result<bool> stringList(const json::Node& v, std::vector<std::string>& out) {
  if (!v.isArray()) return false;
  std::vector<std::string> list;
  bool strings = true;
  Status st = v.forEachElement([&](const json::Node& item) -> Status {
    if (item.isString()) {
      list.push_back(item.str());
    } else if (item.isNull()) {
      list.emplace_back();
    } else {
      // The walk reports failure both for a wrong element and for a spent budget; this flag tells
      // the two apart afterwards.
      strings = false;
      return failf("not a string");  // stops the walk; the list is not one of strings
    }
    // Charges the string object as well as its bytes, so a long list of nulls or empty texts still
    // uses up the budget.
    return v.keep(sizeof(std::string) + list.back().size());
  });
  // Must come before the test of st: a wrong element also leaves st failed, and it has to read as
  // "not a list of strings" rather than as an error.
  if (!strings) return false;
  if (!st) return fail(st.error());
  out = std::move(list);
  return true;
}

// The number at the start of a short text: blanks skipped, an optional
// sign, then digits up to the first other byte; 0 when no digit comes.
int64_t leadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = false;
  // The index moves past the sign only when there is one: "-12" gives -12, while "12" starts at
  // its first digit.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t n = 0;
  bool digits = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The sum has no overflow check, so the text must be short. archiveYear passes at most 4
    // bytes, which keeps n at or below 9999.
    n = n * 10 + (s[i] - '0');
    digits = true;
  }
  if (!digits) return 0;
  return negative ? -n : n;
}

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// A kind without a group, such as "music" or "literature", gives "", which archiveCards still
// stores as the card's single group.
std::string groupFor(std::string_view kind) {
  if (kind == "game") return "games";
  if (kind == "image") return "images";
  if (kind == "comic") return "comics";
  if (kind == "video") return "movies";
  return "";
}

scopeMap buildScopes() {
  scopeMap m;
  m.emplace("game", std::string(kGameScope));
  m.emplace("image", "mediatype:(image)");
  m.emplace("comic", "mediatype:(texts) AND collection:(comics OR comicbooks)");
  // Literature and comics both search texts, so the NOT keeps items of the comics collections out
  // of the literature results.
  m.emplace("literature", fmt::format("(mediatype:(texts) OR mediatype:(audio)) AND collection:({} OR librivoxaudio "
                                      "OR americana) AND NOT collection:(comics OR comicbooks)",
                                      publicDomainBooksCollection));
  m.emplace("video", "mediatype:(movies)");
  // Music has its own scope, entered once the others are in place.
  m.emplace("music", archiveMusicScope());
  return m;
}

http::ClientOptions archiveClientOptions(std::chrono::nanoseconds timeout) {
  http::ClientOptions o;
  o.timeout = timeout;
  // Archive calls go straight out: a proxy from the environment would put
  // every search on its path.
  o.proxy = http::ProxyMode::None;
  o.idleConnectionAge = std::chrono::seconds(300);
  o.maxConnectionsPerHost = 8;
  o.http2 = true;
  return o;
}

// Every endpoint is the base plus a path, so the base must end in "/".
archiveSettings withSlash(archiveSettings s) {
  // The empty test comes first because back() on an empty string is undefined. "host" becomes
  // "host/", and "host/" stays as it is.
  if (s.base.empty() || s.base.back() != '/') s.base += '/';
  return s;
}

}  // namespace

// A value of the wrong shape becomes the empty text and is no error. What can still fail is the
// walk over a list, for example on a spent budget, and that error is passed on.
Status readJson(const json::Node& v, flexString& out) {
  if (v.isString()) {
    out.value = v.str();
    return {};
  }
  if (!v.isArray()) {
    out.value.clear();
    return {};
  }
  // Only the first element is kept; the others need only be strings.
  std::optional<std::string> first;
  bool strings = true;
  Status st = v.forEachElement([&](const json::Node& item) -> Status {
    if (!item.isString() && !item.isNull()) {
      strings = false;
      return failf("not a string");  // stops the walk; the list is not one of strings
    }
    // Later elements are still visited so that a mixed list is noticed: ["a", "b"] gives "a", but
    // ["a", 5] gives the empty text.
    if (first) return {};
    first = item.isString() ? item.str() : std::string();
    // Only the text that is kept counts against the budget.
    return v.keep(first->size());
  });
  if (!strings) {
    out.value.clear();
    return {};
  }
  if (!st) return fail(st.error());
  if (first) out.value = std::move(*first);
  return {};
}

Status readJson(const json::Node& v, flexStrings& out) {
  if (v.isNull()) {
    out.values.clear();
    return {};
  }
  // Writes out.values only when the whole list is strings; the cases below deal with everything
  // else.
  auto strings = stringList(v, out.values);
  if (!strings) return fail(strings.error());
  if (*strings) return {};
  if (v.isString()) {
    out.values = {v.str()};
  } else {
    out.values.clear();
  }
  return {};
}

// The type of each field picks its reader: title, emulator and collection take the tolerant ones
// above, and year is kept as a raw value, so an odd type in these does not lose the whole answer.
Status readJson(const json::Node& v, archiveDoc& d) {
  return json::ObjectReader(v)
      .field("identifier", d.identifier)
      .field("title", d.title)
      .field("emulator", d.emulator)
      .field("downloads", d.downloads)
      .field("year", d.year)
      .field("collection", d.collection)
      .done();
}

Status readJson(const json::Node& v, archiveMetadataFile& f) {
  return json::ObjectReader(v).field("name", f.name).field("format", f.format).field("size", f.size).done();
}

const scopeMap& archiveScopes() {
  // Built by the first caller. Initialization of a local static is thread-safe, so searches
  // starting together see one finished map, and the returned reference stays valid.
  static const scopeMap scopes = buildScopes();
  return scopes;
}

const std::vector<std::string_view>& adultArchiveCollections() {
  // Entries must be lower case: isAdultItem lower-cases the item's collection, not these, so an
  // entry with a capital would not match.
  static const std::vector<std::string_view> list = {
      "eroticabooks",   "adultmagazines", "tijuanabibles",
      "eroticacomics",  "vintageerotica", "pulpmagazinearchive_erotica",
  };
  return list;
}

bool isAdultItem(std::string_view title, std::string_view identifier, const std::vector<std::string>& collections) {
  if (looksAdult(title) || looksAdult(identifier)) return true;
  const auto& adult = adultArchiveCollections();
  for (const auto& c : collections) {
    if (looksAdult(c)) return true;
    // " TijuanaBibles " becomes "tijuanabibles" and matches the list, which is compared as whole
    // names, not as parts of a name.
    const std::string key = text::toLower(text::trimSpace(c));
    if (std::find(adult.begin(), adult.end(), key) != adult.end()) return true;
  }
  return false;
}

int64_t archiveYear(const json::Value& year) {
  if (year.isNumber()) {
    const std::string_view lit = year.numberText();
    int64_t n = 0;
    // Parsing stops at the first byte that is not part of an integer: "1992" is used up and gives
    // 1992, while "1992.0" stops at the dot and gives 0.
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
    // A fraction, an exponent or an overflow is not an integer year.
    if (ec != std::errc() || end != lit.data() + lit.size()) return 0;
    return n;
  }
  // "1985-06-01" is cut to "1985" and gives 1985. "85" is too short and gives 0, and so does "c.
  // 1985", whose first 4 bytes do not start with a number.
  if (year.isString() && year.str().size() >= 4) return leadingNumber(std::string_view(year.str()).substr(0, 4));
  return 0;
}

int64_t archiveYear(std::string_view raw) {
  if (raw.empty()) return 0;
  auto v = json::parseWhole(raw);
  if (!v) return 0;
  return archiveYear(*v);
}

std::vector<std::string> jsonStrings(const json::Value& v) {
  std::vector<std::string> out;
  std::vector<std::string> list;
  // A null element reads as "" and is dropped with the blanks: [" a ", null, ""] gives just "a".
  if (stringList(v, list)) {
    for (const auto& s : list) {
      std::string t = trimmed(s);
      if (!t.empty()) out.push_back(std::move(t));
    }
  } else if (v.isString()) {
    std::string t = trimmed(v.str());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> jsonStrings(std::string_view raw) {
  if (raw.empty()) return {};
  auto v = json::parseWhole(raw);
  if (!v) return {};
  return jsonStrings(*v);
}

std::pair<std::string, std::string> identifySystem(std::string_view emulator,
                                                   const std::vector<std::string>& collections) {
  // Sources are tried from most to least specific: the emulator's game system, then the play
  // table, then the item's collections. The play row is looked up first because both emulator
  // cases use it.
  const auto& play = archivePlaySystems();
  const auto playRow = play.find(emulator);
  const auto& byEmulator = systemByEmulator();
  if (auto it = byEmulator.find(emulator); it != byEmulator.end()) {
    const gameSystem& row = *it->second;
    // The identifier comes from the game system, but a label in the play table wins over the
    // system's short name.
    if (playRow != play.end() && !playRow->second.Label.empty()) {
      return {std::string(row.ID), std::string(playRow->second.Label)};
    }
    return {std::string(row.ID), std::string(row.Short)};
  }
  if (playRow != play.end()) return {std::string(playRow->second.Platform), std::string(playRow->second.Label)};
  // The table's order decides, not the order of the item's collections: an item in two listed
  // collections gets the system of the earlier table row.
  for (const auto& cs : collectionSystems()) {
    for (const auto& c : collections) {
      if (c == cs.collection) return {std::string(cs.id), std::string(cs.name)};
    }
  }
  return {};
}

std::string ejsCoreFor(std::string_view emulator) {
  // Intellivision items never run in the browser, whatever the play table says.
  if (emulator == "intv2" || emulator == "intv" || emulator == "intvsrs") return "";
  const std::string_view core = rowFor(archivePlaySystems(), emulator).Core;
  if (core.empty()) return "";
  const auto& blocked = blockedSystems();
  if (auto it = blocked.find(core); it != blocked.end()) {
    // A blocked core is still offered when the block is only for missing firmware and that
    // firmware is built in; any other reason keeps it out.
    if (it->second.Reason != "needs_bios" || !builtInFirmware().contains(core)) return "";
  }
  return std::string(core);
}

std::string archiveQueryOn(std::string_view q, std::string_view kind, const std::vector<const gameSystem*>& systems) {
  std::string scope;
  if (kind.empty()) {
    scope = kGameScope;
  } else {
    const auto& scopes = archiveScopes();
    auto it = scopes.find(kind);
    // An unknown kind gives an empty query, which searchArchiveOn takes as "send nothing".
    if (it == scopes.end()) return "";
    scope = it->second;
  }
  if (std::string clause = systemsClause(systems); !clause.empty()) scope += " AND " + clause;
  std::string title = archiveTitleClause(q);
  // Without a title clause the query is the scope alone, so it matches everything of that kind and
  // those systems.
  if (title.empty()) return scope;
  return title + " AND " + scope;
}

std::vector<archiveDoc> keepSystems(const std::vector<archiveDoc>& docs,
                                    const std::vector<const gameSystem*>& systems) {
  if (systems.empty()) return docs;
  std::vector<archiveDoc> out;
  for (const auto& doc : docs) {
    const bool belongs = std::any_of(systems.begin(), systems.end(), [&](const gameSystem* s) {
      // A system with a collection is matched by that collection alone, and its emulators are not
      // looked at. Both comparisons are exact, including case.
      if (!s->Collection.empty()) {
        const auto& cs = doc.collection.values;
        return std::find(cs.begin(), cs.end(), s->Collection) != cs.end();
      }
      return std::find(s->Emulators.begin(), s->Emulators.end(), doc.emulator.value) != s->Emulators.end();
    });
    if (belongs) out.push_back(doc);
  }
  return out;
}

std::string archiveCacheKey(std::string_view q, std::string_view kind) {
  std::string key = "ia";
  // Added as a char because the literal "\0" would append nothing. The separator keeps kind "ab"
  // with query "c" apart from kind "a" with query "bc".
  key += '\0';
  key += kind;
  key += '\0';
  // " Doom " and "doom" share one entry. Game systems are not part of the key, so an answer
  // restricted to systems must not be stored under it.
  key += text::toLower(text::trimSpace(q));
  return key;
}

std::string archiveSuggestKey(std::string_view q, std::string_view kind) {
  // Must make the same choice as searchArchiveDomain, or a lookup with this key would miss the
  // stored answer.
  if (canonicalDomain(kind) == "music") return musicCacheKey(q);
  return archiveCacheKey(q, kind);
}

// Members are initialized in the order the class declares them. settings_ must stay first there,
// since the other three are built from it, after its base has been given the slash.
ArchiveClient::ArchiveClient(archiveSettings settings)
    : settings_(withSlash(std::move(settings))),
      searchAPI_(settings_.base + "advancedsearch.php"),
      userAgent_("vesk.it/1.0 (+" + settings_.productURL + ")"),
      client_(archiveClientOptions(settings_.timeout)) {}

Result<std::string> ArchiveClient::fetch(const ContextPtr& ctx, const std::string& url, std::string_view call,
                                         size_t bodyLimit) {
  return read(ctx, url, fmt::format("{} {}", archiveLabel, call), bodyLimit);
}

Result<std::string> ArchiveClient::read(const ContextPtr& ctx, const std::string& url, std::string_view what,
                                        size_t bodyLimit) {
  http::Headers h;
  h.set("User-Agent", userAgent_);
  auto resp = client_.get(ctx, url, h, bodyLimit);
  if (!resp) return fail(Error::wrap(what, resp.error()));
  // Checked before truncation, so an error page that is also too long is reported by its status.
  if (resp->status != 200) return failf("{}: status {}", what, resp->status);
  if (resp->truncated) return fail(oversizedArchiveAnswer(what, bodyLimit));
  return std::move(resp->body);
}

Result<std::vector<card>> ArchiveClient::searchArchiveOn(const ContextPtr& ctx, std::string_view q,
                                                         std::string_view kind,
                                                         const std::vector<const gameSystem*>& systems) {
  const std::string query = archiveQueryOn(q, kind, systems);
  // Success with no cards, not an error; cachedSearch does not store an empty list.
  if (query.empty()) return std::vector<card>{};
  url::Values form;
  form["q"] = {query};
  // These are the fields archiveDoc reads; one added there must be asked for here too, or it stays
  // at its default.
  form["fl[]"] = {"identifier", "title", "emulator", "downloads", "year", "collection"};
  // With systems given, keepSystems may drop rows after the answer comes, so twice as many are
  // asked for. The same number sets the body limit, the decoding budget and the cap on documents.
  const int rows = systems.empty() ? 60 : 120;
  form["rows"] = {std::to_string(rows)};
  form["page"] = {"1"};
  form["output"] = {"json"};
  form["sort[]"] = {"downloads desc"};
  auto body = fetch(ctx, searchAPI_ + "?" + url::encodeValues(form), "search", archiveSearchBodyLimit(rows));
  if (!body) return fail(body.error());
  const std::string what = fmt::format("{} search", archiveLabel);
  archiveResponse decoded;
  if (auto st = decodeAdvancedSearch(*body, rows, decoded, what); !st) return fail(Error::wrap(what, st.error()));
  // Filtering comes before the cards are made because it needs the rows' emulator and collections,
  // which the cards do not carry in that form.
  return rankByMatch(archiveCards(keepSystems(decoded.response.docs, systems), kind), q);
}

std::vector<card> ArchiveClient::archiveCards(const std::vector<archiveDoc>& docs, std::string_view kind) const {
  std::vector<card> cards;
  // The views point into docs, which outlives this set and is not changed during the loop.
  std::set<std::string_view> seen;
  const std::string cardKind = kind.empty() ? std::string("game") : std::string(kind);
  for (const auto& doc : docs) {
    // Skips rows without an identifier, and any later row that repeats one already seen.
    if (doc.identifier.empty() || !seen.insert(doc.identifier).second) continue;
    auto [systemID, label] = identifySystem(doc.emulator.value, doc.collection.values);
    card c;
    c.key = "ia:" + doc.identifier;
    c.title = trimmed(doc.title.value);
    // Must be settled before the sources and the adult test below, which both use the final title.
    if (c.title.empty()) c.title = doc.identifier;
    c.year = archiveYear(doc.year);
    c.kind = cardKind;
    c.sources = sourcesFor(c.title, label, doc);
    // The picture address is composed from the identifier without a request, so art.found does not
    // mean that the picture was fetched.
    c.art.poster = settings_.base + "services/img/" + doc.identifier;
    c.art.found = true;
    c.groups = {groupFor(cardKind)};
    c.adult = isAdultItem(c.title, doc.identifier, doc.collection.values);
    c.instant = true;
    c.popular = doc.downloads;
    c.platform = label;
    c.system = systemID;
    c.origin = archiveLabel;
    cards.push_back(std::move(c));
  }
  // Stable, so cards with equal downloads keep the order of the rows: 300, 500, 300 becomes 500,
  // then the first 300, then the second.
  std::stable_sort(cards.begin(), cards.end(), [](const card& a, const card& b) { return a.popular > b.popular; });
  return cards;
}

std::vector<source> ArchiveClient::sourcesFor(const std::string& title, const std::string& label,
                                              const archiveDoc& doc) const {
  // All sources of an item share this page address; the endings "#swf" and "#ejs" mark the ways to
  // play it.
  const std::string page = settings_.base + "details/" + doc.identifier;
  auto make = [&](std::string_view indexer, std::string_view quality, std::string magnet) {
    source s;
    s.title = title;
    s.indexer = indexer;
    s.quality = quality;
    s.magnet = std::move(magnet);
    s.source = label;
    s.webSafe = true;
    return s;
  };
  std::vector<source> out;
  const std::string& emulator = doc.emulator.value;
  if (emulator == "ruffle-swf" || emulator == "flash") out.push_back(make("Ruffle", "TOUCH", page + "#swf"));
  if (!ejsCoreFor(emulator).empty()) out.push_back(make("EmulatorJS", "TOUCH", page + "#ejs"));
  // Added for every item and last, so the list is never empty and the playable sources come before
  // the plain page.
  out.push_back(make(archiveDisplayName, "", page));
  return out;
}

void ArchiveClient::warmArchiveConnection() {
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  http::ClientRequest req;
  // Asks for no body, and goes to the endpoint the searches use, so they can reuse the connection
  // it opens.
  req.method = "HEAD";
  req.url = searchAPI_;
  req.header.set("User-Agent", userAgent_);
  (void)client_.send(ctx, req, 0);
}

Result<std::vector<card>> cachedSearch(ResultCache& cache, const ContextPtr& ctx, const std::string& key,
                                       const std::function<Result<std::vector<card>>()>& fetch) {
  if (CardListPtr hit = cache.getCached(key)) return *hit;
  FlightClaim claim = cache.claim(key);
  if (!claim.first()) {
    // False means the wait ended without the first claimant finishing, so the caller's own context
    // error is returned, or a plain cancel when it has none.
    if (!claim.wait(ctx)) return fail(ctx->err().value_or(Error(kCanceled, "context canceled")));
    if (CardListPtr any = cache.getAny(key)) return *any;
  }
  // Reached by the first claimant, and by a waiter that found no entry because the first fetch
  // failed or was empty. Several such waiters may fetch at the same time.
  auto cards = fetch();
  if (!cards) return cards;
  // Stored before the claim is released, so that waiters find the entry when they wake. An empty
  // answer is not kept, and the next search asks again.
  if (!cards->empty()) cache.putCached(key, *cards);
  claim.release();
  return cards;
}

Result<std::vector<card>> searchArchiveCached(ArchiveClient& archive, ResultCache& cache, const ContextPtr& ctx,
                                              std::string_view q, std::string_view kind) {
  // The systems stay empty here because the key does not name them. The lambda may capture by
  // reference, since cachedSearch runs it before returning.
  return cachedSearch(cache, ctx, archiveCacheKey(q, kind),
                      [&] { return archive.searchArchiveOn(ctx, q, kind, {}); });
}

Result<std::vector<card>> searchArchiveDomain(ArchiveClient& archive, ResultCache& cache, const ContextPtr& ctx,
                                              std::string_view q, std::string_view kind) {
  // The canonical form only decides whether this is music; for other kinds the kind goes on as
  // given, into both the key and the scope lookup.
  if (canonicalDomain(kind) == "music") return searchArchiveMusicCached(archive, cache, ctx, q);
  return searchArchiveCached(archive, cache, ctx, q, kind);
}

}  // namespace tq::search
