/*
 * Merges an export of the site's pages into the catalogue file and reports what changed.
 * `importVimm` reads both inputs, stops if the export names a platform missing from the system
 * table, and then lays each export row over the entry already known under the same vault id. The
 * helpers check URLs, choose a title from the page or the filename, and order ids by number.
 * Existing entries that the export leaves out stay in the catalogue. The file is written as the
 * last step, so a failure before that leaves it untouched.
 */
#include "search/catalogue/vimm_import.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/sys/file.h"
#include "platform/sys/timefmt.h"
#include "platform/text/strings.h"
#include "platform/text/utf8.h"
#include "platform/url/url.h"
#include "search/model/match.h"

namespace tq::search {

namespace {

// Page titles the extension captures from pages that are not a game's.
constexpr std::array<std::string_view, 8> kNoiseTitles{
    "upload it to the vault", "the vault", "vimm's lair", "vimms lair", "home", "login", "register", "donate",
};

// File extensions of ROM and disc images, cut from file names.
constexpr std::array<std::string_view, 45> kROMExtensions{
    "nes", "sfc", "smc", "fig", "md",  "gen", "smd", "32x", "sms", "gg",  "a26", "a52", "a78", "j64", "jag",
    "lyx", "lnx", "gb",  "gbc", "gba", "nds", "3ds", "vb",  "n64", "z64", "v64", "wad", "pce", "sgx", "ngp",
    "ngc", "ws",  "wsc", "iso", "bin", "cue", "chd", "img", "gdi", "xex", "gcm", "rvz", "wbfs", "cso", "wud",
};

// Names the extension with itself when an export says nothing.
std::string defaultSource() {
  std::string host(kVimmHost);
  // Raises a lower-case ASCII first letter: "vimm.net" gives "Vimm.net catalogue extension".
  if (!host.empty() && host[0] >= 'a' && host[0] <= 'z') host[0] = static_cast<char>(host[0] - 'a' + 'A');
  return host + " catalogue extension";
}

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

bool isWholeNumber(std::string_view s) {
  // Digits only, so a sign, a space or an empty text makes it false. `vaultIdBefore` depends on
  // this before it compares by length.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// characters are refused.
bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "%-20s": padded to 20 characters counted as code points, not bytes.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  // A text already at or past the width is returned whole, never cut.
  for (size_t n = text::runeCount(s); n < width; ++n) out.push_back(' ');
  return out;
}

// Counts in report order: largest first, ties by label.
std::vector<std::pair<std::string, int64_t>> byCount(const labelCounts& counts) {
  std::vector<std::pair<std::string, int64_t>> out(counts.begin(), counts.end());
  // A stable sort keeps equal counts in the order they came in, which is where the tie by label
  // comes from.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

bool sameEntry(const vimmEntry& a, const vimmEntry& b) {
  // Lists every field of `vimmEntry`. A field added to the struct has to be added here, or a
  // change in it alone is reported as unchanged.
  return a.vault_id == b.vault_id && a.title == b.title && a.title_from == b.title_from &&
         a.page_title == b.page_title && a.file == b.file && a.platform == b.platform && a.system == b.system &&
         a.page == b.page && a.play == b.play && a.download == b.download && a.size == b.size && a.core == b.core;
}

// The existing catalogue: a missing or empty file is none.
Result<std::optional<vimmCatalogue>> readExisting(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto data = readFile(path);
  if (!data) {
    // Just a missing file counts as no catalogue. Any other read error is passed on, since
    // treating it as none would let the import replace the existing entries with the export's
    // alone.
    if (data.error().is(kNotFound)) return std::nullopt;
    return fail(Error::wrap("read catalogue", data.error()));
  }
  if (data->empty()) return std::nullopt;
  vimmCatalogue c;
  if (auto st = json::decodeWhole(*data, c, json::kUnlimited); !st) {
    // An unreadable catalogue stops the import for the same reason: its entries could not be
    // carried over.
    return fail(Error(fmt::format("existing catalogue {} is unreadable: {}", path, st.error().text()), st.error()));
  }
  return c;
}

// For failures before there are any figures to show; the outcome carries an empty report.
vimmImportOutcome failed(Error e) {
  vimmImportOutcome out;
  out.error = std::move(e);
  return out;
}

// Returns a reference to one of the given strings or to a static empty one, so the strings passed
// in must outlive its use. The chosen text is returned as it stands, not trimmed.
const std::string& firstNonBlank(std::initializer_list<const std::string*> texts) {
  static const std::string empty;
  for (const std::string* t : texts) {
    if (!text::trimSpace(*t).empty()) return *t;
  }
  return empty;
}

}  // namespace

Status readJson(const json::Node& v, vimmExportItem& item) {
  // These are the export's own keys, which differ from the catalogue's: "page_url" here becomes
  // "page" there, and "ejs" becomes "core".
  return json::ObjectReader(v)
      .field("vault_id", item.vault_id)
      .field("title", item.title)
      .field("filename", item.filename)
      .field("platform", item.platform)
      .field("page_url", item.page_url)
      .field("play_url", item.play_url)
      .field("download_url", item.download_url)
      .field("playable", item.playable)
      .field("downloadable", item.downloadable)
      .field("size_bytes", item.size_bytes)
      .field("ejs", item.ejs)
      .done();
}

Status readJson(const json::Node& v, vimmExport& e) {
  return json::ObjectReader(v)
      .field("version", e.version)
      .field("generated_at", e.generated_at)
      .field("source", e.source)
      .field("items", e.items)
      .done();
}

const std::vector<std::pair<std::string_view, std::string_view>>& vimmSystems() {
  // An empty slug marks a label that is known but has no system here, and its entries are still
  // published. A label absent from the table stops the import.
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      {"Nintendo", "nes"},
      {"Super Nintendo", "snes"},
      {"Nintendo 64", "n64"},
      {"Game Boy", "gb"},
      {"Game Boy Color", "gbc"},
      {"Game Boy Adv", "gba"},
      {"Nintendo DS", "nds"},
      {"Virtual Boy", ""},
      {"GameCube", ""},
      {"Wii", ""},
      {"WiiWare", ""},
      {"Wii U", ""},
      {"Nintendo 3DS", ""},
      {"Genesis", "genesis"},
      {"Master System", "sms"},
      {"Game Gear", "gamegear"},
      {"Sega 32X", "sega32"},
      {"Sega CD", ""},
      {"Saturn", ""},
      {"Dreamcast", ""},
      {"Atari 2600", "atari2600"},
      {"Atari 5200", "atari5200"},
      {"Atari 7800", "atari7800"},
      {"Lynx", "lynx"},
      {"Jaguar", ""},
      {"Jaguar CD", ""},
      {"PlayStation", "psx"},
      {"PlayStation 2", ""},
      {"PlayStation 3", ""},
      {"PS Portable", ""},
      {"Xbox", ""},
      {"Xbox 360", ""},
      {"Xbox 360 (Digital)", ""},
      {"TurboGrafx-16", "tg16"},
      {"TurboGrafx-CD", ""},
      {"CD-i", ""},
  };
  return table;
}

// Gives an empty text for a known label without a slug and nothing for an unknown one, and callers
// depend on the difference. The match is exact and case-sensitive, so labels are trimmed first.
std::optional<std::string_view> vimmSlugOf(std::string_view label) {
  for (const auto& [l, slug] : vimmSystems()) {
    if (l == label) return slug;
  }
  return std::nullopt;
}

std::string vimmURL(std::string_view raw) {
  const std::string_view s = text::trimSpace(raw);
  if (s.empty()) return "";
  auto u = url::parse(s);
  if (!u || text::toLower(u->scheme) != "https") return "";
  const std::string host = text::toLower(u->hostname());
  const std::string site(kVimmHost);
  // The dot is part of the suffix test, so "cdn.vimm.net" passes while "notvimm.net" does not. The
  // host is compared after parsing, so the site's name elsewhere in the address does not count.
  if (host != site && !(host.size() > site.size() && host.ends_with("." + site))) return "";
  return u->string();
}

// Returns the name and whether it ended in something that looks like an extension but is not in
// the list. "Game.sfc" gives "Game" and false; "Game.xyz" stays whole and gives true.
std::pair<std::string, bool> stripVimmExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot would leave no name and a trailing dot has no suffix, so both are left as they
  // are.
  if (dot == std::string_view::npos || dot == 0 || dot == name.size() - 1) return {std::string(name), false};
  const std::string_view suffix = name.substr(dot + 1);
  // Keeps dots inside titles from being taken for extensions. In "Dr. Game" the suffix is " Game",
  // whose space rules it out; in "Game v1.0 (USA)" it is "0 (USA)", which is longer than 5.
  if (suffix.size() > 5 || !std::all_of(suffix.begin(), suffix.end(), isAsciiAlnum)) {
    return {std::string(name), false};
  }
  // The list is lower-case, so "SFC" is lowered before the lookup.
  const std::string lower = text::toLower(suffix);
  if (std::find(kROMExtensions.begin(), kROMExtensions.end(), lower) != kROMExtensions.end()) {
    return {std::string(name.substr(0, dot)), false};
  }
  return {std::string(name), true};
}

