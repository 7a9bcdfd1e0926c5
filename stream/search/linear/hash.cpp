/*
 * Turns text into a 64-bit hash, with a final mix that spreads each input bit over the whole word,
 * and reads integers leniently. None of the functions keeps state, so equal input gives equal
 * output in every run.
 */
#include "search/linear/hash.h"

#include "platform/text/strings.h"

namespace tq::search {

uint64_t linearMix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

uint64_t linearHash(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Reading bytes as unsigned matters: a signed char above 0x7F would sign-extend and flip the
  // upper bits of h.
  for (unsigned char b : text) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return linearMix(h + 0x9E3779B97F4A7C15ULL);
}

int64_t linearAtoi(std::string_view raw) {
  std::string_view s = text::trimSpace(raw);
  if (s.empty()) return 0;
  bool negative = false;
  if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // Unsigned words wrap where a signed accumulator would overflow.
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // Negating the unsigned word keeps the lowest value reachable: "-9223372036854775808" ends as
  // INT64_MIN.
  if (negative) n = 0 - n;
  return static_cast<int64_t>(n);
}

}  // namespace tq::search
