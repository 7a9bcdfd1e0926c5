// The definition of one Internet Archive shelf: a fixed advanced-search
// query with its sort and the media type its entries get. A plain value,
// built at start and only read afterwards.
#pragma once

#include <string>

namespace tq::search {

struct archiveRow {
  std::string key;        // shelf key, copied into the shelf it fills
  std::string title;      // shelf title
  std::string query;      // archive advanced-search query
  std::string sort;       // archive sort clause
  std::string mediaType;  // media type given to every entry
};

}  // namespace tq::search
