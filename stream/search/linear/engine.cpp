#include "search/linear/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/archive/names.h"
#include "search/linear/revision.h"
#include "search/linear/scheduler.h"
#include "search/linear/timeline.h"

namespace tq::search {

namespace {

using std::chrono::seconds;
using text::goQuote;

std::string providerKey(std::string_view id) { return text::toLower(text::trimSpace(id)); }

int64_t unixSeconds(SystemTime t) { return std::chrono::floor<seconds>(t).time_since_epoch().count(); }

SystemTime fromUnix(int64_t s) {
  // Keep within what a nanosecond time point can hold.
  constexpr int64_t kLimit = 9'000'000'000;  // about the year 2255
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(seconds(std::clamp(s, -kLimit, kLimit))));
}

int64_t satAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

LinearEngine::LinearEngine(LinearEngineOptions options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : systemClock()) {
  if (!options_.dir.empty()) load();
}

LinearEnginePtr NewLinearEngine(std::string dir) {
  LinearEngineOptions o;
  o.dir = std::move(dir);
  return std::make_shared<LinearEngine>(std::move(o));
}

SystemTime LinearEngine::now() const { return clock_.now(); }

void LinearEngine::SetOwnerFunc(linearOwnerFunc fn) {
  std::unique_lock lock(mu_);
  ownerFn_ = std::move(fn);
}

void LinearEngine::addLibrary(LinearLibraryPtr lib, bool isPublic) {
  if (!lib) return;
  const std::string key = providerKey(lib->LinearProviderID());
  std::unique_lock lock(mu_);
  (isPublic ? publicProviders_ : privateProviders_).insert(key);
  libs_.push_back(std::move(lib));
}

void LinearEngine::AddPublicLibrary(LinearLibraryPtr lib) { addLibrary(std::move(lib), true); }
void LinearEngine::AddLibrary(LinearLibraryPtr lib) { addLibrary(std::move(lib), false); }

void LinearEngine::SetResolver(LinearResolverPtr resolver) {
  std::unique_lock lock(mu_);
  resolver_ = std::move(resolver);
}

// --- definitions ---

std::vector<LinearChannel> LinearEngine::channelDefsLocked() const {
  std::vector<LinearChannel> out;
  out.reserve(channels_.size());
  for (const auto& [id, def] : channels_) out.push_back(def);
  std::stable_sort(out.begin(), out.end(), [](const LinearChannel& a, const LinearChannel& b) {
    if (a.number != b.number) return a.number < b.number;
    return a.id < b.id;
  });
  return out;
}

std::vector<LinearChannel> LinearEngine::ChannelDefs() const {
  std::shared_lock lock(mu_);
  return channelDefsLocked();
}

std::optional<LinearChannel> LinearEngine::Channel(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

Result<LinearChannel> LinearEngine::SaveChannel(const LinearChannel& input) {
  LinearChannel def = input;
  def.normalise();
  if (auto st = def.Validate(); !st) return fail(st.error());
  const std::string rev = linearRevision(def);

  // One change of the definitions at a time, each with its own write, so an
  // older list never lands over a newer one and a failed write can be undone.
  std::lock_guard fileLock(channelsFileMu_);
  std::optional<LinearChannel> previous;
  // When the scheduling part changes: the schedule as it was before (none
  // when the channel had none), for the undo.
  bool revisionChanged = false;
  std::optional<scheduleEntry> previousSchedule;
  bool cutBack = false;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, other] : channels_) {
      if (id != def.id && other.number == def.number) {
        return failf("channel number {} is already used by {}", def.number, goQuote(other.name));
      }
    }
    if (auto it = channels_.find(def.id); it != channels_.end()) previous = it->second;
    revisionChanged = !previous || linearRevision(*previous) != rev;
    auto sit = schedules_.find(def.id);
    if (revisionChanged && sit != schedules_.end()) previousSchedule = sit->second;
    channels_.insert_or_assign(def.id, def);
    if (sit != schedules_.end() && sit->second.state.revision != rev) {
      linearCutBack(sit->second.state, rev, unixSeconds(clock_.now()));
      sit->second.generation = nextGeneration_++;
      cutBack = true;
    }
  }
  if (auto st = persist(); !st) {
    {
      std::unique_lock lock(mu_);
      if (previous) {
        channels_.insert_or_assign(def.id, *previous);
      } else {
        channels_.erase(def.id);
      }
      // A read during the write may have scheduled the rejected definition;
      // what it made goes with it.
      if (revisionChanged) {
        if (previousSchedule) {
          previousSchedule->generation = nextGeneration_++;
          schedules_.insert_or_assign(def.id, *previousSchedule);
        } else {
          schedules_.erase(def.id);
        }
      }
    }
    if (revisionChanged) syncScheduleFile(def.id);
    return fail(Error(errLinearStateWrite, fmt::format("channel {} was not saved: {}", goQuote(def.id), st.error().text()),
                      st.error()));
  }
  // The cut-back reaches the file now, not at the channel's next read: a
  // restart before that read would bring the old rules' programmes back.
  if (cutBack) {
    if (auto st = persistSchedule(def.id); !st) {
      logf("linear: could not persist schedule for {}: {}", def.id, st.error());
    }
  }
  return def;
}