std::string vimmTitleFromFile(std::string_view file) {
  // The extension comes off first; after the brackets are removed it would be left hanging on the
  // end, as in "Game .sfc".
  const std::string name = stripVimmExtension(text::trimSpace(file)).first;
  const std::string restored = restoreArticle(splitBrackets(name).outside);
  // Removing brackets can leave gaps in the middle, so runs of blanks become one space. Dashes and
  // underscores left at either end are cut next, and a name made only of those comes out empty.
  const std::string collapsed = text::join(text::fields(restored), " ");
  constexpr std::string_view cut = " -\u2013\u2014_";
  return std::string(text::trimRight(text::trimLeft(collapsed, cut), cut));
}

bool isVimmNoiseTitle(std::string_view t) {
  const std::string lower = text::toLower(text::trimSpace(t));
  // Compares the whole title, so "Home" is noise but "Home Run" is not.
  return std::find(kNoiseTitles.begin(), kNoiseTitles.end(), lower) != kNoiseTitles.end();
}

std::pair<std::string, std::string> vimmTitle(std::string_view pageTitle, std::string_view file) {
  // The page title wins whenever it is usable. The second value records the origin and is stored
  // as `title_from`; when both are empty the caller skips the row.
  if (std::string page = trimmed(pageTitle); !page.empty() && !isVimmNoiseTitle(page)) return {page, "page"};
  if (std::string fromFile = vimmTitleFromFile(file); !fromFile.empty()) return {fromFile, "file"};
  return {"", ""};
}

