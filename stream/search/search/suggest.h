// Suggestions while the user types: candidates from what the process already
// holds (discovery shelves, recent search cards, cached archive answers),
// and, only when those give little, a short wait for a live archive search
// that always runs on in the background to fill the cache for the next
// keystroke. Stateless; every function is safe to call concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/task_pool.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/writer.h"
#include "search/model/card.h"
#include "search/model/shelf.h"

namespace tq::search {

class ArchiveClient;
class ResultCache;

// What suggestions read: the discovery shelves, the recent cards and cached
// archive answers of the result cache, and the archive. Points into the one
// server record (or a test's stand-ins).
struct suggestDeps {
  // A copy of the stored discovery shelves (taken under their cache's lock).
  std::function<std::vector<discoverRow>()> shelves;
  // Null: no recent cards and no archive suggestions.
  ResultCache* cache = nullptr;
  // Null: no archive suggestions.
  ArchiveClient* archive = nullptr;
  // The search path's bounded workers, which run the archive searches.
  // Null: no archive suggestions.
  TaskPool* tasks = nullptr;
};

// One entry of the answer; optional members are left out when empty.
struct suggestion {
  std::string title;
  int64_t year = 0;      // optional
  std::string kind;      // optional
  std::string poster;    // optional
  std::string platform;  // optional
  bool instant = false;  // optional
  std::string source;    // "catalogue", "results" or "archive"
};

void writeJson(tq::json::JsonWriter& w, const suggestion& s);

// The best `limit` suggestions, each title (trimmed, lower-cased) once.
std::vector<suggestion> rankSuggestions(const std::vector<suggestion>& list, const std::vector<std::string>& terms,
                                        size_t limit);

// Shelf items whose title holds every term, of the wanted kind (an item whose
// media type has no domain passes every kind), adult titles only when asked.
std::vector<suggestion> catalogueSuggestions(const std::vector<discoverRow>& shelves,
                                             const std::vector<std::string>& terms, std::string_view kind,
                                             bool adult);
// Cards as suggestions of the given source, adult cards only when asked.
std::vector<suggestion> cardSuggestions(const std::vector<card>& cards, bool adult, std::string_view source);

// The shelves and the recent cards.
std::vector<suggestion> localSuggestions(const suggestDeps& deps, const std::vector<std::string>& terms, std::string_view kind,
                                         bool adult);
// Archive suggestions from the cache, or from a background search under its
// own 15-second deadline; with `wait`, waits for it at most 400 ms or until
// the request ends.
std::vector<suggestion> archiveSuggestions(const suggestDeps& deps, const ContextPtr& request, std::string_view text,
                                           std::string_view kind, bool adult, bool wait);

// /api/suggest.
void handleSuggest(const suggestDeps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace tq::search