Status LinearEngine::DeleteChannel(std::string_view id) {
  std::lock_guard fileLock(channelsFileMu_);
  std::optional<LinearChannel> removed;
  std::optional<scheduleEntry> removedSchedule;
  {
    std::unique_lock lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return {};
    removed = std::move(it->second);
    channels_.erase(it);
    if (auto s = schedules_.find(id); s != schedules_.end()) {
      removedSchedule = std::move(s->second);
      schedules_.erase(s);
    }
  }
  if (auto st = persist(); !st) {
    std::unique_lock lock(mu_);
    channels_.insert_or_assign(removed->id, *removed);
    if (removedSchedule) {
      removedSchedule->generation = nextGeneration_++;
      schedules_.insert_or_assign(removed->id, *removedSchedule);
    }
    return fail(Error(errLinearStateWrite, fmt::format("channel {} was not deleted: {}", goQuote(id), st.error().text()),
                      st.error()));
  }
  removeScheduleFile(id);
  return {};
}

// --- schedules ---

std::optional<linearScheduleState> LinearEngine::snapshot(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = schedules_.find(id);
  if (it == schedules_.end()) return std::nullopt;
  return it->second.state;
}

bool LinearEngine::prune(std::string_view id, SystemTime now) {
  const int64_t cutoff = satAdd(unixSeconds(now), -options_.pastBuffer.count());
  std::unique_lock lock(mu_);
  auto it = schedules_.find(id);
  if (it == schedules_.end()) return false;
  auto& programs = it->second.state.programs;
  auto keep = std::find_if(programs.begin(), programs.end(), [&](const Program& p) { return p.endTime > cutoff; });
  if (keep == programs.begin()) return false;
  programs.erase(programs.begin(), keep);
  return true;
}

bool LinearEngine::freshLocked(const libEntry& entry) const {
  return entry.items && clock_.steadyNow() - entry.fetched < options_.poolTTL;
}

LinearEngine::fetchOutcome LinearEngine::fetchCatalogue(const ContextPtr& ctx, LinearLibrary& lib,
                                                        const std::string& key, const std::string& libraryId) {
  {
    // A fetch that ended just before this one began has left its catalogue.
    std::shared_lock lock(mu_);
    auto it = pools_.find(key);
    if (it != pools_.end() && freshLocked(it->second)) return {it->second.items, true};
  }
  auto got = lib.LinearCatalogueNow(ctx);
  if (!got) return {fail(got.error()), !ctx->done()};
  for (LinearItem& item : got->items) {
    if (item.libraryId.empty()) item.libraryId = libraryId;
  }
  // One block for the cache and every caller of the fetch: a guide of many
  // channels over a large library, asked by many clients at once, holds the
  // catalogue once, not once a caller.
  auto items = std::make_shared<const std::vector<LinearItem>>(std::move(got->items));
  std::unique_lock lock(mu_);
  libEntry& entry = pools_[key];
  entry.stale = items;
  // A catalogue the library is still completing is a fallback, not a fresh
  // entry: the next pool asks again and gets the fuller one.
  if (!got->partial) {
    entry.items = items;
    entry.fetched = clock_.steadyNow();
  }
  return {std::move(items), true};
}

