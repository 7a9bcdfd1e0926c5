// LinearEngine: linear television's one process-wide engine. It keeps the
// channel definitions, one schedule of programmes per channel, the channel
// libraries with a five-minute cache of each library's catalogue (and the last
// good catalogue as a fallback; readers that miss it at once share one fetch),
// and the one stream resolver of tune-in.
// Schedules grow lazily, with no timer: every read of a channel first brings
// an enabled channel's schedule up to now plus its guide days and drops the
// programmes that ended more than six hours earlier; an enabled channel's
// schedule that begins after now (the wall clock went back) is made again
// from the start of the channel's day, since growth at its end never fills
// what lies before it; a switched-off channel keeps its programmes until it
// is switched on.
// With a state directory the definitions and schedules survive restarts
// (channels.json, one schedule file per channel, seeded.json); without one
// they live in memory only.
//
// Thread safety: every public operation may be called from concurrent
// request handlers. One reader-writer lock guards the engine's state; it is
// never held while a library is asked, the scheduler fills, a resolver runs
// or a file is written. Each state file is written under a mutex of its own,
// from a copy taken after that mutex is held, so the newest state lands last.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/singleflight.h"
#include "platform/http/answer_builds.h"
#include "platform/http/request.h"
#include "platform/http/router.h"
#include "search/linear/channel.h"
#include "search/linear/errors.h"
#include "search/linear/program.h"
#include "search/linear/replies.h"
#include "search/linear/rules.h"
#include "search/linear/schedule_state.h"
#include "search/linear/source.h"
#include "search/model/linear_item.h"

namespace tq::search {

// A state file could not be written; the change it would have recorded was
// undone in memory. The routes answer it with 500.
inline constexpr ErrorKind errLinearStateWrite{"could not write the linear state"};

// The owner test: true for the owner's requests.
using linearOwnerFunc = std::function<bool(http::Request&)>;

struct LinearEngineOptions {
  std::string dir;                  // state directory; empty keeps everything in memory
  const Clock* clock = nullptr;     // the system clock when null; must outlive the engine
  std::chrono::seconds pastBuffer = std::chrono::hours(6);     // how long ended programmes stay
  std::chrono::seconds poolTTL = std::chrono::minutes(5);      // how long a catalogue is reused
  int retryAttempts = 3;                                       // resolve attempts per tune-in
  std::chrono::milliseconds retryBackoff{250};                 // pause step between attempts
};

class LinearEngine {
 public:
  // Builds the engine; with a state directory it loads the state, logging a
  // failure as "linear: could not load state from %s: %v" and starting with
  // no channels. A channels.json that cannot be read or parsed is renamed
  // aside (".unreadable-<time>") so that no later write replaces it. A stored
  // schedule made for another revision of its definition is cut back as a
  // save would have (and written so), as is an enabled channel's that begins
  // after now, and schedule files of ids no channel has are removed: none
  // brings old programmes back.
  explicit LinearEngine(LinearEngineOptions options);
  LinearEngine(const LinearEngine&) = delete;
  LinearEngine& operator=(const LinearEngine&) = delete;

  // --- wiring (start-up) ---
  void SetOwnerFunc(linearOwnerFunc fn);
  // Marks the library's provider (trimmed, lower-cased) public and appends
  // the library. Nothing is fetched.
  void AddPublicLibrary(LinearLibraryPtr lib);
  // The same, marking the provider private (only the owner sees its
  // channels); private wins over public.
  void AddLibrary(LinearLibraryPtr lib);
  // Replaces the resolver of tune-in.
  void SetResolver(LinearResolverPtr resolver);
  // Registers the five channel routes on `router`, each path exactly,
  // behind the engine's own access gate. The engine must outlive the router,
  // and `builds` (the bound the guide is built under; null: none) too.
  void RegisterRoutes(http::Router& router, http::AnswerBuilds* builds = nullptr);

  // --- definitions ---
  // Normalises and validates a copy and stores it under its id, replacing an
  // earlier definition. Errors: the validation error; "channel number %d is
  // already used by %q"; a failed write of channels.json that left the old
  // list in it (kind errLinearStateWrite), after which the change is undone
  // in memory, together with any schedule a read made for it meanwhile.
  // A changed revision cuts the schedule back to its started programmes, and
  // the schedule file is written so before the answer.
  Result<LinearChannel> SaveChannel(const LinearChannel& def);
  // Removes the definition and its schedule (an unknown id changes nothing)
  // and the schedule file. A failed write of channels.json that left the old
  // list in it restores both and is returned (kind errLinearStateWrite).
  Status DeleteChannel(std::string_view id);
  // A copy of one definition.
  std::optional<LinearChannel> Channel(std::string_view id) const;
  // Copies of every definition, by number, equal numbers by id.
  std::vector<LinearChannel> ChannelDefs() const;

