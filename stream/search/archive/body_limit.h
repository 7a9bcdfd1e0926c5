// How much of an Internet Archive answer is read. Each read has a limit sized
// by what it asks for, well above the largest real answer of its kind; a body
// past it is refused rather than held, so no item or query can make one read
// allocate without bound, and many reads at once stay within a few of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/error.h"
#include "platform/core/log.h"
#include "platform/json/decode.h"
#include "search/base/json_reply.h"

namespace tq::search {

// An advanced-search answer holds at most the rows it asked for, each with the
// few fields named in fl[]: a few hundred bytes a document, a few kilobytes
// for the longest titles and collection lists. A limit of 16 KiB a row asked
// for, and 64 KiB for the envelope (which repeats the query), is far above
// any of them; a count (no rows) needs the envelope alone.
inline constexpr size_t kArchiveSearchEnvelopeBytes = 64u << 10;
inline constexpr size_t kArchiveSearchRowBytes = 16u << 10;

constexpr size_t archiveSearchBodyLimit(int rows) {
  return kArchiveSearchEnvelopeBytes + static_cast<size_t>(std::max(rows, 0)) * kArchiveSearchRowBytes;
}

// An item's metadata lists every file of the item: a few kilobytes for most,
// a few megabytes for items of thousands of files.
inline constexpr size_t kArchiveMetadataBodyLimit = 16u << 20;

// The most file entries kept of one metadata answer. An entry of a real item
// carries its size, date and checksums, some 170 bytes at the least, so no
// real answer within kArchiveMetadataBodyLimit lists this many.
inline constexpr size_t kArchiveMaxFiles = 100'000;

// Logs the file entries of a metadata answer that were not read because
// kArchiveMaxFiles were kept already; `what` names the read.
inline void logFilesLeftOut(std::string_view what, const json::ListTally& left) {
  if (left.cut > 0) logf("{}: {} files past the {} kept were left out", what, left.cut, kArchiveMaxFiles);
}

// The error of an answer that was cut at its limit; `what` names the read
// ("Internet Archive search").
inline Error oversizedArchiveAnswer(std::string_view what, size_t limit) {
  return Error(fmt::format("{}: the answer is larger than {}", what, humanSize(static_cast<int64_t>(limit))));
}

}  // namespace tq::search
