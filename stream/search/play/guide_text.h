// The text side of play guides: an archive description (HTML or plain text)
// turned into tidy plain text, and a text clipped to a number of characters
// at a word break with an ellipsis. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::search {

// Drops the tags (a block tag such as p, li or br becomes a line break),
// decodes character references, collapses white space within each line and
// keeps at most one empty line between paragraphs.
std::string plainText(std::string_view text);

// A text of at most `limit` characters (code points) as it is; a longer one
// cut to `limit` characters, then back to its last blank or line break when
// that lies past half the limit, trailing blanks and punctuation dropped and
// "…" appended.
std::string clip(std::string_view text, size_t limit);

}  // namespace tq::search
