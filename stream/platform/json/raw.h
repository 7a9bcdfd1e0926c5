// Raw spans: the members of a JSON object with each value's exact text (the
// reference library's map[string]json.RawMessage), or the elements of an
// array, for values
// that are read a second time or kept as written. Keys are decoded; values
// are views into the input, inner white space and invalid bytes included.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace tq::json {

struct RawMember {
  std::string key;       // decoded
  std::string_view raw;  // the value's text, without the white space around it
};

// The members of the object that `bytes` holds as a whole text, in input
// order with duplicates kept (the last one wins when read as a map). A
// top-level null gives no members; any other non-object, a syntax error or
// trailing text fails.
Result<std::vector<RawMember>> rawMembers(std::string_view bytes);

// The elements of the array that `bytes` holds as a whole text, each as its
// exact text (a []json.RawMessage), in input order. A top-level null gives
// no elements; any other non-array, a syntax error or trailing text fails.
Result<std::vector<std::string_view>> rawElements(std::string_view bytes);

}  // namespace tq::json