Result<LinearEngine::CatalogueRef> LinearEngine::sharedFetch(const ContextPtr& ctx, LinearLibrary& lib,
                                                             const std::string& key, const std::string& libraryId) {
  for (;;) {
    auto shared = fetches_.runOrJoin(ctx, key, [&] { return fetchCatalogue(ctx, lib, key, libraryId); });
    if (!shared) return fail(ctx->err().value_or(Error(kCanceled, "context canceled")));
    // A fetch cut short by the end of its starter's context says nothing of
    // the library: ask again while this caller's context lasts.
    if (shared->decided || ctx->done()) return std::move(shared->items);
  }
}

size_t LinearEngine::poolFetchCallers(const std::string& key) const { return fetches_.callers(key); }

size_t LinearEngine::fillCallers(const std::string& id) const { return fills_.callers(id); }

size_t LinearEngine::placeWaitCallers(const std::string& id) const { return placedFills_.callers(id); }

LinearEngine::poolSources LinearEngine::poolCatalogues(const ContextPtr& ctx, const LinearChannel& def) {
  std::vector<LinearLibraryPtr> libs;
  {
    std::shared_lock lock(mu_);
    libs = libs_;
  }
  std::set<std::string, std::less<>> wanted;
  for (const std::string& name : def.sourceLibraries) wanted.insert(text::toLower(text::trimSpace(name)));

  poolSources out;
  for (const LinearLibraryPtr& lib : libs) {
    if (!text::equalFold(lib->LinearProviderID(), def.sourceProvider)) continue;
    const std::string libraryId = lib->LinearLibraryID();
    if (!wanted.empty() && !wanted.contains(text::toLower(libraryId))) continue;
    out.matched = true;
    const std::string key = lib->LinearProviderID() + "/" + libraryId;
    CatalogueRef stale;
    {
      std::unique_lock lock(mu_);
      libEntry& entry = pools_[key];
      if (freshLocked(entry)) {
        out.catalogues.push_back(entry.items);
        continue;
      }
      stale = entry.stale;
    }
    auto got = sharedFetch(ctx, *lib, key, libraryId);
    if (!got) {
      out.failures.push_back(fmt::format("{}: {}", key, got.error().text()));
      out.causes.push_back(got.error());
      if (stale) out.catalogues.push_back(std::move(stale));
      continue;
    }
    out.catalogues.push_back(std::move(*got));
  }
  return out;
}

LinearEngine::poolResult LinearEngine::selectPool(const poolSources& sources, const LinearChannel& def) {
  poolResult out;
  if (!sources.matched) {
    out.err = Error(fmt::format("no configured library matches provider {}", goQuote(def.sourceProvider)));
    return out;
  }
  // The rules judge each item alone, so the catalogues are read where they
  // are kept, in library order, and only what the rules select is copied.
  for (const CatalogueRef& catalogue : sources.catalogues) {
    std::vector<LinearItem> chosen = linearApplyRules(*catalogue, def.rules);
    if (out.items.empty()) {
      out.items = std::move(chosen);
    } else {
      out.items.insert(out.items.end(), std::make_move_iterator(chosen.begin()), std::make_move_iterator(chosen.end()));
    }
  }
  if (!sources.failures.empty()) {
    out.err = linearJoinCauses("source degraded: " + text::join(sources.failures, "; "), sources.causes);
  }
  return out;
}

LinearEngine::poolResult LinearEngine::pool(const ContextPtr& ctx, const LinearChannel& def) {
  return selectPool(poolCatalogues(ctx, def), def);
}

std::string linearEmptyDetail(size_t matched, const std::optional<Error>& err) {
  if (matched == 0) {
    if (err && isError(*err, ErrLinearSourceWarming)) {
      return fmt::format("this channel is still loading its programmes from {}; it will start playing shortly",
                         archiveLabel);
    }
    if (err) return "this channel has nothing to play: " + err->text();
    return "this channel's rules match nothing in its source libraries";
  }
  return fmt::format("{} programmes match this channel's rules but none has a known duration, so none can be scheduled",
                     matched);
}

Result<std::optional<linearScheduleState>> LinearEngine::ensureWindow(const ContextPtr& ctx, std::string_view id) {
  if (auto st = updateWindow(ctx, id); !st) return fail(st.error());
  return snapshot(id);
}