  // --- reads ---
  // Brings the channel's schedule up to date (see the header comment) and
  // returns a copy of it; nullopt for a disabled channel never scheduled.
  // Errors: errLinearNoChannel, or the scheduler's error.
  Result<std::optional<linearScheduleState>> ensureWindow(const ContextPtr& ctx, std::string_view id);
  // A deep copy of the schedule state, or nullopt.
  std::optional<linearScheduleState> snapshot(std::string_view id) const;
  // The items the definition's rules select from its libraries. An error
  // alongside items ("source degraded: ...", keeping every library failure
  // among its causes) means some libraries failed; "no configured library
  // matches provider %q" comes with no items.
  struct poolResult {
    std::vector<LinearItem> items;
    std::optional<Error> err;
  };
  poolResult pool(const ContextPtr& ctx, const LinearChannel& def);
  // A library's catalogue as the cache keeps it, shared by its readers.
  using CatalogueRef = std::shared_ptr<const std::vector<LinearItem>>;
  // pool's outside part: the catalogues of the definition's libraries
  // (fresh, fetched, or the stale one of a library that failed), with the
  // failures. selectPool is the rest, and calls nothing outside.
  struct poolSources {
    std::vector<CatalogueRef> catalogues;
    std::vector<std::string> failures;
    std::vector<Error> causes;
    bool matched = false;  // some library is the definition's
  };
  poolSources poolCatalogues(const ContextPtr& ctx, const LinearChannel& def);
  static poolResult selectPool(const poolSources& sources, const LinearChannel& def);
  // How many callers share the catalogue fetch in progress for a pool key
  // ("provider/library"), its starter included; 0 when none runs.
  size_t poolFetchCallers(const std::string& key) const;
  // How many callers share the fill of a channel's schedule in progress,
  // its leader included; 0 when none runs.
  size_t fillCallers(const std::string& id) const;
  // How many guides share the wait for a place to fill a channel's
  // schedule under, its leader included; 0 when none waits.
  size_t placeWaitCallers(const std::string& id) const;
  // Judges an unsaved definition's rules over its source pool.
  LinearPreview Preview(const ContextPtr& ctx, const LinearChannel& def);
  // The programmes of the channels (none named: every enabled channel) that
  // overlap [from, to) (Unix seconds; from <= 0 is now, to <= from is six
  // hours later), by channelId then startTime. The window's end is cut to
  // fifteen days ahead of now, as far as a schedule reaches. Never fails.
  // PrepareGuide, then GuideEach.
  std::vector<Program> Guide(const ContextPtr& ctx, const std::vector<std::string>& ids, int64_t from, int64_t to);
  // Brings the schedules of the guide's channels (as Guide takes them) up to
  // date, as ensureWindow does, without copying them out: every library
  // call, fill and schedule file write a guide needs. A channel's error is
  // logged; an unknown id is skipped silently.
  //
  // A fill's work once the catalogues are fetched (the rules over them, the
  // new programmes) runs through `bound` when one is given: the guide route
  // builds it under an answer-build place, held for that work alone, so the
  // memory of many clients' fills at once is the places', not the clients'.
  // A bound that has no room returns false without running it, and the
  // guide's preparation stops there and returns false (the bound has
  // answered).
  using FillBound = std::function<bool(const std::function<void()>& work)>;
  bool PrepareGuide(const ContextPtr& ctx, const std::vector<std::string>& ids, const FillBound& bound = {});
  // Guide's programmes from the schedules as they stand, a channel at a
  // time, in the same order: `each` gets one channel's (never none) and may
  // keep them. Nothing is fetched, filled or written, so an answer can be
  // built from it under the answer bound once PrepareGuide ran; a guide of
  // every channel is never held whole, and it can be written as it is read.
  void GuideEach(const std::vector<std::string>& ids, int64_t from, int64_t to,
                 const std::function<void(std::vector<Program>&&)>& each) const;
  // What is on now, with local times in `zone` when it is not empty.
  LinearNowPlaying NowPlaying(const ContextPtr& ctx, std::string_view id, std::string_view zone);
  // Now playing plus a playable address (up to retryAttempts resolves).
  LinearTuneIn TuneIn(const ContextPtr& ctx, std::string_view id, std::string_view zone);
  // Drops the programmes that ended at or before now - pastBuffer; true when
  // any was dropped.
  bool prune(std::string_view id, SystemTime now);
  // The engine clock.
  SystemTime now() const;

  // --- visibility ---
  bool channelIsPublic(const LinearChannel& def) const;
  // Ids of the public channels in channel order.
  std::vector<std::string> PublicChannelIDs() const;

  // --- state files ---
  // Writes channels.json from the definitions (nothing without a directory).
  // A new file in place is written, even when only its folder could not be
  // synced (acceptInPlace): it is the list the next start reads, so the
  // change it holds stays. Callers that changed a definition hold
  // channelsFileMu_.
  Status persist();
  // Writes the channel's schedule file from its snapshot (nothing without a
  // directory or a schedule).
  Status persistSchedule(std::string_view id);
  // The ids listed in seeded.json; empty without a state directory or when
  // the file cannot be read or parsed.
  std::set<std::string> loadSeedMarker() const;
  // Writes seeded.json (sorted ids); a failure is logged.
  void saveSeedMarker(const std::set<std::string>& ids);

  // The provider registry's view: "healthy", "degraded" or "not_configured"
  // with a sentence about the channels.
  search::Health health(const ContextPtr& ctx);

