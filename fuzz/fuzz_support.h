// What every fuzz target shares: the input as text, a check that aborts with
// a message (libFuzzer keeps the input that got there), and the JSON record
// round trip: what the writer writes, the reader reads back to the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace tq::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

#define TQ_FUZZ_CHECK(cond) \
  do {                      \
    if (!(cond)) ::tq::fuzz::failed(#cond, __FILE__, __LINE__); \
  } while (0)

// Reads bytes into T; when that works and T can be written, writing it and
// reading the text back must give the same text again.
template <class T>
bool decodeRoundTrip(std::string_view bytes, T* out = nullptr) {
  T first;
  if (!json::decodeWhole(bytes, first, json::budgetFor(bytes.size()))) return false;
  if constexpr (json::JsonWritable<T>) {
    auto written = json::toJson(first);
    TQ_FUZZ_CHECK(written.has_value());
    T second;
    TQ_FUZZ_CHECK(json::decodeWhole(*written, second, json::kUnlimited).has_value());
    auto again = json::toJson(second);
    TQ_FUZZ_CHECK(again.has_value() && *again == *written);
  }
  if (out) *out = std::move(first);
  return true;
}

// The first byte picks one of several readers of a target; the rest is the input.
struct Pick {
  unsigned which;
  std::string_view rest;
};
inline Pick pick(std::string_view in, unsigned choices) {
  if (in.empty()) return {0, in};
  return {static_cast<unsigned char>(in[0]) % choices, in.substr(1)};
}

}  // namespace tq::fuzz
