/*
 * Cuts a channel's stored schedule back to what has already started, detects one that begins in
 * the future, and converts the state to and from JSON.
 */
#include "search/linear/schedule_state.h"

namespace tq::search {

void linearCutBack(linearScheduleState& s, const std::string& revision, int64_t nowSec) {
  // With nowSec 1000, a programme starting at 1000 stays and one starting at 1001 goes. Kept
  // programmes retain their end, even one after nowSec.
  std::erase_if(s.programs, [&](const Program& p) { return p.startTime > nowSec; });
  s.revision = revision;
  s.cursor = linearCursor{};
  s.empty = false;
  s.detail.clear();
}

bool linearStartsAfter(const linearScheduleState& s, int64_t nowSec) {
  // Looking at the front alone is enough because the programmes are ordered by startTime.
  return !s.programs.empty() && s.programs.front().startTime > nowSec;
}

void writeJson(json::JsonWriter& w, const linearScheduleState& s) {
  w.beginObject();
  w.field("channelId", s.channelId);
  w.field("revision", s.revision);
  w.field("anchor", s.anchor);
  w.field("cursor", s.cursor);
  w.key("programs");
  if (s.programs.empty()) {
    w.null();
  } else {
    w.value(s.programs);
  }
  w.fieldOpt("empty", s.empty);
  w.fieldOpt("detail", s.detail);
  w.endObject();
}

Status readJson(const json::Node& v, linearScheduleState& s) {
  return json::ObjectReader(v)
      .field("channelId", s.channelId)
      .field("revision", s.revision)
      .field("anchor", s.anchor)
      .field("cursor", s.cursor)
      .field("programs", s.programs)
      .field("empty", s.empty)
      .field("detail", s.detail)
      .done();
}

}  // namespace tq::search