std::string describeCounts(const labelCounts& counts) {
  std::vector<std::string> items;
  // Gives a list such as "Label A (3), Label B (1)", used to name unknown platforms in the error.
  for (const auto& [label, n] : byCount(counts)) items.push_back(fmt::format("{} ({})", label, n));
  return text::join(items, ", ");
}

bool vaultIdBefore(std::string_view a, std::string_view b) {
  const bool na = isWholeNumber(a), nb = isWholeNumber(b);
  // Whole-number ids go before all others, which are then ordered as text.
  if (na != nb) return na;
  if (na) {
    // By value without converting, so ids past 64 bits still order.
    const std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (va.size() != vb.size()) return va.size() < vb.size();
    if (va != vb) return va < vb;
  }
  // Ids of equal value, such as "007" and "7", are settled by their text, so two different ids
  // never compare as equal.
  return a < b;
}

std::string vimmImportReport::String() const {
  std::string out;
  auto line = [&out](std::string s) {
    out += s;
    out += '\n';
  };
  const std::string_view host = kVimmHost;
  line(fmt::format("read {} rows from the export", Read));
  line(fmt::format("published {} entries ({} added, {} updated, {} unchanged)", Published, Added, Updated, Unchanged));
  line(fmt::format("  titles: {} from the page, {} recovered from a filename", TitlesFromPage, TitlesFromFile));
  // `NoSlug` is counted over the published entries, so the difference is the number that do have a
  // system.
  line(fmt::format("  machines: {} entries on a system this site has a slug for, {} without one", Published - NoSlug,
                   NoSlug));
  line(fmt::format("skipped {} rows:", SkipNoVaultID + SkipNoPlatform + SkipNoTitle + SkipNoTarget));
  line(fmt::format("  {:6d}  not yet scanned (no platform, no file, no download or play URL)", SkipNoPlatform));
  line(fmt::format("  {:6d}  no usable title from either the page or a filename", SkipNoTitle));
  line(fmt::format("  {:6d}  no verified target to offer", SkipNoTarget));
  line(fmt::format("  {:6d}  no vault id", SkipNoVaultID));
  // This line and the next appear only when there is something to tell; the skip lines are printed
  // even at 0.
  if (RejectedURLs > 0) line(fmt::format("  {:6d}  URLs rejected for not being https on {}", RejectedURLs, host));
  if (UnknownExt > 0) line(fmt::format("  {:6d}  filenames ending in a suffix that was left alone", UnknownExt));
  line(fmt::format("playable in this site's player: {} (the rest link to {})", Playable, host));
  line("platforms published:");
  for (const auto& [label, n] : byCount(Systems)) {
    // Labels carried over from the existing catalogue were not checked against the table during
    // this import, so an unknown one is shown as having no slug.
    const std::string_view slug = vimmSlugOf(text::trimSpace(label)).value_or("");
    line(fmt::format("  {:6d}  {} {}", n, padRight(label, 20),
                     slug.empty() ? std::string_view("\u2014 no slug on this site \u2014") : slug));
  }
  return out;
}

