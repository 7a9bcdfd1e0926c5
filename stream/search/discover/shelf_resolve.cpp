/*
 * Turns shelves of bare titles into entries that can be opened. Work goes from resolveDiscoverRows
 * to one resolveRow per shelf that still needs it, then to resolveTitles, which cuts the titles
 * into batches; each batch gets its candidates from archiveLookup and its choices from pickBest.
 * Results come back keyed by the decomposed base title, and resolveRow joins them to its entries
 * by that same key, so both sides must derive it alike. Concurrent calls share the dependencies
 * and the lookup gate, and a failed lookup costs one batch its archive hits, not the shelf.
 */
#include "search/discover/shelf_resolve.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/query.h"
#include "search/archive/names.h"
#include "search/base/schema.h"
#include "search/model/emulators.h"
#include "search/model/match.h"

namespace tq::search {
namespace {

// The time is floored to whole days first because year_month_day is built from a day count; the
// year is therefore the UTC one.
int64_t yearOf(SystemTime t) {
  const auto days = std::chrono::floor<std::chrono::days>(t);
  return static_cast<int>(std::chrono::year_month_day(days).year());
}

// The path is appended as it stands, so the base must end in a slash. An "nes" item smb3 gives
// "details/smb3#ejs", while a "dosbox" item, which has no browser core, gets the address without
// the fragment.
std::string playAddress(const ArchiveClient& archive, const resolvedTarget& target) {
  std::string play = archive.base() + "details/" + target.identifier;
  if (!ejsCoreFor(target.emulator).empty()) play += "#ejs";
  return play;
}

}  // namespace

// Entries must be lower case and without outer spaces: aboutRatherThanTheThing normalises the
// document's collection that way and then compares for equality.
const std::vector<std::string_view>& nonFeatureCollections() {
  static const std::vector<std::string_view> list{
      "movie_trailers", "movie_trailers_unsorted", "trailers", "videogameprev",
      "gamevideos",     "movieposters",            "coverart", "albumart",
  };
  return list;
}

// Keys must equal the Platform values of archivePlaySystems exactly. A platform left out of the
// table sets no limit, because machineCouldHold then answers true.
const std::map<std::string_view, int64_t, std::less<>>& machineEraEnds() {
  static const std::map<std::string_view, int64_t, std::less<>> table{
      {"nes", 1995},          {"snes", 1999},         {"gb", 1998},
      {"gbc", 2002},          {"gba", 2008},          {"n64", 2002},
      {"gamecube", 2007},     {"genesis", 1997},      {"sega32", 1996},
      {"sms", 1996},          {"gamegear", 1997},     {"saturn", 2000},
      {"dreamcast", 2002},    {"psx", 2005},          {"ps2", 2013},
      {"psp", 2014},          {"atari2600", 1992},    {"atari5200", 1984},
      {"atari7800", 1992},    {"lynx", 1995},         {"amiga", 1996},
      {"msx", 1995},          {"tg16", 1995},         {"supergrafx", 1991},
      {"wonderswan", 2003},   {"wonderswan-color", 2003}, {"neo-geo-pocket", 2001},
      {"neo-geo-pocket-color", 2001}, {"c64", 1994},  {"vic-20", 1985},
      {"cpet", 1982},         {"colecovision", 1985}, {"intellivision", 1990},
  };
  return table;
}

// Case and outer spaces of the media type do not matter. A nullopt makes resolveRow skip the
// archive, so its entries can still be held or unchecked.
std::optional<std::string> resolveScope(std::string_view mediaType) {
  const std::string kind = text::toLower(text::trimSpace(mediaType));
  if (kind.empty()) return std::nullopt;
  const auto& scopes = archiveScopes();
  auto scopeOf = [&](std::string_view name) -> std::optional<std::string> {
    auto it = scopes.find(name);
    if (it == scopes.end()) return std::nullopt;
    return it->second;
  };
  // "text" is the archive's name for books, which the vocabulary does not
  // resolve to one domain.
  if (kind == "text") return scopeOf("literature");
  const std::string domain = canonicalDomain(kind);
  // The open range matches any emulator value, which leaves out software items that have none set.
  if (domain == "game") return std::string("emulator:[* TO *] AND mediatype:(software)");
  if (domain == "comic") return scopeOf("comic");
  if (domain == "literature") return scopeOf("literature");
  if (domain == "video") {
    return "collection:(feature_films OR silent_films OR animationandcartoons OR short_films OR classic_tv OR " +
           std::string(ephemeralFilmsCollection) + ") AND mediatype:(movies) AND format:(MPEG4)";
  }
  return std::nullopt;
}

// Any one of three signs is enough: the title, a word of the identifier, or a collection. The
// identifier is split into words because a plain title can hide the sign, as with
// "super-metroid-demo" titled "Super Metroid".
bool aboutRatherThanTheThing(const archiveDoc& doc) {
  if (decompose(doc.title.str()).Derivative) return true;
  for (const auto& w : words(doc.identifier)) {
    if (isDerivativeMarker(w)) return true;
  }
  const auto& skip = nonFeatureCollections();
  for (const auto& c : doc.collection.values) {
    const std::string key = text::toLower(text::trimSpace(c));
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) return true;
  }
  return false;
}

