// The catalogue import command (-import-vimm): merges an export of the
// Vimm's Lair browser extension into the catalogue file, so exports of
// different days add up, and reports what it published and skipped. The
// catalogue is replaced atomically and only after everything read cleanly.
//
// Thread-safety: the command runs once on the start-up thread; every function
// here is pure apart from the file reads and the one atomic write, and the
// tables are immutable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "search/catalogue/vimm.h"

namespace tq::search {

// One file the extension saw on the site; a row it has not scanned yet has
// no platform.
struct vimmExportItem {
  std::string vault_id;
  std::string title;
  std::string filename;
  std::string platform;
  std::string page_url;
  std::string play_url;
  std::string download_url;
  bool playable = false;      // ignored
  bool downloadable = false;  // ignored
  int64_t size_bytes = 0;
  std::string ejs;
};

// The export file.
struct vimmExport {
  int64_t version = 0;  // ignored
  std::string generated_at;
  std::string source;
  std::vector<vimmExportItem> items;
};

Status readJson(const json::Node& v, vimmExportItem& item);
Status readJson(const json::Node& v, vimmExport& e);

using labelCounts = std::map<std::string, int64_t, std::less<>>;

// The counters of one run.
struct vimmImportReport {
  int64_t Read = 0;
  int64_t Published = 0;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Unchanged = 0;
  int64_t SkipNoVaultID = 0;
  int64_t SkipNoPlatform = 0;
  int64_t SkipNoTitle = 0;
  int64_t SkipNoTarget = 0;
  int64_t RejectedURLs = 0;
  int64_t UnknownExt = 0;
  int64_t Playable = 0;
  int64_t TitlesFromPage = 0;
  int64_t TitlesFromFile = 0;
  int64_t NoSlug = 0;
  labelCounts Systems;           // platform label -> published entries
  labelCounts UnknownPlatforms;  // label missing from the table -> export rows

  // The report as printed, every line ending in a line feed.
  std::string String() const;
};

// What a run gives back: a report, an error, or both (a run stopped by
// unknown platforms, or one whose write failed, still reports).
struct vimmImportOutcome {
  std::optional<vimmImportReport> report;
  std::optional<Error> error;
};

// The site's platform labels with their system slugs ("" where the
// game-system table has no such system), in the site's order.
const std::vector<std::pair<std::string_view, std::string_view>>& vimmSystems();
// The slug of a label, or nothing for a label the table lacks.
std::optional<std::string_view> vimmSlugOf(std::string_view label);

// Reads the export and the existing catalogue, merges, orders by vault id and
// writes the catalogue when its path is not empty. An export or catalogue
// that does not read is an error without a report and nothing is written.
// `clock` gives imported_at.
vimmImportOutcome importVimm(const std::string& exportPath, const std::string& cataloguePath,
                             const Clock& clock = systemClock());

// Creates the directory, then writes compact JSON to PATH.tmp and renames it
// over the path, so the old catalogue stays whole until the new one is.
Status writeVimmCatalogue(const std::string& path, const vimmCatalogue& catalogue);

// An https address on the site (or a subdomain) in normal form, else "".
std::string vimmURL(std::string_view text);

// The name without a listed ROM extension; the flag tells that the name ends
// in a short suffix that is not listed (and was left alone).
std::pair<std::string, bool> stripVimmExtension(std::string_view name);

// "Legend of Zelda, The - A Link to the Past (USA).sfc" ->
// "The Legend of Zelda - A Link to the Past".
std::string vimmTitleFromFile(std::string_view file);

// The page title unless blank or site furniture ("page"), else the title
// from the file name ("file"), else two empty texts.
std::pair<std::string, std::string> vimmTitle(std::string_view pageTitle, std::string_view file);

bool isVimmNoiseTitle(std::string_view text);

// "Genesis (3), Nintendo (1)": largest count first, ties by label.
std::string describeCounts(const labelCounts& counts);

// The catalogue order of vault ids: whole numbers by value (then by text, so
// "07" and "7" stay distinct), before every other id, which sort by text. A
// strict weak ordering, unlike comparing by value only when both ids are
// numbers (9 < 10, 10 < "1a" and "1a" < 9 make a cycle).
bool vaultIdBefore(std::string_view a, std::string_view b);

}  // namespace tq::search
