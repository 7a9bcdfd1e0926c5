// The most of one archive answer that is read. Metadata of the largest items
// and the widest search answers run to a few megabytes; a body past this is
// refused rather than held, so no item or query can make one read allocate
// without bound.
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/error.h"

namespace tq::search {

inline constexpr size_t kArchiveBodyLimit = 64u << 20;

// The error of an answer that was cut at kArchiveBodyLimit; `what` names the
// read ("Internet Archive search").
inline Error oversizedArchiveAnswer(std::string_view what) {
  return Error(fmt::format("{}: the answer is larger than {} MiB", what, kArchiveBodyLimit >> 20));
}

}  // namespace tq::search
