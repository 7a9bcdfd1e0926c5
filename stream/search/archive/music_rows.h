// The three music shelves of the archive discovery shelves: live concerts,
// early recordings and freely licensed netlabel music, each limited to
// items with VBR MP3 files.
//
// Built once on first use and only read afterwards; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "search/archive/archive_row.h"

namespace tq::search {

// The title words kept off the early-recordings shelf.
const std::vector<std::string_view>& earlyTitleExclusions();

// "ia-music-live", "ia-music-early" and "ia-music-netlabels", in that order;
// they follow the other archive shelves.
const std::vector<archiveRow>& musicRows();

}  // namespace tq::search
