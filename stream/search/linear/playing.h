// Pieces of now playing and tune-in that stand alone: finding the programme
// on air, resolving with retries, and the sentence for a programme that
// cannot be played. Pure or context-bound; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "search/linear/program.h"
#include "search/linear/source.h"

namespace tq::search {

// The index of the last programme that starts at or before t, or -1.
int64_t linearIndexAt(const std::vector<Program>& programs, int64_t t);

// Up to `attempts` (at least 1) resolves, pausing n x step after failed
// attempt n. Missing media is returned at once; the context's end during a
// pause returns the context's error; after the last attempt the error is
// "the source for this programme is unavailable after %d attempts: %v"
// (kind ErrLinearSourceUnavailable).
Result<StreamSource> linearResolveWithRetry(const ContextPtr& ctx, LinearResolver& resolver, int attempts,
                                            std::chrono::milliseconds step, double offset, const Program& program);

// "%q cannot be played right now: %v", and when a next programme exists one
// of "; %q is starting now", "; %q starts in a minute", "; %q starts in %d
// minutes" by the wait rounded to whole minutes.
std::string linearUnavailableDetail(const std::optional<Program>& next, const Error& err, const Program& program,
                                    int64_t now);

}  // namespace tq::search
