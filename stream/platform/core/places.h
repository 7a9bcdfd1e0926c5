// Places: at most a fixed number of holders at once of something costly (an
// outside process, a call to a service); a caller that finds no place free
// waits for one under its context. A place is held by a Place value and
// comes back when that value goes.
// Safe for concurrent use; a Place may outlive the Places it came from.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/context.h"

namespace tq {

class Places {
 public:
  // n places (at least 1).
  explicit Places(int n);
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  class Place {
   public:
    Place(Place&& o) noexcept : s_(std::move(o.s_)), index_(o.index_) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // Which of the places this is, from 0 to limit() - 1: no two places
    // held at once have the same one, so a holder may keep something of
    // its own for each (a thread, a buffer).
    int index() const { return index_; }

   private:
    friend class Places;
    Place(std::shared_ptr<struct PlacesState> s, int index) : s_(std::move(s)), index_(index) {}
    std::shared_ptr<struct PlacesState> s_;
    int index_;
  };

  // A place, taken at once when one is free, else as soon as one comes back;
  // nothing when ctx ends first (also when it has ended already, and when a
  // place comes back only as it ends). Waiters are not served in any promised
  // order.
  std::optional<Place> take(const ContextPtr& ctx);
  // A place when one is free now; nothing otherwise. Never waits.
  std::optional<Place> tryTake();

  int limit() const;
  // Places held now, and callers waiting for one.
  int held() const;
  int waiting() const;

 private:
  std::shared_ptr<struct PlacesState> s_;
};

}  // namespace tq
