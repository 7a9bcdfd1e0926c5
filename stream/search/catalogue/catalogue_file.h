// Reading a local catalogue file: both game catalogues share one rule. A
// missing path, file or empty file is an empty catalogue; anything else that
// cannot be read or decoded strictly is an error naming the file, and the file
// is left as it is.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/error.h"
#include "platform/json/decode.h"
#include "platform/sys/file.h"

namespace tq::search {

// True when `out` was filled from the file, false for an empty catalogue.
template <class T>
Result<bool> readCatalogueFile(const std::string& path, std::string_view label, T& out) {
  if (path.empty()) return false;
  auto data = readFile(path);
  if (!data) {
    if (data.error().is(kNotFound)) return false;
    return fail(data.error());
  }
  if (data->empty()) return false;
  if (auto st = json::decodeWhole(*data, out, json::kUnlimited); !st) {
    return fail(Error(fmt::format("{} {} is unreadable: {}", label, path, st.error().text()), st.error()));
  }
  return true;
}

}  // namespace tq::search
