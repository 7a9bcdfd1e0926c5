// A count of bytes that many holders share under one limit: each takes a
// lease for what it may hold and gives it back when the lease ends. The
// server bounds the request bodies it reads ahead of their handlers with it.
// Safe for concurrent use; a lease may outlive its budget's owner.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace tq::http::detail {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : budget_(std::move(o.budget_)), n_(std::exchange(o.n_, 0)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        giveBack();
        budget_ = std::move(o.budget_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { giveBack(); }

    // Takes over what `more` holds (of the same budget, or of none).
    void join(Lease&& more) {
      if (!budget_) budget_ = std::move(more.budget_);
      n_ += std::exchange(more.n_, 0);
    }
    // Gives back n of the bytes it holds (all of them, when it holds less).
    void giveBack(size_t n) {
      n = std::min(n, n_);
      if (budget_ && n > 0) budget_->held_.fetch_sub(n);
      n_ -= n;
    }
    size_t size() const { return n_; }

   private:
    friend class ByteBudget;
    Lease(std::shared_ptr<ByteBudget> b, size_t n) : budget_(std::move(b)), n_(n) {}
    void giveBack() { giveBack(n_); }
    std::shared_ptr<ByteBudget> budget_;
    size_t n_ = 0;
  };

  // REQUIRES: made by std::make_shared.
  explicit ByteBudget(size_t limit) : limit_(limit) {}

  // A lease for n bytes, or nothing when that would pass the limit.
  std::optional<Lease> take(size_t n) {
    size_t held = held_.load();
    do {
      if (n > limit_ || held > limit_ - n) return std::nullopt;
    } while (!held_.compare_exchange_weak(held, held + n));
    return Lease(shared_from_this(), n);
  }

  size_t held() const { return held_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace tq::http::detail
