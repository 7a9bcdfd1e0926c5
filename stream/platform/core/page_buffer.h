// PageBuffer: bytes on pages of their own, for a large text read a piece at
// a time (a program's whole output). Made with the allocator, such a text
// would leave its pages resident in the arena of the thread that read it
// once it has gone, kept there for that thread's later allocations; with a
// thread for each client that ever asked, each would keep one. These pages
// go back to the system as the buffer goes, whatever thread lets it go. The
// buffer grows in place where the kernel can (mremap), and only the pages
// written are resident.
//
// A buffer may share a PageRoom with others, so that what they hold
// together stays within a fixed number of bytes whatever each is allowed.
//
// Thread-safety: a buffer has one owner at a time; a PageRoom is safe for
// concurrent use by the buffers that share it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace tq {

// Room for `bytes` that buffers hold together: each append takes its bytes
// of it, and a buffer gives all it took back as it goes.
class PageRoom {
 public:
  explicit PageRoom(size_t bytes) : left_(bytes) {}
  PageRoom(const PageRoom&) = delete;
  PageRoom& operator=(const PageRoom&) = delete;

  // Takes n bytes; false, taking nothing, when fewer are left.
  [[nodiscard]] bool take(size_t n);
  void give(size_t n) { left_.fetch_add(n, std::memory_order_relaxed); }
  size_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> left_;
};

class PageBuffer {
 public:
  PageBuffer() = default;
  // A buffer whose bytes are taken of `room` (shared with other buffers).
  explicit PageBuffer(std::shared_ptr<PageRoom> room) : room_(std::move(room)) {}
  ~PageBuffer();
  PageBuffer(PageBuffer&& o) noexcept;
  PageBuffer& operator=(PageBuffer&& o) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Appends the bytes; false, with nothing appended, when the system (or the
  // buffer's room) has no room for them now.
  [[nodiscard]] bool append(std::string_view bytes);
  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void release() noexcept;
  // Room on the pages for `more` bytes past size_; false when none comes.
  bool grow(size_t more);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes mapped, whole pages
  std::shared_ptr<PageRoom> room_;  // what size_ was taken of, if any
};

}  // namespace tq
