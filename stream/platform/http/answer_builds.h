// AnswerBuilds: the server-wide bound on large answers being built at once.
// Building a large answer makes transient structures several times its
// size (copies of the records, the encoded text as it grows); were every
// client's build to run at once, the memory of a burst would follow the
// number of clients. A route holds a place only while it builds such an
// answer (parses, renders, encodes) and gives it back once the bytes are
// ready to hand to the connection: never while a client reads and, where
// the route can help it, never while it waits on an outside service. The
// builds are CPU-bound, so more places than CPUs would gain nothing.
//
// Each place has a thread of its own, and what a build does under its place
// runs there (Build::run): the allocator keeps what a thread frees for that
// thread's next allocations, so the next build on the place finds the memory
// the last one left, warm, while the server's other threads keep arenas of
// their own, unshared with the builds.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/places.h"
#include "platform/core/work_thread.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::http {

// A build estimated below this (the bytes of the records it copies and
// encodes) cannot make much more than a MiB, even with its copies: it takes
// no place, so small answers never queue behind large ones.
inline constexpr size_t kSmallBuildBytes = 256 << 10;

// Places for a server on `cpus` CPUs: one a CPU, since the builds are
// CPU-bound, but at least two, so that one build slowed by an outside
// service does not hold every other back, and at most four: a large build
// can make a few hundred MiB of transient structures, and the peak of a
// burst is this many of them.
inline constexpr int kFewestAnswerBuilds = 2;
inline constexpr int kMostAnswerBuilds = 4;
int answerBuildPlaces(int cpus);

// A request stops waiting for a place this long before its write deadline:
// the rest is for building the answer and handing it over, or for the busy
// answer.
inline constexpr std::chrono::seconds kBuildRoom{5};

// r's context, ended `room` before r's write deadline when it has one: what
// is done for r under it leaves time to write r's answer, the busy one or a
// failure included.
ContextPtr withRoomToAnswer(const Request& r, std::chrono::nanoseconds room = kBuildRoom);

class AnswerBuilds {
 public:
  // `places`: large builds at once (at least 1). `room`: see kBuildRoom;
  // the programs keep it, tests shorten it.
  // Starts a thread for each place.
  explicit AnswerBuilds(int places, std::chrono::nanoseconds room = kBuildRoom);
  // REQUIRES: no build holds a place.
  ~AnswerBuilds();
  AnswerBuilds(const AnswerBuilds&) = delete;
  AnswerBuilds& operator=(const AnswerBuilds&) = delete;

  // One build: a held place, or none for a small build. The place comes
  // back with release() or when the Build goes.
  class Build {
   public:
    Build() = default;
    // o holds nothing afterwards.
    Build(Build&& o) noexcept : thread_(std::exchange(o.thread_, nullptr)) { take(o); }
    // Gives back the place this one held, and takes o's.
    Build& operator=(Build&& o) noexcept {
      if (this == &o) return *this;
      release();
      thread_ = std::exchange(o.thread_, nullptr);
      take(o);
      return *this;
    }
    void release() {
      thread_ = nullptr;
      place_.reset();
    }
    bool holdsPlace() const { return place_.has_value(); }

    // Runs fn() where this build's work belongs and returns what it
    // returns: on its place's own thread while it holds a place (the
    // caller waits meanwhile), else on the caller's. What fn throws is
    // thrown here. fn must not write to a client: a place is never held
    // while a client reads.
    template <class F>
    std::invoke_result_t<F&> run(F&& fn) {
      using R = std::invoke_result_t<F&>;
      if (!thread_) return fn();
      if constexpr (std::is_void_v<R>) {
        thread_->run(fn);
      } else {
        std::optional<R> out;
        thread_->run([&] { out.emplace(fn()); });
        return std::move(*out);
      }
    }

   private:
    friend class AnswerBuilds;
    Build(Places::Place p, WorkThread* thread) : place_(std::move(p)), thread_(thread) {}
    void take(Build& o) {
      if (o.place_) place_.emplace(std::move(*o.place_));
      o.place_.reset();
    }
    std::optional<Places::Place> place_;
    WorkThread* thread_ = nullptr;  // the place's own; null without one
  };

  // A build of r's answer, estimated at `estimate` bytes. A small one
  // starts at once. A large one takes a free place, or waits for one while
  // r's client stays and more than `room` of r's write deadline is left;
  // when none came, r has been answered busy through w (writeBusy; nothing
  // is written to a client that has gone), and nothing is returned: the
  // handler then returns without writing.
  std::optional<Build> enter(ResponseWriter& w, const Request& r, size_t estimate);

  const Places& places() const { return places_; }

 private:
  Build withThread(Places::Place p);

  Places places_;
  const std::chrono::nanoseconds room_;
  std::vector<std::unique_ptr<WorkThread>> threads_;  // one a place, by the place's index
};

// builds->enter(...), or a build without a place when there is no bound
// (null).
std::optional<AnswerBuilds::Build> enterBuild(AnswerBuilds* builds, ResponseWriter& w, const Request& r,
                                              size_t estimate);

}  // namespace tq::http
