/*
 * Turns a query into a music search at the archive and the rows that come back into cards.
 * searchArchiveMusicCached goes through the cache and runs searchArchiveMusic when a fetch is
 * needed; that builds the query, fetches under a size limit, decodes, makes the cards and ranks
 * them. The language functions stand beside this path and share one table: they normalise a wanted
 * language, test an item's stated language against it and build a query clause. The tables and the
 * scope are built on first use and only read afterwards.
 */
#include "search/archive/body_limit.h"
#include "search/archive/music.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/query.h"
#include "search/archive/music_match.h"
#include "search/archive/names.h"
#include "search/model/match.h"

namespace tq::search {

namespace {

// The quotes belong to the value; they keep the two words together as one phrase in the query.
constexpr std::string_view kMusicFormat = "\"VBR MP3\"";

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

std::string buildMusicScope() {
  const std::vector<std::string> alternatives = {
      "(mediatype:(etree))",
      fmt::format("(mediatype:(audio) AND collection:({} OR 78rpm) AND year:[1877 TO 1925])",
                  earlyRecordingsCollection),
      fmt::format("(mediatype:(audio) AND collection:(netlabels) AND licenseurl:(*{}*))", ccLicenceHost),
      "(mediatype:(audio) AND collection:(musopen))",
  };
  // The outer parentheses make the format condition hold for all the alternatives; without them it
  // could bind to the last one alone.
  return "(" + text::join(alternatives, " OR ") + ") AND format:(" + std::string(kMusicFormat) + ")";
}

// A hyphen is no separator, so a stated "en-US" stays one word and matches none of the English
// forms.
bool isLanguageSeparator(char c) {
  return c == ',' || c == '/' || c == ';' || c == '|' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\v' || c == '\f';
}

}  // namespace

// The archive sends back the fields named in the request, so a field added here has to be added to
// musicFields as well.
Status readJson(const json::Node& v, musicDoc& d) {
  return json::ObjectReader(v)
      .field("identifier", d.identifier)
      .field("title", d.title)
      .field("creator", d.creator)
      .field("mediatype", d.mediatype)
      .field("venue", d.venue)
      .field("coverage", d.coverage)
      .field("date", d.date)
      .field("language", d.language)
      .field("licenseurl", d.licenseurl)
      .field("downloads", d.downloads)
      .field("year", d.year)
      .field("collection", d.collection)
      .done();
}

const std::vector<std::string_view>& musicFields() {
  static const std::vector<std::string_view> fields = {
      "identifier", "title", "creator",    "mediatype", "venue", "coverage",
      "date",       "language", "licenseurl", "downloads", "year",  "collection",
  };
  return fields;
}

const std::string& archiveMusicScope() {
  static const std::string scope = buildMusicScope();
  return scope;
}

std::string musicCacheKey(std::string_view q) {
  std::string key = "ia-music";
  // Appended as a single character, because a NUL inside a string literal would end the text
  // there.
  key += '\0';
  key += text::toLower(text::trimSpace(q));
  return key;
}

// The tokens dark and star give (title:(dark AND star) OR creator:(dark AND star)). All of them
// have to match within one field, so a query with one word from the title and one from the creator
// is not met by this clause.
std::string musicClauseFor(std::string_view q) {
  const std::vector<std::string> tokens = archiveQueryTokens(q);
  if (tokens.empty()) return "";
  const std::string all = text::join(tokens, " AND ");
  return "(title:(" + all + ") OR creator:(" + all + "))";
}

// A query without tokens searches the whole scope, so the most downloaded items answer it.
std::string musicQueryFor(std::string_view q) {
  const std::string clause = musicClauseFor(q);
  if (clause.empty()) return archiveMusicScope();
  return clause + " AND " + archiveMusicScope();
}

// "1977-05-08T00:00:00Z" becomes "1977-05-08". A T at the very start is not taken as a separator,
// as the cut would leave nothing. Shorter texts such as "1977" pass whole, and nothing checks that
// the result is a date.
std::string musicDate(std::string_view date) {
  std::string_view d = text::trimSpace(date);
  if (size_t t = d.find('T'); t != std::string_view::npos && t > 0) d = d.substr(0, t);
  return std::string(d.substr(0, 10));
}

std::string musicForm(std::string_view mediatype) {
  return text::equalFold(text::trimSpace(mediatype), "etree") ? "concert" : "release";
}

std::string musicSourceLabel(std::string_view mediatype, const std::vector<std::string>& collections) {
  if (musicForm(mediatype) == "concert") return "Live Music Archive";
  for (const auto& c : collections) {
    const std::string key = text::toLower(text::trimSpace(c));
    if (key == "netlabels") return "Netlabels";
    if (key == earlyRecordingsCollection) return "Great 78 Project";
    if (key == "musopen") return "Musopen";
  }
  // A second pass, because an item can list 78rpm ahead of a more specific collection; in a single
  // pass the order of its list would decide the label.
  for (const auto& c : collections) {
    if (text::equalFold(text::trimSpace(c), "78rpm")) return "78rpm";
  }
  return std::string(archiveDisplayName);
}

std::string musicSourceLabel(const musicDoc& doc) {
  return musicSourceLabel(doc.mediatype.value, doc.collection.values);
}

std::vector<card> musicCards(const std::vector<musicDoc>& docs, std::string_view base) {
  std::vector<card> cards;
  // Holds views into the identifiers of docs, which stay in place for the whole call. The first
  // row of an identifier wins, whatever a later one says.
  std::set<std::string_view> seen;
  for (const auto& doc : docs) {
    if (doc.identifier.empty() || !seen.insert(doc.identifier).second) continue;
    musicFacts facts;
    // The first creator that is not blank becomes the artist; further ones are not kept.
    for (const auto& creator : doc.creator.values) {
      if (std::string name = trimmed(creator); !name.empty()) {
        facts.artist = std::move(name);
        break;
      }
    }
    facts.form = musicForm(doc.mediatype.value);
    facts.venue = trimmed(doc.venue.value);
    facts.place = trimmed(doc.coverage.value);
    facts.date = musicDate(doc.date.value);
    facts.language = text::join(doc.language.values, ", ");
    facts.licence = trimmed(doc.licenseurl.value);

    card c;
    c.key = "ia:" + doc.identifier;
    c.title = trimmed(doc.title.value);
    if (c.title.empty()) c.title = doc.identifier;
    c.year = archiveYear(doc.year);
    c.kind = "music";
    source s;
    s.title = c.title;
    s.indexer = archiveDisplayName;
    s.magnet = std::string(base) + "details/" + doc.identifier + "#music";
    s.source = musicSourceLabel(doc);
    s.webSafe = true;
    c.sources = {std::move(s)};
    c.art.poster = std::string(base) + "services/img/" + doc.identifier;
    c.art.found = true;
    c.groups = {"music"};
    c.adult = isAdultItem(c.title, doc.identifier, doc.collection.values);
    c.instant = true;
    c.popular = doc.downloads;
    // Has to run before facts is moved into the card below, or the platform would be read from a
    // moved-from string.
    c.platform = facts.artist;
    c.origin = archiveLabel;
    c.music = std::move(facts);
    cards.push_back(std::move(c));
  }
  // Stable, so items with equal downloads keep the order of the archive's answer.
  std::stable_sort(cards.begin(), cards.end(), [](const card& a, const card& b) { return a.popular > b.popular; });
  return cards;
}

// The forms have to be lower-case, since they are compared with lower-cased words. They also go
// into the query through musicLanguageClause, so a form added here widens both the filter and the
// search.
const languageTable& musicLanguages() {
  static const languageTable table = {
      {"en", {"eng", "english", "en"}},
      {"fr", {"fre", "fra", "french", "fr"}},
      {"de", {"ger", "deu", "german", "de"}},
      {"es", {"spa", "spanish", "es"}},
      {"it", {"ita", "italian", "it"}},
      {"pt", {"por", "portuguese", "pt"}},
      {"nl", {"dut", "nld", "dutch", "nl"}},
      {"ru", {"rus", "russian", "ru"}},
      {"ja", {"jpn", "japanese", "ja"}},
      {"zh", {"chi", "zho", "chinese", "zh"}},
      {"ko", {"kor", "korean", "ko"}},
      {"hi", {"hin", "hindi", "hi"}},
      {"ar", {"ara", "arabic", "ar"}},
      {"sv", {"swe", "swedish", "sv"}},
      {"pl", {"pol", "polish", "pl"}},
      {"yi", {"yid", "yiddish", "yi"}},
      {"la", {"lat", "latin", "la"}},
      {"he", {"heb", "hebrew", "he"}},
      {"el", {"gre", "ell", "greek", "el"}},
      {"tr", {"tur", "turkish", "tr"}},
  };
  return table;
}

const std::vector<std::string_view>& musicLanguageOff() {
  static const std::vector<std::string_view> words = {"any", "all", "off", "*"};
  return words;
}

// A blank wish means English, while an off word and an unknown language both give "", which stands
// for no filter. " FRE " is no key of the table but a form of French, so it gives "fr".
std::string normaliseLanguage(std::string_view want) {
  const std::string w = text::toLower(text::trimSpace(want));
  if (w.empty()) return "en";
  const auto& off = musicLanguageOff();
  if (std::find(off.begin(), off.end(), w) != off.end()) return "";
  const auto& table = musicLanguages();
  if (table.contains(w)) return w;
  for (const auto& [code, forms] : table) {
    if (std::find(forms.begin(), forms.end(), w) != forms.end()) return code;
  }
  return "";
}

// Lets an item through whenever there is nothing to judge by: no wish, no stated language or a
// code outside the table. `want` has to be a code from normaliseLanguage; "french" is no key and
// would allow everything. With "fr", a stated "eng; fre" passes on its second word.
bool musicLanguageAllows(std::string_view want, std::string_view stated) {
  if (want.empty() || text::trimSpace(stated).empty()) return true;
  const auto& table = musicLanguages();
  auto it = table.find(want);
  if (it == table.end()) return true;
  const auto& forms = it->second;
  size_t i = 0;
  while (i < stated.size()) {
    while (i < stated.size() && isLanguageSeparator(stated[i])) ++i;
    size_t j = i;
    while (j < stated.size() && !isLanguageSeparator(stated[j])) ++j;
    if (j > i) {
      const std::string part = text::toLower(text::trimSpace(stated.substr(i, j - i)));
      if (std::find(forms.begin(), forms.end(), part) != forms.end()) return true;
    }
    i = j;
  }
  return false;
}

std::string musicLanguageClause(std::string_view code) {
  if (code.empty()) return "";
  const auto& table = musicLanguages();
  auto it = table.find(code);
  if (it == table.end()) return "";
  // The second half keeps items that state no language, as musicLanguageAllows does. It starts
  // from *:* because a purely negative clause in Lucene syntax selects nothing to subtract from.
  return "(language:(" + text::join(it->second, " OR ") + ") OR (*:* AND -language:[* TO *]))";
}

Result<std::vector<card>> ArchiveClient::searchArchiveMusic(const ContextPtr& ctx, std::string_view q) {
  url::Values form;
  form["q"] = {musicQueryFor(q)};
  auto& fields = form["fl[]"];
  for (auto f : musicFields()) fields.emplace_back(f);
  // The request, the body limit and the decoder all take this one number; a larger request with
  // the old limit could have a good answer refused.
  constexpr int kRows = 60;
  form["rows"] = {std::to_string(kRows)};
  form["page"] = {"1"};
  form["output"] = {"json"};
  form["sort[]"] = {"downloads desc"};
  auto body = fetch(ctx, searchAPI() + "?" + url::encodeValues(form), "music search", archiveSearchBodyLimit(kRows));
  if (!body) return fail(body.error());
  const std::string what = fmt::format("{} music search", archiveLabel);
  musicResponse decoded;
  // A fetch error is passed on as it is, since fetch was given its own label; a decoding error
  // gets the name of the search here.
  if (auto st = decodeAdvancedSearch(*body, kRows, decoded, what); !st) return fail(Error::wrap(what, st.error()));
  return rankMusic(musicCards(decoded.response.docs, base()), q);
}

Result<std::vector<card>> searchArchiveMusicCached(ArchiveClient& archive, ResultCache& cache,
                                                   const ContextPtr& ctx, std::string_view q) {
  // The lambda holds archive, ctx and q by reference, so it has to run before this function
  // returns.
  return cachedSearch(cache, ctx, musicCacheKey(q), [&] { return archive.searchArchiveMusic(ctx, q); });
}

}  // namespace tq::search
