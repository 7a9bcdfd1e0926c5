/*
 * Counts failures in a row and, once there are enough, refuses calls until a stored end time; the
 * passing of that time changes no state, while success() clears both.
 */
#include "search/indexer/breaker.h"

namespace tq::search {

bool breaker::allow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !openUntil_ || clock_.steadyNow() > *openUntil_;
}

void breaker::failure() {
  std::lock_guard<std::mutex> lock(mu_);
  ++fails_;
  if (fails_ >= kOpenAfter) openUntil_ = clock_.steadyNow() + kOpenFor;
}

void breaker::success() {
  std::lock_guard<std::mutex> lock(mu_);
  fails_ = 0;
  openUntil_.reset();
}

bool breaker::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return openUntil_ && clock_.steadyNow() < *openUntil_;
}

}  // namespace tq::search
