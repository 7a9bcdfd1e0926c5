/*
 * Hashes a fixed JSON text of the schedule-shaping members.
 */
#include "search/linear/revision.h"

#include <fmt/format.h>

#include "platform/json/writer.h"
#include "search/linear/hash.h"

namespace tq::search {

std::string linearRevision(const LinearChannel& def) {
  json::JsonWriter w;
  w.beginObject();
  w.field("R", def.rules);
  w.field("S", def.scheduleStrategy);
  w.field("O", def.options);
  w.field("P", def.sourceProvider);
  w.key("L");
  // An empty list is hashed as null; writing [] instead would change stored revisions.
  if (def.sourceLibraries.empty()) {
    w.null();
  } else {
    w.value(def.sourceLibraries);
  }
  w.field("Z", def.timezone);
  w.field("D", def.seed);
  w.endObject();
  // Zero padding keeps small hashes at 16 digits.
  return fmt::format("{:016x}", linearHash(w.str()));
}

}  // namespace tq::search
