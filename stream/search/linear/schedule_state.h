// One channel's stored schedule: the programmes made so far and where the
// scheduler continues. Kept by the engine under its lock and written to the
// channel's schedule file as compact JSON. Plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "search/linear/program.h"

namespace tq::search {

struct linearScheduleState {
  std::string channelId;
  std::string revision;  // 16 lower-case hex digits: the definition the schedule was made for
  int64_t anchor = 0;    // Unix seconds at creation (or the first programme's start)
  linearCursor cursor;
  std::vector<Program> programs;  // by startTime, no overlaps; written null when empty
  bool empty = false;             // the last extension found nothing and no programme remains
  std::string detail;             // why the channel has nothing to play
};

// What a changed definition does to its schedule: only the programmes that
// have started by `nowSec` stay (the one on air among them), the schedule
// takes the new revision, the cursor starts again and no detail remains, so
// the next read continues after the programme on air with the new rules.
void linearCutBack(linearScheduleState& s, const std::string& revision, int64_t nowSec);

// True when the first programme starts after `nowSec` (the wall clock went
// back past it). A schedule only grows at its end, so nothing would ever fill
// the time before it: it must be cut back and filled again from now.
bool linearStartsAfter(const linearScheduleState& s, int64_t nowSec);

void writeJson(json::JsonWriter& w, const linearScheduleState& s);
Status readJson(const json::Node& v, linearScheduleState& s);

}  // namespace tq::search
