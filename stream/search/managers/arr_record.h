// A record a media manager answered, kept as the service wrote it. An update
// sent back (a PUT of a film or series, an addition of a looked-up title)
// carries every member the service sent, also those this program does not
// know, with only the members it changes altered: the services replace the
// whole record on a PUT, so a cut-down record would wipe the owner's paths,
// tags and settings. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace tq::search {

// One member to change: its name and its new value as JSON text ("true",
// "0", "\"released\"", "{...}").
using arrMemberChange = std::pair<std::string, std::string>;

// The object `objectText` with each changed member's value replaced where
// it stands (a duplicate of it dropped) and changed members it lacks appended
// in the given order; every other member is written as it came.
Result<std::string> arrPatchRecord(std::string_view objectText, const std::vector<arrMemberChange>& changes);

// The elements of a JSON array reply, each as its exact text.
Result<std::vector<std::string>> arrRecords(std::string_view arrayText);

}  // namespace tq::search
