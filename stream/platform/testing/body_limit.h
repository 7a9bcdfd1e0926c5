// The body limit of the HTTP client's calls in tests: far above any answer a
// test reads, so a test that means to see a cut body says its own limit.
#pragma once

#include <cstddef>

namespace tq::testing {

inline constexpr std::size_t kTestBodyLimit = 64u << 20;

}  // namespace tq::testing