Status writeVimmCatalogue(const std::string& path, const vimmCatalogue& catalogue) {
  const size_t slash = path.rfind('/');
  // "vimm.json" gives ".", "/vimm.json" gives "/", and "/data/vimm.json" gives "/data". The root
  // needs its own case because cutting at position 0 would leave an empty path.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto st = mkdirAll(dir, 0755); !st) return st;
  // Turned into text in full before the file is touched, so a failure here leaves the old
  // catalogue in place.
  auto data = json::toJson(catalogue);
  if (!data) return fail(data.error());
  return writeFileAtomic(path, *data, 0644);
}

vimmImportOutcome importVimm(const std::string& exportPath, const std::string& cataloguePath, const Clock& clock) {
  // 1-2. Everything is read before anything is decided, so a bad input
  // leaves the catalogue as it was.
  auto raw = readFile(exportPath);
  if (!raw) return failed(Error::wrap("read export", raw.error()));
  vimmExport exp;
  if (auto st = json::decodeWhole(*raw, exp, json::kUnlimited); !st) return failed(Error::wrap("parse export", st.error()));
  auto existing = readExisting(cataloguePath);
  if (!existing) return failed(existing.error());

  vimmImportReport report;
  report.Read = static_cast<int64_t>(exp.items.size());

  std::map<std::string, vimmEntry, std::less<>> index;
  if (*existing) {
    // If the old file repeats an id, the later entry replaces the earlier one.
    for (const auto& e : (*existing)->entries) index.insert_or_assign(e.vault_id, e);
  }
  // Taken after repeats are merged, so it counts distinct ids and can be compared with the
  // published total.
  const int64_t before = static_cast<int64_t>(index.size());

  // A label the table lacks would publish entries without a system; stop and
  // name them so the table gets them first.
  for (const auto& item : exp.items) {
    const std::string label = trimmed(item.platform);
    // The scan goes through all the rows instead of stopping at the first, so the error names
    // every unknown label with its number of rows.
    if (!label.empty() && !vimmSlugOf(label)) ++report.UnknownPlatforms[label];
  }
  if (!report.UnknownPlatforms.empty()) {
    return {.report = report,
            .error = Error(fmt::format("unknown Vimm platforms: {} -- add them to vimmSystems in vimm, mapping to a "
                                       "slug from systems or to \"\" where this site has none",
                                       describeCounts(report.UnknownPlatforms)))};
  }

  // Ids rather than a counter, so an id that changes twice within one export counts once.
  std::set<std::string, std::less<>> changed;
  for (const auto& item : exp.items) {
    const std::string id = trimmed(item.vault_id);
    if (id.empty()) {
      ++report.SkipNoVaultID;
      continue;
    }
    const std::string platform = trimmed(item.platform);
    // The skip checks run in a fixed order and each one leaves the row, so a row is counted under
    // one reason only.
    if (platform.empty()) {
      ++report.SkipNoPlatform;
      continue;
    }
    const std::string file = trimmed(item.filename);
    if (stripVimmExtension(file).second) ++report.UnknownExt;

    auto checked = [&report](const std::string& given) {
      std::string valid = vimmURL(given);
      // A blank address is merely absent; one that was given but refused counts as rejected.
      if (valid.empty() && !text::trimSpace(given).empty()) ++report.RejectedURLs;
      return valid;
    };
    const std::string page = checked(item.page_url);
    const std::string play = checked(item.play_url);
    const std::string download = checked(item.download_url);

    auto found = index.find(id);
    // Works on a copy of the known entry, so a row skipped further down leaves the stored one as
    // it was. A blank field in the export keeps the earlier value, while platform and system are
    // set from the row.
    vimmEntry e = found != index.end() ? found->second : vimmEntry{};
    e.vault_id = id;
    e.platform = platform;
    e.system = std::string(vimmSlugOf(platform).value_or(""));
    if (!page.empty()) e.page = page;
    if (!play.empty()) e.play = play;
    if (!download.empty()) e.download = download;
    if (item.size_bytes > 0) e.size = item.size_bytes;
    if (!file.empty()) e.file = file;
    if (std::string core = trimmed(item.ejs); !core.empty()) {
      e.core = std::move(core);
      ++report.Playable;
    }
    // A noise title never replaces a good page title learnt in an earlier import.
    if (std::string title = trimmed(item.title); !title.empty() && !isVimmNoiseTitle(title)) e.page_title = title;
    // Worked out again from the merged fields. An entry once titled from its filename moves to the
    // page title as soon as an export brings one.
    std::tie(e.title, e.title_from) = vimmTitle(e.page_title, e.file);

    if (e.title.empty()) {
      ++report.SkipNoTitle;
      continue;
    }
    // Tested after merging, so a row without addresses still passes if an earlier import stored
    // one.
    if (e.play.empty() && e.download.empty()) {
      ++report.SkipNoTarget;
      continue;
    }
    // Compared before the assignment below overwrites the stored entry. Rows that repeat an id
    // build on each other in the order of the export.
    if (found == index.end() || !sameEntry(found->second, e)) changed.insert(id);
    index.insert_or_assign(id, std::move(e));
  }

  vimmCatalogue out;
  out.entries.reserve(index.size());
  // Covers the whole merged catalogue, not just this export's rows. The counts are taken before
  // the entry is moved out.
  for (auto& [id, e] : index) {
    ++report.Systems[e.platform];
    if (e.system.empty()) ++report.NoSlug;
    if (e.title_from == "file") ++report.TitlesFromFile;
    if (e.title_from == "page") ++report.TitlesFromPage;
    out.entries.push_back(std::move(e));
  }
  // The map yields ids in text order, with "10" before "9"; this puts them in numeric order, and
  // the same entries give the same sequence each time.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const vimmEntry& a, const vimmEntry& b) { return vaultIdBefore(a.vault_id, b.vault_id); });

  report.Published = static_cast<int64_t>(out.entries.size());
  // Nothing is removed from the index, so growth equals new ids. With 100 before, 103 published
  // and 5 changed, 3 are added, 2 updated and 98 unchanged.
  report.Added = std::max<int64_t>(report.Published - before, 0);
  report.Updated = std::max<int64_t>(static_cast<int64_t>(changed.size()) - report.Added, 0);
  report.Unchanged = report.Published - report.Added - report.Updated;

  static const std::string fallbackSource = defaultSource();
  const vimmCatalogue* old = existing->has_value() ? &**existing : nullptr;
  static const std::string none;
  out.version = 1;
  // The export's text comes first, then the old catalogue's, then the built-in one. The last is
  // never blank, so a source is always written.
  out.source = firstNonBlank({&exp.source, old ? &old->source : &none, &fallbackSource});
  // Has no built-in fallback: if neither input gives a time it stays empty and is left out of the
  // file.
  out.generated_at = firstNonBlank({&exp.generated_at, old ? &old->generated_at : &none});
  out.imported_at = formatRfc3339Utc(clock.now());

  // An empty path makes this a trial run, with the full report and nothing written. If writing
  // fails, the report is still returned beside the error.
  if (!cataloguePath.empty()) {
    if (auto st = writeVimmCatalogue(cataloguePath, out); !st) return {.report = report, .error = st.error()};
  }
  vimmImportOutcome done;
  done.report = std::move(report);
  return done;
}

}  // namespace tq::search