  const std::string& dir() const { return options_.dir; }

 private:
  struct libEntry {
    CatalogueRef items;  // last successful fetch
    std::chrono::steady_clock::time_point fetched{};
    CatalogueRef stale;  // the same, kept as the fallback
  };
  // One library fetch as its callers see it. `decided` is false when the
  // fetch failed because its starter's context ended.
  struct fetchOutcome {
    Result<CatalogueRef> items;
    bool decided = true;
  };
  struct scheduleEntry {
    linearScheduleState state;
    uint64_t generation = 0;  // grows whenever the schedule is cut back or replaced
  };
  class handlers;
  friend class handlers;

  void addLibrary(LinearLibraryPtr lib, bool isPublic);
  bool freshLocked(const libEntry& entry) const;
  // The library's catalogue from a fetch of its own (stored in the cache),
  // or from the cache when a fetch just filled it.
  fetchOutcome fetchCatalogue(const ContextPtr& ctx, LinearLibrary& lib, const std::string& key,
                              const std::string& libraryId);
  // fetchCatalogue shared by every caller of one pool key at the same time:
  // the first fetches on its own thread under its own context, the others
  // wait under theirs and give up when it ends. A fetch that its starter's
  // context cut short is made again by a caller still waiting.
  Result<CatalogueRef> sharedFetch(const ContextPtr& ctx, LinearLibrary& lib, const std::string& key,
                                   const std::string& libraryId);
  // ensureWindow without the copy of the schedule it answers; a fill's work
  // runs through `bound` as PrepareGuide says (none filled when it had no
  // room).
  Status updateWindow(const ContextPtr& ctx, std::string_view id, const FillBound& bound = {});
  // The guide's channels: those named, or every enabled one; sorted, each
  // once.
  std::vector<std::string> guideChannels(const std::vector<std::string>& ids) const;
  bool ownerOf(http::Request& r) const;
  bool visible(bool owner, const LinearChannel& def) const;
  std::optional<LinearChannel> visibleChannel(bool owner, std::string_view id) const;
  std::pair<std::vector<std::string>, bool> visibleIDs(bool owner, const std::vector<std::string>& named) const;
  LinearNowPlaying nowPlayingAt(const ContextPtr& ctx, std::string_view id, SystemTime t, std::string_view zone);

  // Removes the channel's schedule file unless a schedule exists again, and
  // drops the file's mutex once nobody holds it.
  void removeScheduleFile(std::string_view id);
  // Makes the file match memory: written from the schedule, or removed when
  // there is none.
  void syncScheduleFile(std::string_view id);
  std::shared_ptr<std::mutex> scheduleFileMutex(std::string_view id);
  void dropScheduleFileMutex(std::string_view id);
  void load();
  // Reads channels.json and the schedule files; the ids whose schedules were
  // cut back for another definition go to `rewrite`.
  Status loadState(std::vector<std::string>& rewrite);
  // Removes the schedule files of ids that no channel has (a delete cut
  // short between its two writes leaves one).
  void removeOrphanSchedules();
  void setChannelsFileAside(const Error& why);
  std::string path(std::string_view name) const;
  std::vector<LinearChannel> channelDefsLocked() const;

  const LinearEngineOptions options_;
  const Clock& clock_;

  mutable std::shared_mutex mu_;
  std::map<std::string, LinearChannel, std::less<>> channels_;
  std::map<std::string, scheduleEntry, std::less<>> schedules_;
  std::vector<LinearLibraryPtr> libs_;
  std::map<std::string, libEntry> pools_;
  // Concurrent fills of one library share one fetch (keyed by pool key);
  // the flight has its own lock.
  SingleFlight<std::string, fetchOutcome> fetches_;
  // A channel's fills, one at a time (keyed by channel id). Whoever leads
  // one fills at once: it waits for no place meanwhile.
  SingleFlight<std::string, bool> fills_;
  // A guide's wait for the place its fill of a channel runs under, and that
  // fill: the guides of a channel share one (keyed by channel id).
  SingleFlight<std::string, bool> placedFills_;
  LinearResolverPtr resolver_;
  std::set<std::string, std::less<>> publicProviders_;
  std::set<std::string, std::less<>> privateProviders_;
  linearOwnerFunc ownerFn_;
  uint64_t nextGeneration_ = 1;
  bool channelsFileBlocked_ = false;  // an unreadable channels.json could not be set aside

  // Serialise the writes of one file; held across the copy and the write.
  std::mutex channelsFileMu_;
  std::mutex seedFileMu_;
  std::mutex scheduleFilesMu_;  // guards the map below
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> scheduleFileMu_;
};

using LinearEnginePtr = std::shared_ptr<LinearEngine>;

// Why a channel has nothing to play, from the number of items its rules
// matched and the pool's error.
std::string linearEmptyDetail(size_t matched, const std::optional<Error>& err);

// A new engine over the state directory (empty: memory only).
LinearEnginePtr NewLinearEngine(std::string dir);

// The engine's entry in the provider registry: "vesk-linear".
ProviderPtr newLinearProvider(LinearEnginePtr engine);

}  // namespace tq::search