Status LinearEngine::updateWindow(const ContextPtr& ctx, std::string_view id, const FillBound& bound) {
  const SystemTime now = clock_.now();
  const int64_t nowSec = unixSeconds(now);
  LinearChannel def;
  std::string rev;
  int64_t horizon = 0;
  bool covered = false;
  bool restarted = false;
  {
    // The definition is read under the same lock that adopts its revision,
    // so an older copy can never overwrite a newer revision.
    std::unique_lock lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return fail(linearError(errLinearNoChannel));
    def = it->second;
    rev = linearRevision(def);
    horizon = satAdd(nowSec, def.epgDays * 86400);
    auto [sit, created] = schedules_.try_emplace(def.id);
    scheduleEntry& entry = sit->second;
    if (created) {
      entry.state.channelId = def.id;
      entry.state.revision = rev;
      entry.state.anchor = nowSec;
      entry.generation = nextGeneration_++;
    } else if (entry.state.revision != rev) {
      entry.state.revision = rev;
    }
    // Only a schedule that will be filled again is cut back: a switched-off
    // channel keeps what it has until it is switched on.
    if (def.enabled && linearStartsAfter(entry.state, nowSec)) {
      linearCutBack(entry.state, rev, nowSec);
      entry.generation = nextGeneration_++;
      restarted = true;
    }
    covered = !entry.state.programs.empty() && entry.state.programs.back().endTime >= horizon;
  }
  if (restarted) {
    logf("linear: schedule for {} begins after now (the clock went back); scheduling it again from today", id);
    if (auto st = persistSchedule(id); !st) logf("linear: could not persist schedule for {}: {}", id, st.error());
  }
  if (covered) {
    if (prune(id, now)) (void)persistSchedule(id);
    return {};
  }
  if (!def.enabled) return {};

  // Every outside call of the fill first; the rest runs through the bound.
  const poolSources sources = poolCatalogues(ctx, def);
  Status filledOk;
  bool appended = false;
  const auto coveredNow = [&] {
    std::shared_lock lock(mu_);
    auto it = schedules_.find(id);
    return it != schedules_.end() && !it->second.state.programs.empty() &&
           it->second.state.programs.back().endTime >= horizon;
  };
  const auto fill = [&] {
    // Another caller may have filled it while this one waited for its
    // bound: nothing is left to do.
    if (coveredNow()) return;
    poolResult got = selectPool(sources, def);
    if (got.err && !isError(*got.err, ErrLinearSourceWarming)) logf("linear: channel {} pool: {}", def.id, *got.err);
    const bool usable =
        std::any_of(got.items.begin(), got.items.end(), [](const LinearItem& it) { return it.durationSeconds > 0; });

    SystemTime start;
    linearCursor cursor;
    uint64_t generation = 0;
    {
      std::unique_lock lock(mu_);
      auto it = schedules_.find(id);
      if (it == schedules_.end()) return;
      linearScheduleState& s = it->second.state;
      if (!usable) {
        s.empty = s.programs.empty();
        if (s.programs.empty()) s.detail = linearEmptyDetail(got.items.size(), got.err);
        return;
      }
      s.empty = false;
      s.detail.clear();
      start = linearGenesis(def, now);
      if (!s.programs.empty()) {
        const Program& last = s.programs.back();
        const int64_t slotEnd =
            satAdd(last.startTime, linearSlotStep(last.endTime - last.startTime, def.options.slotMinutes));
        start = std::max(start, fromUnix(slotEnd));
      }
      cursor = s.cursor;
      generation = it->second.generation;
    }

    auto filled = linearFill(def, got.items, cursor, start, fromUnix(horizon));
    if (!filled) {
      filledOk = fail(filled.error());
      return;
    }

    std::unique_lock lock(mu_);
    auto it = schedules_.find(id);
    auto defIt = channels_.find(id);
    // A fill made for a definition that has since changed (or a schedule
    // that was cut back or replaced meanwhile) no longer fits: drop it.
    // A channel switched off meanwhile takes nothing either.
    const bool current = it != schedules_.end() && defIt != channels_.end() && defIt->second.enabled &&
                         it->second.generation == generation && linearRevision(defIt->second) == rev;
    if (current && !filled->programs.empty()) {
      linearScheduleState& s = it->second.state;
      const bool overlaps = !s.programs.empty() && filled->programs.front().startTime < s.programs.back().endTime;
      if (!overlaps) {
        s.programs.insert(s.programs.end(), std::make_move_iterator(filled->programs.begin()),
                          std::make_move_iterator(filled->programs.end()));
        s.cursor = std::move(filled->cursor);
        if (s.anchor == 0 && !s.programs.empty()) s.anchor = s.programs.front().startTime;
        appended = true;
      }
    }
  };
  // One fill of a channel at a time: callers that find one under way wait
  // for it, holding no bound, and find the schedule covered once it ends,
  // rather than each making the same programmes beside it to drop them.
  // Nobody waits behind a place: a guide waits for the place its fill runs
  // under before it leads the fill (the guides of a channel share that
  // wait), so a caller with no bound that comes meanwhile fills at once,
  // and the guide, once its place comes, joins what that caller does
  // instead, holding nothing, or finds the schedule covered.
  const std::string key(id);
  for (;;) {
    bool led = false;
    bool refused = false;
    const auto lead = [&] {
      led = true;
      fill();
      return true;
    };
    std::optional<bool> joined;
    if (!bound) {
      joined = fills_.runOrJoin(ctx, key, lead);
    } else {
      joined = placedFills_.runOrJoin(ctx, key, [&] {
        // A fill under way needs no place of this caller's to be waited for.
        bool underWay = fills_.inFlight(key);
        if (!underWay) refused = !bound([&] { underWay = !fills_.tryRun(key, lead); });
        if (underWay) (void)fills_.runOrJoin(ctx, key, [] { return false; });
        return true;
      });
    }
    if (refused || !joined) return {};
    if (led) break;
    // The other caller's fill ended; it may have failed or found no room.
    if (coveredNow() || ctx->done()) return {};
  }
  if (!filledOk) return filledOk;
  if (appended) {
    prune(id, now);
    if (auto st = persistSchedule(id); !st) logf("linear: could not persist schedule for {}: {}", id, st.error());
  }
  return {};
}

