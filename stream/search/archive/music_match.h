// Ranking of music cards: how well the work, the artist or the venue of a
// recording answers a search text, with the helpers that pull a work title
// out of a concert title and put an inverted artist name back in order.
//
// Pure functions over the read-only word tables of title matching; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/model/card.h"

namespace tq::search {

// The work a title names: the part before " live at " (any case, not at the
// start), else the title without trailing dates.
std::string musicWorkTitle(std::string_view title);
// Drops trailing YYYY-MM-DD words (never the last word left), and an "on"
// before one when at least three words stood before the date was dropped.
std::string musicTrimTrailingDate(std::string_view title);
// "Armstrong, Louis" -> "Louis Armstrong"; "" when the text is not such a name.
std::string musicUninvert(std::string_view name);
// Removes the possessive "'s" (and "’s") at word ends.
std::string musicDepossess(std::string_view name);
// True when a significant word of want is among those of got.
bool musicSharesAToken(std::string_view want, std::string_view got);

// The best match of want against the card's work, artist and venue.
double musicScore(std::string_view want, const card& c);
// True when every significant word of want occurs in the card's title,
// artist (plain, un-inverted, depossessed) or venue.
bool musicHasEveryTerm(std::string_view want, const card& c);

// The cards that match want (score at least 0.25; with three or more
// significant words, every one of them present), best first, then most
// popular. A blank want returns the cards unchanged.
std::vector<card> rankMusic(const std::vector<card>& cards, std::string_view want);

}  // namespace tq::search
