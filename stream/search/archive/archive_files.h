// The file texts of an archive item's metadata: a size text read as a byte
// count, and a file path inside an item turned into an address path. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tq::search {

// The leading decimal integer of a trimmed size text (a sign allowed, the
// rest ignored); -1 when the text is empty, holds no number or a negative one.
int64_t parseArchiveSize(std::string_view text);

// The path split on "/", each segment path-escaped, joined again.
std::string archiveFilePath(std::string_view path);

}  // namespace tq::search
