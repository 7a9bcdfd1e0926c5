// Query strings and form bodies as the reference library reads and writes
// them (url.Values): keys sorted by bytes on output, a key's values in the
// order they were added; on input "&" separates pairs, "+" is a space, and a
// pair that contains ";" or a bad escape is dropped. Values is a plain value
// type; the functions are pure and safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace tq::url {

using Values = std::map<std::string, std::vector<std::string>>;

// url.Values.Encode: "k=v&k=w&x=y", keys in byte order, each part
// query-escaped; a key without values is left out.
std::string encodeValues(const Values& values);

// url.ParseQuery, keeping every pair the reference keeps. When hadError is
// given it is set to whether some pair was dropped (the reference reports an
// error then, while still returning the good pairs).
Values parseQuery(std::string_view raw, bool* hadError = nullptr);

// The same, but an error when any pair was dropped.
Result<Values> parseQueryStrict(std::string_view raw);

// Values.Get: the first value of key, or "" when there is none.
std::string firstValue(const Values& values, std::string_view key);

}  // namespace tq::url