// Rejects only on evidence: a missing year, an unknown emulator, or a platform without an era all
// pass. For "nes" the era ends in 1995, so 1995 + 2 lets 1997 through and stops 1998.
bool machineCouldHold(std::string_view emulator, int64_t year) {
  if (year <= 0) return true;
  const std::string key = text::toLower(text::trimSpace(emulator));
  const auto& systems = archivePlaySystems();
  auto sys = systems.find(key);
  if (sys == systems.end() || sys->second.Platform.empty()) return true;
  const auto& eras = machineEraEnds();
  auto era = eras.find(sys->second.Platform);
  if (era == eras.end()) return true;
  return era->second + 2 >= year;
}

std::optional<resolvedTarget> pickBest(std::string_view wantedTitle, int64_t wantedYear,
                                       const std::vector<archiveDoc>& docs, int64_t currentYear) {
  std::optional<resolvedTarget> best;
  for (const auto& doc : docs) {
    const std::string title(text::trimSpace(doc.title.str()));
    if (title.empty() || doc.identifier.empty()) continue;
    const double score = matchScore(wantedTitle, title);
    if (score < 0.9) continue;
    if (aboutRatherThanTheThing(doc)) continue;
    // The wanted year is tested here, not the item's, so a work from 1998 is not matched to an NES
    // item that merely shares its name.
    if (!machineCouldHold(doc.emulator.str(), wantedYear)) continue;
    int64_t itemYear = archiveYear(doc.year);
    // A stored year that is absent or too far ahead gives way to one in the title. With
    // currentYear 2025, 2026 is still accepted, but 2999 is not, and "Doom (1993)" then yields
    // 1993.
    if (itemYear <= 0 || itemYear > currentYear + 1) itemYear = decompose(title).Year;
    bool yearOK;
    if (wantedYear <= 0) {
      yearOK = true;
    } else if (itemYear > 0) {
      // One year of slack either way: an item of 1993 fits a wanted 1994 but not a wanted 1995.
      yearOK = std::abs(itemYear - wantedYear) <= 1;
    } else {
      // Undated items are mostly old; a recent wanted title needs a date.
      yearOK = wantedYear < 2007;
    }
    if (!yearOK) continue;
    // Both comparisons are strict, so a document equal in score and downloads does not displace
    // the one already chosen.
    if (!best || score > best->score || (score == best->score && doc.downloads > best->downloads)) {
      best = resolvedTarget{doc.identifier, title, doc.emulator.str(), doc.downloads, score};
    }
  }
  return best;
}

shelfResolver::shelfResolver(shelfResolverDeps deps) : deps_(std::move(deps)) {}

