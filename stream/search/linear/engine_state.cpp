// The engine's side of the state directory: writing channels.json, schedule
// files and seeded.json, and loading them once at construction.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/sys/file.h"
#include "platform/sys/timefmt.h"
#include "platform/text/quote.h"
#include "search/linear/engine.h"
#include "search/linear/revision.h"
#include "search/linear/scheduler.h"
#include "search/linear/state.h"

namespace tq::search {

std::string LinearEngine::path(std::string_view name) const { return options_.dir + "/" + std::string(name); }

std::shared_ptr<std::mutex> LinearEngine::scheduleFileMutex(std::string_view id) {
  std::lock_guard lock(scheduleFilesMu_);
  auto& slot = scheduleFileMu_[std::string(id)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Callers hold channelsFileMu_, so the copy taken here is at least as new as
// any list written before it.
Status LinearEngine::persist() {
  if (options_.dir.empty()) return {};
  std::vector<LinearChannel> defs;
  {
    std::shared_lock lock(mu_);
    if (channelsFileBlocked_) {
      return failf("{} could not be read and could not be set aside, so it is not replaced", path(kLinearChannelsFile));
    }
    defs = channelDefsLocked();
  }
  auto text = json::toJson(defs, json::Layout::Indented);
  if (!text) return fail(text.error());
  const std::string file = path(kLinearChannelsFile);
  return acceptInPlace(linearWriteFileAtomic(file, *text), "linear", file);
}

Status LinearEngine::persistSchedule(std::string_view id) {
  if (options_.dir.empty()) return {};
  auto fileMu = scheduleFileMutex(id);
  std::lock_guard fileLock(*fileMu);
  auto snap = snapshot(id);
  if (!snap) return {};
  auto text = json::toJson(*snap);
  if (!text) return fail(text.error());
  return linearWriteFileAtomic(path(linearSchedFile(id)), *text);
}

void LinearEngine::dropScheduleFileMutex(std::string_view id) {
  std::lock_guard lock(scheduleFilesMu_);
  auto it = scheduleFileMu_.find(id);
  // Only when the map holds the last reference: a writer that has it keeps
  // writing under the one mutex, and nobody can take a new reference while
  // scheduleFilesMu_ is held.
  if (it != scheduleFileMu_.end() && it->second.use_count() == 1) scheduleFileMu_.erase(it);
}

void LinearEngine::removeScheduleFile(std::string_view id) {
  if (options_.dir.empty()) return;
  {
    auto fileMu = scheduleFileMutex(id);
    std::lock_guard fileLock(*fileMu);
    // A reader may have made a new schedule since the delete; keep its file.
    if (snapshot(id)) return;
    std::remove(path(linearSchedFile(id)).c_str());
  }
  dropScheduleFileMutex(id);
}

void LinearEngine::syncScheduleFile(std::string_view id) {
  if (options_.dir.empty()) return;
  if (!snapshot(id)) return removeScheduleFile(id);
  if (auto st = persistSchedule(id); !st) logf("linear: could not persist schedule for {}: {}", id, st.error());
}

std::set<std::string> LinearEngine::loadSeedMarker() const {
  std::set<std::string> out;
  if (options_.dir.empty()) return out;
  auto text = readFile(path(kLinearSeedFile));
  if (!text) return out;
  std::vector<std::string> ids;
  if (!json::decodeWhole(*text, ids, json::kUnlimited)) return out;
  out.insert(ids.begin(), ids.end());
  return out;
}

void LinearEngine::saveSeedMarker(const std::set<std::string>& ids) {
  if (options_.dir.empty()) return;
  std::lock_guard fileLock(seedFileMu_);
  const std::vector<std::string> sorted(ids.begin(), ids.end());
  auto text = json::toJson(sorted);
  Status st = text ? linearWriteFileAtomic(path(kLinearSeedFile), *text) : Status(fail(text.error()));
  if (!st) logf("linear: could not record which channels have been seeded: {}", st.error());
}

void LinearEngine::setChannelsFileAside(const Error& why) {
  const std::string from = path(kLinearChannelsFile);
  const std::string to = fmt::format("{}.unreadable-{}", from, formatGoLayout(clock_.now(), utcZone(), "20060102T150405Z"));
  if (std::rename(from.c_str(), to.c_str()) == 0) {
    logf("linear: {} is unreadable ({}); kept as {}, starting with no channels", from, why, to);
    return;
  }
  logf("linear: {} is unreadable ({}) and could not be set aside; channel changes will not be saved until it is "
       "moved away",
       from, why);
  std::unique_lock lock(mu_);
  channelsFileBlocked_ = true;
}

Status LinearEngine::loadState(std::vector<std::string>& rewrite) {
  auto text = readFile(path(kLinearChannelsFile));
  if (!text) {
    if (isError(text.error(), kNotFound)) {
      removeOrphanSchedules();
      return {};
    }
    return fail(text.error());
  }
  std::vector<LinearChannel> defs;
  if (auto st = json::decodeWhole(*text, defs, json::kUnlimited); !st) return fail(st.error());
  const int64_t nowSec = std::chrono::floor<std::chrono::seconds>(clock_.now()).time_since_epoch().count();
  {
    std::unique_lock lock(mu_);
    for (LinearChannel& def : defs) {
      def.normalise();
      const std::string id = def.id;
      // Stored before saves bounded the nesting: it loads and plays as it
      // did, but the next save of it is refused, which its owner should
      // hear of before trying.
      if (!linearCheckRuleNesting(def.rules)) {
        logf("linear: channel {} nests its rule groups more than {} levels deep: it still plays, but it cannot be "
             "saved again until its rules nest less deeply",
             text::goQuote(id), kLinearMaxRuleDepth);
      }
      const std::string rev = linearRevision(def);
      const bool enabled = def.enabled;
      channels_.insert_or_assign(id, std::move(def));
      schedules_.erase(id);
      std::erase(rewrite, id);
      auto sched = readFile(path(linearSchedFile(id)));
      if (!sched) continue;
      linearScheduleState state;
      if (auto st = json::decodeWhole(*sched, state, json::kUnlimited); !st) {
        logf("linear: schedule for {} is unreadable, it will be regenerated: {}", id, st.error());
        continue;
      }
      if (auto st = linearCheckOrdering(state.programs); !st) {
        logf("linear: schedule for {} failed its ordering check, discarding: {}", id, st.error());
        continue;
      }
      // A schedule made for another definition (the process ended between
      // the two writes of a save) is what that save would have left: the
      // programme on air stays, the rest is scheduled anew.
      if (state.revision != rev) {
        logf("linear: schedule for {} was made for an earlier definition; keeping what has started", id);
        linearCutBack(state, rev, nowSec);
        rewrite.push_back(id);
      } else if (enabled && linearStartsAfter(state, nowSec)) {
        // As at a read: a switched-off channel keeps its programmes.
        logf("linear: schedule for {} begins after now (the clock went back); scheduling it again from today", id);
        linearCutBack(state, rev, nowSec);
        rewrite.push_back(id);
      }
      schedules_.insert_or_assign(id, scheduleEntry{std::move(state), nextGeneration_++});
    }
  }
  removeOrphanSchedules();
  return {};
}

void LinearEngine::removeOrphanSchedules() {
  auto names = readDirNames(options_.dir);
  if (!names) return;  // no directory yet: nothing to remove
  // A set-aside channels.json holds definitions this start does not know:
  // their schedules are not orphans until the owner has dealt with it.
  for (const std::string& name : *names) {
    if (name.starts_with(std::string(kLinearChannelsFile) + ".unreadable-")) {
      logf("linear: {} is set aside; schedule files are kept until it is dealt with", path(name));
      return;
    }
  }
  std::set<std::string> kept;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, def] : channels_) kept.insert(linearSchedFile(id));
  }
  for (const std::string& name : *names) {
    if (!name.starts_with("sched-") || !name.ends_with(".json") || kept.contains(name)) continue;
    if (std::remove(path(name).c_str()) == 0) {
      logf("linear: removed {}, the schedule of a channel that no longer exists", name);
    }
  }
}

void LinearEngine::load() {
  std::vector<std::string> rewrite;
  if (auto st = loadState(rewrite); !st) {
    logf("linear: could not load state from {}: {}", options_.dir, st.error());
    {
      std::unique_lock lock(mu_);
      channels_.clear();
      schedules_.clear();
    }
    // The owner's definitions are in that file: move it out of the way of
    // the next write instead of overwriting it.
    setChannelsFileAside(st.error());
    return;
  }
  for (const std::string& id : rewrite) {
    if (auto st = persistSchedule(id); !st) logf("linear: could not persist schedule for {}: {}", id, st.error());
  }
}

}  // namespace tq::search
