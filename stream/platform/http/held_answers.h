// What owned answer bytes hold unsent for their clients, within one bound
// for the whole server. A block is counted once however many connections
// hold it (a stored rendering sent to many clients is in memory once): the
// first holder takes its share of the bound, the last one to let it go
// gives it back. Safe for concurrent use; a hold may outlive its owner.
// Internal to platform/http.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/http/byte_budget.h"

namespace tq::http::detail {

class HeldAnswers : public std::enable_shared_from_this<HeldAnswers> {
 public:
  // One holder's part in a block's count, until it ends.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept;
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { end(); }

   private:
    friend class HeldAnswers;
    Hold(std::shared_ptr<HeldAnswers> owner, const char* block) : owner_(std::move(owner)), block_(block) {}
    void end();
    std::shared_ptr<HeldAnswers> owner_;
    const char* block_ = nullptr;
  };

  // REQUIRES: made by std::make_shared.
  explicit HeldAnswers(size_t limit) : budget_(std::make_shared<ByteBudget>(limit)) {}

  // A hold on `block` by one more holder, which has `unsent` of its bytes
  // still to send: the block counts for the most any of its holders has
  // had unsent. Nothing when that would pass the bound. REQUIRES: the
  // caller keeps the block alive until the hold ends (the address of its
  // bytes is its key, the same for every holder of the same bytes).
  std::optional<Hold> hold(std::string_view block, size_t unsent);

  size_t held() const { return budget_->held(); }

 private:
  struct Entry {
    size_t holders = 0;
    ByteBudget::Lease lease;
  };
  void let(const char* block);

  const std::shared_ptr<ByteBudget> budget_;
  std::mutex mu_;
  std::unordered_map<const char*, Entry> blocks_;
};

}  // namespace tq::http::detail