indexerState shelfResolver::indexerHealth(const ContextPtr& ctx) {
  indexerState st;
  if (!deps_.indexer || !deps_.indexer->configured()) {
    st.detail = "no torrent indexer is configured, so the Internet Archive is the whole catalogue on this instance";
    return st;
  }
  // Set before the request, so a failure below still reports an indexer that exists but cannot be
  // reached; resolveRow then marks entries "unchecked" instead of dropping them.
  st.configured = true;
  ContextPtr deadline = Context::withTimeout(ctx, kHealthDeadline);
  http::Headers h;
  h.set("X-Api-Key", deps_.indexer->apiKey());
  // The body is not wanted: a limit of 0 stops the transfer after the head.
  auto resp = deps_.indexer->plainClient().get(deadline, deps_.indexer->prowlarrURL() + "/api/v1/health", h, 0);
  deadline->cancel();
  if (!resp) {
    st.detail = resp.error().is(http::kInvalidRequest)
                    ? "the torrent indexer could not be asked"
                    : "the torrent indexer is not answering, so some titles cannot be checked until it is back";
    return st;
  }
  if (resp->status == 200) {
    st.reachable = true;
    return st;
  }
  st.detail = fmt::format("the torrent indexer answered {}, so some titles cannot be checked", resp->status);
  return st;
}

std::vector<discoverRow> shelfResolver::resolveDiscoverRows(const ContextPtr& ctx,
                                                            const std::vector<discoverRow>& shelves,
                                                            const indexerState& indexer) {
  ContextPtr deadline = Context::withTimeout(ctx, kResolveDeadline);
  // One slot per shelf, made up front: each task writes its own element, so no lock is needed and
  // the input order survives whichever task ends first.
  std::vector<discoverRow> out(shelves.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < shelves.size(); ++i) {
    const auto& items = shelves[i].items;
    // The emptiness test is needed because all_of is true for an empty range. A single entry
    // without a play address sends the whole shelf to be resolved.
    const bool playable =
        !items.empty() && std::all_of(items.begin(), items.end(), [](const discoverItm& it) { return !it.play.empty(); });
    if (playable) {
      out[i] = shelves[i];
    } else {
      todo.push_back(i);
    }
  }
  // Joined before the slots go; a shelf whose thread cannot start is
  // resolved by a thread that did.
  forEachBounded("resolve shelf", todo.size(), todo.size(), [&](size_t k) {
    const size_t i = todo[k];
    out[i] = resolveRow(deadline, indexer, shelves[i]);
  });
  deadline->cancel();
  std::vector<discoverRow> kept;
  for (auto& row : out) {
    if (!row.items.empty()) kept.push_back(std::move(row));
  }
  return kept;
}

discoverRow shelfResolver::resolveRow(const ContextPtr& ctx, const indexerState& indexer, const discoverRow& shelf) {
  // The first entry that has a media type decides for the whole shelf, so one scope serves all its
  // titles and a blank leading entry does no harm.
  std::string kind;
  for (const auto& it : shelf.items) {
    if (!it.mediaType.empty()) {
      kind = it.mediaType;
      break;
    }
  }
  std::map<std::string, resolvedTarget> found;
  if (auto scope = resolveScope(kind)) {
    std::vector<wantedWork> wanted;
    wanted.reserve(shelf.items.size());
    for (const auto& it : shelf.items) wanted.push_back({it.title, it.year});
    found = resolveTitles(ctx, wanted, *scope);
  }
  discoverRow out{shelf.title, shelf.key, {}};
  for (const auto& it : shelf.items) {
    discoverItm entry = it;
    // Entries whose titles reduce to the same base share one target. resolveTitles stores no empty
    // base, so a title without words finds nothing here.
    auto hit = found.find(decompose(it.title).Base);
    if (hit != found.end()) {
      entry.play = deps_.archive ? playAddress(*deps_.archive, hit->second) : std::string();
      entry.state.clear();
      entry.source = std::string(archiveLabel);
    } else if (alreadyHeld(it.title, kind)) {
      entry.state = "found";
      entry.source = "indexer";
    } else if (indexer.configured) {
      entry.state = "unchecked";
    } else {
      continue;
    }
    out.items.push_back(std::move(entry));
  }
  return out;
}

