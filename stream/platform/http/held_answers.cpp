/*
 * Counts held answer bytes against the shared budget. hold() grows a block's lease and adds a
 * holder, and ending a Hold leads to let(), both under mu_.
 */
#include "platform/http/held_answers.h"

#include <utility>

namespace tq::http::detail {

HeldAnswers::Hold::Hold(Hold&& o) noexcept
    : owner_(std::move(o.owner_)), block_(std::exchange(o.block_, nullptr)) {}

HeldAnswers::Hold& HeldAnswers::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // The hold already here ends first, or its block would stay counted.
    end();
    owner_ = std::move(o.owner_);
    block_ = std::exchange(o.block_, nullptr);
  }
  return *this;
}

void HeldAnswers::Hold::end() {
  if (owner_) owner_->let(std::exchange(block_, nullptr));
  owner_.reset();
}

std::optional<HeldAnswers::Hold> HeldAnswers::hold(std::string_view block, size_t unsent) {
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = blocks_.try_emplace(block.data());
  Entry& e = it->second;
  // Only the growth is taken: with 400 leased, 600 unsent takes 200 more.
  if (unsent > e.lease.size()) {
    std::optional<ByteBudget::Lease> more = budget_->take(unsent - e.lease.size());
    if (!more) {
      // A new entry has no Hold that could ever erase it.
      if (fresh) blocks_.erase(it);
      return std::nullopt;
    }
    e.lease.join(std::move(*more));
  }
  ++e.holders;
  return Hold(shared_from_this(), block.data());
}

void HeldAnswers::let(const char* block) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blocks_.find(block);
  // The last holder gives the block's count back with its entry.
  if (it != blocks_.end() && --it->second.holders == 0) blocks_.erase(it);
}

}  // namespace tq::http::detail
