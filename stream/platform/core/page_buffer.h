// PageBuffer: bytes on pages of their own, for a large text read a piece at
// a time (a program's whole output). Made with the allocator, such a text
// would leave its pages resident in the arena of the thread that read it
// once it has gone, kept there for that thread's later allocations; with a
// thread for each client that ever asked, each would keep one. These pages
// go back to the system as the buffer goes, whatever thread lets it go. The
// buffer grows in place where the kernel can (mremap), and only the pages
// written are resident.
//
// Thread-safety: none; one owner at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace tq {

class PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& o) noexcept;
  PageBuffer& operator=(PageBuffer&& o) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Appends the bytes; false, with nothing appended, when the system has no
  // room for them now.
  [[nodiscard]] bool append(std::string_view bytes);
  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes mapped, whole pages
};

}  // namespace tq