std::map<std::string, resolvedTarget> shelfResolver::resolveTitles(const ContextPtr& ctx,
                                                                   const std::vector<wantedWork>& wanted,
                                                                   const std::string& scope) {
  std::map<std::string, resolvedTarget> found;
  if (wanted.empty()) return found;
  std::mutex mu;  // guards found
  const int64_t currentYear = yearOf(clock().now());
  // Rounds up so that a short last batch is not lost: 27 titles with batches of 12 give (27 + 11)
  // / 12 = 3.
  const size_t batches = (wanted.size() + kBatch - 1) / kBatch;
  // Joined before the map goes; a batch whose thread cannot start is looked
  // up by a thread that did.
  forEachBounded("resolve titles", batches, batches, [&](size_t b) {
    const size_t from = b * kBatch;
    const size_t to = std::min(wanted.size(), from + kBatch);
    std::vector<std::string> titles;
    for (size_t i = from; i < to; ++i) titles.push_back(wanted[i].title);
    auto docs = archiveLookup(ctx, titles, scope);
    // A failure ends this batch alone. Its titles are missing from the result, and resolveRow goes
    // on to the recent cards and the indexer state for them.
    if (!docs) {
      logf("discover resolve: {}", docs.error().text());
      return;
    }
    for (size_t i = from; i < to; ++i) {
      // The answer covers the batch as a whole, so each title is matched against every document in
      // it, and one document may serve several titles.
      auto target = pickBest(wanted[i].title, wanted[i].year, *docs, currentYear);
      if (!target) continue;
      std::string base = decompose(wanted[i].title).Base;
      // A title without words cannot be told apart from another one.
      if (base.empty()) continue;
      std::lock_guard<std::mutex> lock(mu);
      auto it = found.find(base);
      // Titles with the same base can sit in different batches that finish in any order, hence the
      // comparison by score; on equal scores the one stored first stays.
      if (it == found.end() || it->second.score < target->score) found.insert_or_assign(base, std::move(*target));
    }
  });
  return found;
}

Result<std::vector<archiveDoc>> shelfResolver::archiveLookup(const ContextPtr& ctx,
                                                             const std::vector<std::string>& titles,
                                                             const std::string& scope) {
  const std::string clause = archiveTitleBatch(titles);
  // Titles without usable words succeed with no documents, before a gate place is taken or a
  // request made.
  if (clause.empty()) return std::vector<archiveDoc>{};
  if (!deps_.archive) return failf("{} lookup: no archive client", archiveLabel);
  // The place is a local of this function, so it covers the fetch and the decoding, not just the
  // wait for a turn.
  gatePlace place(lookups_, ctx);
  if (!place) return fail(ctx->err().value_or(Error(kCanceled, "context canceled")));

  url::Values form;
  form["q"] = {clause + " AND " + scope};
  form["fl[]"] = {"identifier", "title", "emulator", "downloads", "year", "collection"};
  form["rows"] = {std::to_string(kLookupRows)};
  form["page"] = {"1"};
  form["output"] = {"json"};
  // When more than kLookupRows items match, this order means the most downloaded ones are those
  // that come back.
  form["sort[]"] = {"downloads desc"};
  auto body = deps_.archive->fetch(ctx, deps_.archive->searchAPI() + "?" + url::encodeValues(form), "lookup",
                                   archiveSearchBodyLimit(kLookupRows));
  if (!body) return fail(body.error());
  const std::string what = fmt::format("{} lookup", archiveLabel);
  archiveResponse decoded;
  if (auto st = decodeAdvancedSearch(*body, kLookupRows, decoded, what); !st) {
    return fail(Error::wrap(what, st.error()));
  }
  return std::move(decoded.response.docs);
}

// A card counts only if it has a source and passes the same 0.9 title score that pickBest asks
// for. The kind is made canonical first, as localCards expects.
bool shelfResolver::alreadyHeld(std::string_view title, std::string_view kind) const {
  if (!deps_.localCards) return false;
  for (const auto& c : deps_.localCards(title, canonicalDomain(kind), 12)) {
    if (!c.sources.empty() && matchScore(title, c.title) >= 0.9) return true;
  }
  return false;
}

}  // namespace tq::search
