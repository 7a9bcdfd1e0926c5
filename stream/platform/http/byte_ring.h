// A ring of bytes of a fixed size: one side appends at its end while the
// other writes out a front part, which stays where it is until consumed.
// Not synchronised: its owner holds a lock around every call. Internal to
// platform/http.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace tq::http::detail {

class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : cap_(capacity) {}

  size_t size() const { return size_; }
  size_t room() const { return cap_ - size_; }
  bool empty() const { return size_ == 0; }

  // Appends as much of `data` as there is room for; the count appended. The
  // storage is made on first use and kept until release().
  size_t push(std::string_view data) {
    size_t n = std::min(data.size(), room());
    if (n == 0) return 0;
    if (!bytes_) bytes_ = std::make_unique<char[]>(cap_);
    size_t at = (head_ + size_) % cap_;
    size_t first = std::min(n, cap_ - at);
    std::memcpy(bytes_.get() + at, data.data(), first);
    std::memcpy(bytes_.get(), data.data() + first, n - first);
    size_ += n;
    return n;
  }

  // The bytes held, oldest first, in at most two parts.
  std::pair<std::string_view, std::string_view> front() const {
    if (size_ == 0) return {};
    size_t first = std::min(size_, cap_ - head_);
    return {std::string_view(bytes_.get() + head_, first), std::string_view(bytes_.get(), size_ - first)};
  }

  void consume(size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % cap_;
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

  // Gives the storage back; only when empty.
  void release() {
    if (size_ == 0) bytes_.reset();
  }

 private:
  const size_t cap_;
  std::unique_ptr<char[]> bytes_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace tq::http::detail