// --- reads ---

LinearPreview LinearEngine::Preview(const ContextPtr& ctx, const LinearChannel& input) {
  LinearChannel def = input;
  def.normalise();
  if (auto st = def.rules.Validate(); !st) {
    LinearPreview p;
    p.errors.push_back(st.error().text());
    p.detail = "the rule set is not valid: " + st.error().text();
    return p;
  }
  LinearChannel everything = def;
  everything.rules = LinearRuleGroup{"all"};
  poolResult got = pool(ctx, everything);
  LinearPreview p = linearPreviewRules(got.items, def.rules);
  if (got.err) p.errors.push_back(got.err->text());
  return p;
}

std::vector<Program> LinearEngine::Guide(const ContextPtr& ctx, const std::vector<std::string>& ids, int64_t from,
                                         int64_t to) {
  PrepareGuide(ctx, ids);
  std::vector<Program> out;
  GuideEach(ids, from, to, [&out](std::vector<Program>&& part) {
    if (out.empty()) {
      out = std::move(part);
    } else {
      out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
  });
  return out;
}

std::vector<std::string> LinearEngine::guideChannels(const std::vector<std::string>& ids) const {
  std::vector<std::string> list;
  if (ids.empty()) {
    for (const LinearChannel& def : ChannelDefs()) {
      if (def.enabled) list.push_back(def.id);
    }
  } else {
    list = ids;
  }
  // In channelId order, as the programmes are answered; a channel named
  // twice is read and answered once.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

bool LinearEngine::PrepareGuide(const ContextPtr& ctx, const std::vector<std::string>& ids, const FillBound& bound) {
  bool refused = false;
  const FillBound counted = [&](const std::function<void()>& work) {
    refused = !bound(work);
    return !refused;
  };
  for (const std::string& id : guideChannels(ids)) {
    if (auto st = updateWindow(ctx, id, bound ? counted : FillBound{}); !st && !isError(st.error(), errLinearNoChannel)) {
      logf("linear: guide for {}: {}", id, st.error());
    }
    if (refused) return false;
  }
  return true;
}

void LinearEngine::GuideEach(const std::vector<std::string>& ids, int64_t from, int64_t to,
                             const std::function<void(std::vector<Program>&&)>& each) const {
  const std::vector<std::string> list = guideChannels(ids);
  const int64_t nowSec = unixSeconds(clock_.now());
  if (from <= 0) from = nowSec;
  if (to <= from) to = satAdd(from, kLinearGuideDefaultSpan);
  // No schedule reaches further ahead than this, counted from now: a window
  // asked to begin in the past still reaches every programme stored. Its
  // start needs no bound, since what is kept behind now is bounded by
  // pruning (and a switched-off channel keeps what it has).
  to = std::min(to, satAdd(nowSec, kLinearGuideMaxAhead));

  for (const std::string& id : list) {
    std::vector<Program> part;
    {
      // The snapshot is this call's own copy: its programmes move, and the
      // rest of it goes before the next channel is read.
      std::optional<linearScheduleState> snap = snapshot(id);
      if (!snap) continue;
      for (Program& p : snap->programs) {
        if (p.endTime > from && p.startTime < to) part.push_back(std::move(p));
      }
    }
    if (part.empty()) continue;
    std::stable_sort(part.begin(), part.end(), [](const Program& a, const Program& b) {
      if (a.channelId != b.channelId) return a.channelId < b.channelId;
      return a.startTime < b.startTime;
    });
    each(std::move(part));
  }
}

// --- visibility ---

bool LinearEngine::channelIsPublic(const LinearChannel& def) const {
  const std::string key = providerKey(def.sourceProvider);
  if (key.empty()) return false;
  std::shared_lock lock(mu_);
  return publicProviders_.contains(key) && !privateProviders_.contains(key);
}

std::vector<std::string> LinearEngine::PublicChannelIDs() const {
  std::vector<std::string> out;
  for (const LinearChannel& def : ChannelDefs()) {
    if (channelIsPublic(def)) out.push_back(def.id);
  }
  return out;
}

bool LinearEngine::ownerOf(http::Request& r) const {
  linearOwnerFunc fn;
  {
    std::shared_lock lock(mu_);
    fn = ownerFn_;
  }
  return fn && fn(r);
}

std::optional<LinearChannel> LinearEngine::visibleChannel(bool owner, std::string_view id) const {
  auto def = Channel(id);
  if (!def) return std::nullopt;
  if (owner || channelIsPublic(*def)) return def;
  return std::nullopt;
}

std::pair<std::vector<std::string>, bool> LinearEngine::visibleIDs(bool owner,
                                                                   const std::vector<std::string>& named) const {
  if (!named.empty()) {
    std::vector<std::string> out;
    // Each id once before any definition is looked up: a long list that
    // repeats one id costs one lookup, not one copy per repetition.
    std::set<std::string_view> seen;
    for (const std::string& id : named) {
      if (!seen.insert(id).second) continue;
      if (visibleChannel(owner, id)) out.push_back(id);
    }
    const bool any = !out.empty();
    return {std::move(out), any};
  }
  if (owner) return {{}, true};
  std::vector<std::string> pub = PublicChannelIDs();
  const bool any = !pub.empty();
  return {std::move(pub), any};
}

// --- health ---

search::Health LinearEngine::health(const ContextPtr& ctx) {
  const std::vector<LinearChannel> defs = ChannelDefs();
  if (defs.empty()) return {std::string(HealthNotConfigured), "", "no channels defined yet; create one from a library and a rule set"};
  int enabled = 0;
  int playable = 0;
  for (const LinearChannel& def : defs) {
    if (!def.enabled) continue;
    ++enabled;
    auto snap = ensureWindow(ctx, def.id);
    if (snap && *snap && !(*snap)->programs.empty()) ++playable;
  }
  if (enabled == 0) return {std::string(HealthNotConfigured), "", "every channel is switched off"};
  if (playable == 0) {
    return {std::string(HealthDegraded), "", "no channel has anything to play; check the source libraries and rule sets"};
  }
  if (playable < enabled) {
    return {std::string(HealthDegraded), "", fmt::format("{} of {} channels have nothing to play", enabled - playable, enabled)};
  }
  return {std::string(HealthHealthy), "", fmt::format("{} channels on air", enabled)};
}

}  // namespace tq::search
