// The records of home-screen shelves and browse rows: a titled row of entries,
// one entry as every shelf producer fills it, and the torrent indexer status
// sent with the discovery shelves. Plain values with their JSON forms; a row
// held in a cache is shared read-only, so readers copy before changing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "search/model/card.h"

namespace tq::search {

// One shelf entry. Members marked optional are left out when empty.
struct discoverItm {
  std::string title;
  int64_t year = 0;           // 0 when the producer has none; always written
  std::string poster;         // optional
  std::string backdrop;       // optional
  std::string overview;       // optional
  double rating = 0;          // optional, 0 to 10
  std::string mediaType;      // always written, even when empty
  std::string play;           // optional; set means instantly playable
  std::string state;          // optional: "found", "unchecked" or no statement
  std::string source;         // optional: where the entry can be had
  std::optional<externalSite> external;  // optional
};

// One shelf or browse row.
struct discoverRow {
  std::string title;
  std::string key;
  std::vector<discoverItm> items;
};

// The torrent indexer status of a discovery answer.
struct indexerState {
  bool configured = false;
  bool reachable = false;
  std::string detail;  // optional; empty when reachable
};

void writeJson(tq::json::JsonWriter& w, const discoverItm& it);
void writeJson(tq::json::JsonWriter& w, const discoverRow& r);
void writeJson(tq::json::JsonWriter& w, const indexerState& s);

}  // namespace tq::search
