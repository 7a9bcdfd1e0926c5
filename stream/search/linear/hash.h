// Small pure helpers of linear television: the text hash behind default
// seeds, daypart seeds, definition revisions and schedule file names, and the
// lenient integer reader of rule values. Safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tq::search {

// 64-bit FNV-1a over the bytes, then 0x9E3779B97F4A7C15 added and the
// SplitMix64 output mix applied. linearHash("abc") == 0x29e32c04ec3f9c30.
// Stored file names and seeds depend on it: it must never change.
uint64_t linearHash(std::string_view text);

// The SplitMix64 output function that linearHash ends with.
uint64_t linearMix(uint64_t x);

// A trimmed decimal text with an optional leading "-"; anything else
// (empty, "+5", "19a0", a lone "-") is 0. Digits past the 64-bit range wrap
// as two's-complement arithmetic does, without overflow.
int64_t linearAtoi(std::string_view text);

}  // namespace tq::search
