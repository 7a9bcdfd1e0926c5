// Case mapping and case-insensitive comparison as the reference library does
// them: every rune gets its simple (one-to-one) Unicode mapping, with no
// locale rules and no final-sigma rule, so the byte length may change
// (U+212A KELVIN SIGN lower-cases to "k"). Invalid bytes come out as U+FFFD.
// The ASCII variants touch only A-Z/a-z. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq::text {

// The simple lower- and upper-case mappings of one rune (itself when none).
char32_t runeToLower(char32_t r);
char32_t runeToUpper(char32_t r);

// strings.ToLower / strings.ToUpper.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// A-Z to a-z only; every other byte is kept.
std::string asciiLower(std::string_view s);
// Equal when the bytes match after folding A-Z to a-z.
bool equalFoldAscii(std::string_view a, std::string_view b);

// One representative of the rune's simple case-folding class: two runes fold
// together exactly when their keys are equal (k, K and U+212A share one key;
// U+0130 and U+0131 are alone in theirs).
char32_t foldKey(char32_t r);

// strings.EqualFold: equal rune by rune under simple case folding; no full
// folding ("ß" is not "SS") and no normalisation.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tq::text
