// The members of one indexer search result that the magnet choice, the
// category groups and the adult test read. The indexer client's own result
// record carries more (size, seeders, dates); it hands these over as they are.
//
// A plain value; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tq::search {

struct torrentResult {
  std::string title;    // the release name
  std::string indexer;  // the indexer's display name
  std::string magnetUrl;
  std::string guid;
  std::string infoHash;
  std::vector<int64_t> categories;  // indexer category numbers, in answer order
};

}  // namespace tq::search
