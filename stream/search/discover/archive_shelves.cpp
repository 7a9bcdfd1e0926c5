/*
 * Turns a table of archive queries into shelves of entries ready to show. archiveDiscover starts
 * one task per table row; each waits at a gate, then calls fetchArchivePage, which asks
 * fetchArchiveWindow for more documents than it needs and cuts the result. fetchArchiveWindow does
 * the request, the decoding and the filtering. The tasks meet in a shared block with one slot per
 * row, so the result keeps the table's order whichever fetch ends first, and a latch tells the
 * caller when every row is settled.
 */
#include "search/discover/archive_shelves.h"

#include <latch>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/json/decode.h"
#include "platform/text/strings.h"
#include "platform/url/query.h"
#include "search/archive/music_rows.h"
#include "search/base/schema.h"
#include "search/discover/count_gate.h"

namespace tq::search {

namespace {

std::vector<archiveRow> buildArchiveRows() {
  const std::string sort = "downloads desc";
  // Fields run key, title, query, sort, media type. The key prefixes errors and log lines; the
  // media type is copied to each entry and decides the fragment in playTargetFor.
  std::vector<archiveRow> rows = {
      {"ia-games", "Games you can play right now", "emulator:[* TO *] AND mediatype:(software)", sort, "game"},
      {"ia-arcade", "Arcade cabinets", "collection:(internetarcade) AND mediatype:(software)", sort, "game"},
      {"ia-dos", "MS-DOS classics", "collection:(softwarelibrary_msdos_games) AND mediatype:(software)", sort,
       "game"},
      {"ia-flash", "Flash, still playable", "emulator:(ruffle-swf) AND mediatype:(software)", sort, "game"},
      {"ia-films", "Films you can watch now",
       "collection:(feature_films) AND mediatype:(movies) AND format:(MPEG4)", sort, "video"},
      {"ia-tv", "Classic television", "collection:(classic_tv) AND mediatype:(movies) AND format:(MPEG4)", sort,
       "video"},
      {"ia-cartoons", "Cartoons",
       "collection:(animationandcartoons) AND mediatype:(movies) AND format:(MPEG4)", sort, "video"},
      {"ia-books", "Books", fmt::format("collection:({}) AND mediatype:(texts)", publicDomainBooksCollection), sort,
       "text"},
      {"ia-comics", "Golden age comics",
       fmt::format("collection:({} OR four-favorites-comics OR comic-ace-dotty OR historietas-collection) AND "
                   "mediatype:(texts)",
                   comicsPublisherCollection),
       sort, "text"},
      {"ia-audiobooks", "Audiobooks", "collection:(librivoxaudio) AND mediatype:(audio)", sort, "audio"},
  };
  for (const auto& music : musicRows()) rows.push_back(music);
  return rows;
}

}  // namespace

const std::vector<archiveRow>& archiveRows() {
  static const std::vector<archiveRow> rows = buildArchiveRows();
  return rows;
}

std::string playTargetFor(std::string_view archiveBase, std::string_view mediaType, const archiveDoc& doc) {
  std::string target = std::string(archiveBase) + "details/" + doc.identifier;
  if (mediaType == "game") {
    // Emulators without a browser core (Flash among them) keep the plain
    // item page.
    if (!ejsCoreFor(doc.emulator.str()).empty()) target += "#ejs";
  } else if (canonicalDomain(mediaType) == "music") {
    target += "#music";
  }
  return target;
}

// The timeout is read from settings_, because s has been moved from by then. This relies on
// settings_ being declared before client_ in the class, as members are initialised in declaration
// order.
archiveShelves::archiveShelves(settings s)
    : settings_(std::move(s)), client_(http::ClientOptions{.timeout = settings_.timeout}) {}

archiveShelves::archiveShelves(const ArchiveClient& archive)
    : archiveShelves(settings{.base = archive.base(), .searchAPI = archive.searchAPI(), .userAgent = archive.userAgent()}) {}

// Every failure is prefixed with the row's key, so a caller handling many shelves can tell which
// one failed.
Result<archiveWindow> archiveShelves::fetchArchiveWindow(const ContextPtr& ctx, int rows, int page,
                                                        const archiveRow& row) {
  url::Values form;
  form["q"] = {row.query};
  form["fl[]"] = {"identifier", "title", "downloads", "year", "emulator", "collection"};
  form["sort[]"] = {row.sort};
  form["rows"] = {std::to_string(rows)};
  form["page"] = {std::to_string(page < 1 ? 1 : page)};
  form["output"] = {"json"};

  http::Headers h;
  h.set("User-Agent", settings_.userAgent);
  const size_t limit = archiveSearchBodyLimit(rows);
  auto resp = client_.get(ctx, settings_.searchAPI + "?" + url::encodeValues(form), h, limit);
  if (!resp) return fail(Error::wrap(row.key, resp.error()));
  if (resp->status != 200) return failf("{}: status {}", row.key, resp->status);
  // Tested before decoding, so a body cut at the limit is reported as too large and not as
  // malformed JSON.
  if (resp->truncated) return fail(oversizedArchiveAnswer(row.key, limit));
  archiveResponse answer;
  if (auto st = decodeAdvancedSearch(resp->body, rows, answer, row.key); !st) {
    return fail(Error::wrap(row.key, st.error()));
  }

  // The counts describe the archive's answer and the entries what is left of it: of 36 documents
  // with two repeats and one adult item, documents is 36 and 33 entries remain.
  archiveWindow out;
  out.row.title = row.title;
  out.row.key = row.key;
  out.numFound = answer.response.numFound;
  // Every document sent counts, those left out as they were read included.
  out.documents = answer.response.docs.size() + answer.response.left.dropped + answer.response.left.cut;
  // Local to this call, so repeats are removed within one window but not across pages.
  std::set<std::string, std::less<>> seen;
  for (const auto& doc : answer.response.docs) {
    // The first document with an identifier wins, even if it is dropped further down. An empty
    // identifier is useless here because the poster and play addresses are built from it.
    if (doc.identifier.empty() || !seen.insert(doc.identifier).second) continue;
    std::string title(text::trimSpace(doc.title.str()));
    if (title.empty()) title = doc.identifier;
    // Runs on the final title, after the fallback to the identifier, and before that title is
    // moved into the entry.
    if (isAdultItem(title, doc.identifier, doc.collection.values)) continue;
    discoverItm it;
    it.title = std::move(title);
    it.year = archiveYear(doc.year);
    it.poster = settings_.base + "services/img/" + doc.identifier;
    it.mediaType = row.mediaType;
    it.play = playTargetFor(settings_.base, row.mediaType, doc);
    out.row.items.push_back(std::move(it));
  }
  return out;
}

// With limit 24 this asks for 36 documents; if five are dropped, the 31 left are cut to 24. Pages
// count in those larger windows, so page 2 starts at the archive's document 37.
Result<discoverRow> archiveShelves::fetchArchivePage(const ContextPtr& ctx, int limit, int page,
                                                     const archiveRow& row) {
  auto window = fetchArchiveWindow(ctx, limit + kPageSlack, page, row);
  if (!window) return fail(window.error());
  auto& items = window->row.items;
  // A negative limit counts as zero; cast directly to size_t it would become huge and nothing
  // would be cut. items refers into the window, so the cut applies to the row returned below.
  if (items.size() > static_cast<size_t>(std::max(limit, 0))) items.resize(static_cast<size_t>(std::max(limit, 0)));
  return std::move(window->row);
}

std::vector<discoverRow> archiveShelves::archiveDiscover(const ContextPtr& ctx, int perShelf) {
  return archiveDiscover(ctx, perShelf, archiveRows());
}

// Blocks until every row has been fetched, has failed or has been given up. The tasks hold a plain
// pointer to this object, so it must outlive them.
std::vector<discoverRow> archiveShelves::archiveDiscover(const ContextPtr& ctx, int perShelf,
                                                         const std::vector<archiveRow>& rows) {
  // Shared with the tasks, so a task that outlives a crash of this call
  // still writes into live memory.
  struct shared {
    // The latch starts at the number of rows, and each row must count down exactly once: one miss
    // and the wait below never ends. With no rows it is open from the start.
    explicit shared(size_t n) : slots(n), done(static_cast<std::ptrdiff_t>(n)) {}
    std::mutex mu;
    std::vector<std::optional<discoverRow>> slots;
    countGate gate{kDiscoverGate};
    std::latch done;
  };
  auto sh = std::make_shared<shared>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    try {
      spawn("archive shelf", [this, sh, i, ctx, perShelf, row = rows[i]] {
        // Counts down on every way out of the task, early returns included. Being declared first
        // it is destroyed last, after the lock and the gate place are given up.
        struct finish {
          std::latch& l;
          ~finish() { l.count_down(); }
        } finished{sh->done};
        // Held until the task ends, so the place covers the whole fetch.
        gatePlace place(sh->gate, ctx);
        if (!place) return;  // the context ended while waiting: nothing to say
        auto page = fetchArchivePage(ctx, perShelf, 1, row);
        if (!page) {
          logf("discover {}: {}", row.key, page.error().text());
          return;
        }
        // Taken only after the fetch, so a slow shelf does not hold up others that are storing
        // their results.
        std::lock_guard<std::mutex> lock(sh->mu);
        sh->slots[i] = std::move(*page);
      });
    } catch (...) {
      // No thread for this shelf: it is missing, the others go on.
      logf("discover {}: {}", rows[i].key, currentExceptionText());
      // The task never ran, so its own guard cannot count down for it; without this line the wait
      // would block for good.
      sh->done.count_down();
    }
  }
  sh->done.wait();
  std::vector<discoverRow> out;
  // No lock is needed: each slot is written before its task counts down, and the wait has seen all
  // the counts. Empty slots stand for shelves that failed or were given up.
  for (auto& slot : sh->slots) {
    if (slot && !slot->items.empty()) out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace tq::search
