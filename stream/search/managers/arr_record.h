// A record a media manager answered, kept as the service wrote it. An update
// sent back (a PUT of a film or series, an addition of a looked-up title)
// carries every member the service sent, also those this program does not
// know, with only the members it changes altered: the services replace the
// whole record on a PUT, so a cut-down record would wipe the owner's paths,
// tags and settings. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/decode.h"

namespace tq::search {

// One member to change: its name and its new value as JSON text ("true",
// "0", "\"released\"", "{...}").
using arrMemberChange = std::pair<std::string, std::string>;

// The object `objectText` with each changed member's value replaced where
// it stands (a duplicate of it dropped) and changed members it lacks appended
// in the given order; every other member is written as it came.
Result<std::string> arrPatchRecord(std::string_view objectText, const std::vector<arrMemberChange>& changes);

// A record read from an answer together with its exact text, for sending it
// back.
template <class T>
struct arrHeld {
  T value;
  std::string record;
};

template <class T>
Status readJson(const json::Node& v, arrHeld<T>& out) {
  out.record = std::string(v.raw());
  return readJson(v, out.value);
}

// The first element of a JSON array answer with its text, or nothing for an
// empty list; the elements after it are not read, so neither their records
// nor their texts cost anything.
template <class T>
Result<std::optional<arrHeld<T>>> arrFirstRecord(std::string_view body, json::DecodeBudget budget) {
  std::vector<arrHeld<T>> first;
  if (Status st = json::decodeFirst(body, json::capped(first, 1), budget); !st) return fail(st.error());
  if (first.empty()) return std::optional<arrHeld<T>>();
  return std::optional<arrHeld<T>>(std::move(first.front()));
}

}  // namespace tq::search
