// The Internet Archive shelves: the fixed table of archive shelves (games
// with an in-browser emulator, films, television, cartoons, books, comics,
// audiobooks and music), one page of one shelf through the archive's
// advanced search, and the play address of each entry. Discovery shows the
// first page of every shelf; the browse rows page through archive
// collections and game systems with the same fetch.
//
// The table is built on first use and never changes. An archiveShelves is
// built once at start-up and then only read; its HTTP client is safe for
// concurrent use, so any number of fetches may run on it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "search/archive/archive.h"
#include "search/archive/archive_row.h"
#include "search/model/shelf.h"

namespace tq::search {

// The archive collection of a Golden Age comics publisher (Fawcett).
inline constexpr std::string_view comicsPublisherCollection = "fawcettcomics";
// The archive collection of ephemeral films (advertising, educational and
// industrial films).
inline constexpr std::string_view ephemeralFilmsCollection = "prelinger";

// The shelves in display order: the ten archive shelves, then the three
// music shelves.
const std::vector<archiveRow>& archiveRows();

// The item page of a document under the archive's base address, with
// "#ejs" for a game whose emulator has a browser core, else "#music" for
// anything of the music domain (audiobooks included).
std::string playTargetFor(std::string_view archiveBase, std::string_view mediaType, const archiveDoc& doc);

// One fetched window of a shelf: its usable entries (repeats and adult items
// removed) and what the archive said about the whole query.
struct archiveWindow {
  discoverRow row;
  int64_t numFound = 0;  // matches of the query on the archive
  size_t documents = 0;  // documents the archive sent for this window
};

class archiveShelves {
 public:
  // Extra documents asked for beyond a shelf page's limit, so repeats and
  // adult items removed from a page rarely leave it short.
  static constexpr int kPageSlack = 12;
  // At most this many shelves of one discovery fetch at once.
  static constexpr int kDiscoverGate = 3;

  struct settings {
    std::string base;       // archive base address, ending in "/"
    std::string searchAPI;  // the advanced-search endpoint
    std::string userAgent;
    std::chrono::nanoseconds timeout = std::chrono::seconds(25);  // whole request
  };

  explicit archiveShelves(settings s);
  // The archive client's addresses and User-Agent, with the shelves' own
  // 25-second client.
  explicit archiveShelves(const ArchiveClient& archive);
  archiveShelves(const archiveShelves&) = delete;
  archiveShelves& operator=(const archiveShelves&) = delete;

  const std::string& base() const { return settings_.base; }
  const std::string& searchAPI() const { return settings_.searchAPI; }
  const std::string& userAgent() const { return settings_.userAgent; }

  // One page of one shelf: at most `limit` entries from the archive's page
  // `page` (1 when below 1) of limit + kPageSlack documents. Errors name the
  // row key: "KEY: status N", "KEY: <cause>".
  Result<discoverRow> fetchArchivePage(const ContextPtr& ctx, int limit, int page, const archiveRow& row);

  // The archive's page `page` of exactly `rows` documents, every usable one
  // kept: consecutive pages cover the query's documents without gap or
  // overlap. Errors as fetchArchivePage.
  Result<archiveWindow> fetchArchiveWindow(const ContextPtr& ctx, int rows, int page, const archiveRow& row);

  // The first page of every shelf of archiveRows(), `perShelf` entries
  // each, at most kDiscoverGate fetches at a time. Failed and empty shelves
  // are left out (failures logged); shelves still waiting when the context
  // ends are left out silently.
  std::vector<discoverRow> archiveDiscover(const ContextPtr& ctx, int perShelf);
  // The same over another table.
  std::vector<discoverRow> archiveDiscover(const ContextPtr& ctx, int perShelf, const std::vector<archiveRow>& rows);

 private:
  const settings settings_;
  http::HttpClient client_;
};

}  // namespace tq::search
