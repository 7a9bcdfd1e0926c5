/*
 * Admits large builds through a fixed set of places, each matched by index to its own WorkThread,
 * and lets small ones through with neither.
 */
#include "platform/http/answer_builds.h"

#include <algorithm>

namespace tq::http {

int answerBuildPlaces(int cpus) { return std::clamp(cpus, kFewestAnswerBuilds, kMostAnswerBuilds); }

ContextPtr withRoomToAnswer(const Request& r, std::chrono::nanoseconds room) {
  if (!r.writeDeadline) return r.ctx;
  return Context::withDeadline(r.ctx, *r.writeDeadline - std::chrono::duration_cast<SteadyTime::duration>(room));
}

AnswerBuilds::AnswerBuilds(int places, std::chrono::nanoseconds room) : places_(places), room_(room) {
  for (int i = 0; i < places_.limit(); ++i) threads_.push_back(std::make_unique<WorkThread>("answer build"));
}

AnswerBuilds::~AnswerBuilds() = default;

AnswerBuilds::Build AnswerBuilds::withThread(Places::Place p) {
  WorkThread* thread = threads_[static_cast<size_t>(p.index())].get();
  return Build(std::move(p), thread);
}

std::optional<AnswerBuilds::Build> AnswerBuilds::enter(ResponseWriter& w, const Request& r, size_t estimate) {
  if (estimate < kSmallBuildBytes) return Build();
  // Tried before the deadline is looked at, so a request already short of time still gets a place
  // that is free.
  if (auto free = places_.tryTake()) return withThread(std::move(*free));
  if (auto place = places_.take(withRoomToAnswer(r, room_))) return withThread(std::move(*place));
  // Asks r's own context, not the shortened one: if just the wait ran out, the client is still
  // there to be told.
  if (!r.ctx->done()) writeBusy(w);
  return std::nullopt;
}

std::optional<AnswerBuilds::Build> enterBuild(AnswerBuilds* builds, ResponseWriter& w, const Request& r,
                                              size_t estimate) {
  if (!builds) return AnswerBuilds::Build();
  return builds->enter(w, r, estimate);
}

}  // namespace tq::http
