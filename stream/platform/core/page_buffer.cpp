/*
 * Keeps bytes in a private anonymous mapping that grows by doubling, with an optional budget
 * shared between buffers. append() takes its bytes from the room, then grows, then copies, and
 * gives them back if growing fails, so size_ matches the buffer's share of the room.
 */
#include "platform/core/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace tq {

namespace {

// The first mapping: small outputs stay on a few pages.
constexpr size_t kFirstMapping = 64 << 10;

size_t pageRounded(size_t n) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up: with 4096-byte pages, 1 becomes 4096 and 4097 becomes 8192.
  return (n + page - 1) / page * page;
}

}  // namespace

bool PageRoom::take(size_t n) {
  size_t left = left_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads left, so this check runs again on the current value.
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
  return true;
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      room_(std::move(o.room_)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    room_ = std::move(o.room_);
  }
  return *this;
}

void PageBuffer::release() noexcept {
  if (data_) ::munmap(data_, capacity_);
  // Must come before size_ is cleared. A moved-from buffer has no room_ and gives nothing back.
  if (room_) room_->give(size_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool PageBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (room_ && !room_->take(bytes.size())) return false;
  if (!grow(bytes.size())) {
    if (room_) room_->give(bytes.size());
    return false;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

bool PageBuffer::grow(size_t more) {
  if (more > capacity_ - size_) {
    // Keeps size_ + more within half of SIZE_MAX, so neither the sum nor the doubling below can
    // wrap.
    if (more > SIZE_MAX / 2 - size_) return false;
    // Doubled, so that a text read in small pieces is moved a few times at
    // most; the pages not yet written cost no memory.
    size_t want = capacity_ ? capacity_ : kFirstMapping;
    while (want < size_ + more) want *= 2;
    want = pageRounded(want);
    void* grown = data_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A failed mremap leaves the old mapping in place, so data_ and capacity_ stay valid.
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = want;
  }
  return true;
}

}  // namespace tq
