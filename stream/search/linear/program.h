// The scheduled programme and the scheduler's cursor: plain values with their
// JSON forms. A Program is what the engine stores, the guide answers and a
// stream resolver receives back at tune-in; the cursor is where a channel
// stands in its sequences and is stored with its schedule. No state, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/core/error.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace tq::search {

// One scheduled programme. Times are Unix seconds and endTime > startTime.
struct Program {
  std::string channelId;
  int64_t startTime = 0;
  int64_t endTime = 0;
  std::string canonicalId;  // optional: the item's canonical id, which resolvers work from
  std::string title;
  std::string subtitle;     // optional: series name of an episode
  int season = 0;           // optional
  int episode = 0;          // optional
  std::string description;  // optional: the item's overview
  std::string artwork;      // optional: artwork address

  bool operator==(const Program&) const = default;
};

void writeJson(json::JsonWriter& w, const Program& p);
Status readJson(const json::Node& v, Program& p);

// Writes the members of p without the surrounding braces, for records that
// carry a programme inline (guide entries).
void writeProgramMembers(json::JsonWriter& w, const Program& p);

// Where a channel stands in its sequences: `ordinal` for a flat strategy,
// one counter per daypart key (and "__fallback") for the daypart strategies.
struct linearCursor {
  int64_t ordinal = 0;
  std::map<std::string, int64_t> partition;  // optional

  bool operator==(const linearCursor&) const = default;
};

void writeJson(json::JsonWriter& w, const linearCursor& c);
Status readJson(const json::Node& v, linearCursor& c);

}  // namespace tq::search
