/*
 * Works out what a channel shows at a given moment and turns that into a stream to play.
 * nowPlayingAt reads the channel, gets its schedule through ensureWindow and finds the programme
 * by binary search. TuneIn starts from that answer and tries the resolver with retries. Failures
 * come back as text in the detail field, not as errors.
 */
#include "search/linear/playing.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/quote.h"
#include "search/linear/engine.h"
#include "search/linear/errors.h"
#include "search/linear/timeline.h"

namespace tq::search {

namespace {

using text::goQuote;

// Floor instead of truncation, so times before 1970 also round down to the earlier second.
int64_t unixSeconds(SystemTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// a - b without signed overflow (stored programmes come from files).
int64_t diff(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

}  // namespace

// Gives the last programme that starts at or before t, or -1 when t precedes them all; the list
// must be sorted by start. With starts 100 and 200, t = 200 gives 1 and t = 99 gives -1. The
// programme found may already have ended, so callers check its end.
int64_t linearIndexAt(const std::vector<Program>& programs, int64_t t) {
  auto it = std::upper_bound(programs.begin(), programs.end(), t,
                             [](int64_t v, const Program& p) { return v < p.startTime; });
  return static_cast<int64_t>(it - programs.begin()) - 1;
}

Result<StreamSource> linearResolveWithRetry(const ContextPtr& ctx, LinearResolver& resolver, int attempts,
                                            std::chrono::milliseconds step, double offset, const Program& program) {
  // At least one try, so that last holds a real error by the time it is reported.
  if (attempts < 1) attempts = 1;
  StreamOptions options;
  options.offsetSeconds = offset;
  Error last;
  for (int n = 1; n <= attempts; ++n) {
    auto got = resolver.LinearResolve(ctx, program, options);
    if (got) return got;
    // Missing media will not appear by waiting, so this error goes back at once and keeps its
    // kind.
    if (isError(got.error(), ErrLinearMissingMedia)) return got;
    last = got.error();
    if (n < attempts && step.count() > 0) {
      // The pause grows with each try: a step of 200 ms and three attempts wait 200 ms, then 400
      // ms, with none after the last.
      if (ctx->waitFor(step * n)) return fail(ctx->err().value_or(Error("context ended")));
    }
  }
  return fail(Error(ErrLinearSourceUnavailable,
                    fmt::format("{} after {} attempts: {}", ErrLinearSourceUnavailable.name, attempts, last.text())));
}

std::string linearUnavailableDetail(const std::optional<Program>& next, const Error& err, const Program& program,
                                    int64_t now) {
  std::string out = fmt::format("{} cannot be played right now: {}", goQuote(program.title), err.text());
  if (!next) return out;
  const int64_t wait = diff(next->startTime, now);
  // Round to whole minutes, halves away from zero, in integers.
  // Only the sign matters below a minute, so a wait in the past is simply 0.
  const int64_t minutes = wait <= 0 ? 0 : wait / 60 + (wait % 60 >= 30 ? 1 : 0);
  if (minutes <= 0) {
    out += fmt::format("; {} is starting now", goQuote(next->title));
  } else if (minutes == 1) {
    out += fmt::format("; {} starts in a minute", goQuote(next->title));
  } else {
    out += fmt::format("; {} starts in {} minutes", goQuote(next->title), minutes);
  }
  return out;
}

LinearNowPlaying LinearEngine::nowPlayingAt(const ContextPtr& ctx, std::string_view id, SystemTime at,
                                            std::string_view zone) {
  LinearNowPlaying np;
  const int64_t t = unixSeconds(at);
  np.serverNow = t;
  auto def = Channel(id);
  if (!def) {
    np.detail = fmt::format("no channel {}", goQuote(id));
    return np;
  }
  np.channel = linearChannelOf(*def);
  if (!def->enabled) {
    np.state = "disabled";
    np.detail = "this channel is switched off";
    return np;
  }
  auto snap = ensureWindow(ctx, id);
  // Holds for the three exits below: a failed window, no schedule, and a schedule without
  // programmes.
  np.state = "empty";
  if (!snap) {
    np.detail = snap.error().text();
    return np;
  }
  if (!*snap) {
    np.detail = "this channel has no schedule yet";
    return np;
  }
  const std::vector<Program>& programs = (*snap)->programs;
  if (programs.empty()) {
    np.detail = (*snap)->detail.empty() ? "this channel has nothing to play" : (*snap)->detail;
    return np;
  }
  const int64_t i = linearIndexAt(programs, t);
  // The end is exclusive: at exactly endTime the programme is over.
  if (i >= 0 && t < programs[i].endTime) {
    const Program& p = programs[i];
    np.state = "on-air";
    np.program = p;
    const int64_t length = diff(p.endTime, p.startTime);
    int64_t offset = std::max<int64_t>(diff(t, p.startTime), 0);
    // Keeps the offset inside the programme. From 1000 to 1600 at t = 1250 it is 250 with 350
    // remaining, and it can reach 599 at most.
    if (length > 0) offset = std::min(offset, length - 1);
    np.offsetSeconds = offset;
    np.remainingSeconds = diff(p.endTime, t);
    if (static_cast<size_t>(i + 1) < programs.size()) np.next = programs[i + 1];
    if (!zone.empty()) {
      np.startLocal = linearLocalText(p.startTime, zone);
      np.endLocal = linearLocalText(p.endTime, zone);
    }
    return np;
  }
  // Reached before the first programme, in a gap between two, or after the last.
  np.state = "off-air";
  auto next = std::find_if(programs.begin(), programs.end(), [&](const Program& p) { return p.startTime > t; });
  if (next != programs.end()) {
    np.next = *next;
    np.detail = fmt::format("off air; {} starts in {}s", next->title, diff(next->startTime, t));
  } else {
    np.detail = "off air; the schedule has not been generated this far ahead yet";
  }
  return np;
}

LinearNowPlaying LinearEngine::NowPlaying(const ContextPtr& ctx, std::string_view id, std::string_view zone) {
  return nowPlayingAt(ctx, id, clock_.now(), zone);
}

LinearTuneIn LinearEngine::TuneIn(const ContextPtr& ctx, std::string_view id, std::string_view zone) {
  LinearTuneIn out;
  out.now = NowPlaying(ctx, id, zone);
  if (out.now.state != "on-air" || !out.now.program) return out;
  LinearResolverPtr resolver;
  int attempts = 0;
  std::chrono::milliseconds step{};
  {
    // The lock covers just the copying, so slow resolving and its pauses do not hold it; the
    // copied pointer keeps the resolver alive meanwhile.
    std::shared_lock lock(mu_);
    resolver = resolver_;
    attempts = options_.retryAttempts;
    step = options_.retryBackoff;
  }
  if (!resolver) {
    out.now.detail = std::string(ErrLinearNoResolver.name);
    return out;
  }
  auto got = linearResolveWithRetry(ctx, *resolver, attempts, step, static_cast<double>(out.now.offsetSeconds),
                                    *out.now.program);
  if (got) {
    out.source = std::move(*got);
    out.available = true;
    return out;
  }
  // The clock is read again because the retries may have taken a while, and the wait for the next
  // programme counts from now.
  out.now.detail = linearUnavailableDetail(out.now.next, got.error(), *out.now.program, unixSeconds(clock_.now()));
  return out;
}

}  // namespace tq::search
