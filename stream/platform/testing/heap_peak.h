// HeapPeak: the most the test program held at once through operator new
// while a HeapPeak lived, above what it held when the HeapPeak began, so a
// test can show that reading an answer costs a small multiple of its bytes.
// It works by defining the global operator new and delete in the test
// program, which take the place of the library's and call malloc and free:
// include this header in one test file of a program only. Every thread's
// allocations count, so measure work that runs alone. Only one HeapPeak may
// live at a time; the counting is thread-safe.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tq::testing {

namespace heap_peak_detail {

inline std::atomic<std::size_t> live{0};
inline std::atomic<std::size_t> peak{0};

inline void* noted(void* p) {
  if (p == nullptr) return p;
  const std::size_t size = malloc_usable_size(p);
  const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  return p;
}

inline void released(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

inline void* allocate(std::size_t n) {
  void* p = noted(std::malloc(n == 0 ? 1 : n));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void* allocateAligned(std::size_t n, std::align_val_t a) {
  const std::size_t align = static_cast<std::size_t>(a);
  const std::size_t rounded = (n + align - 1) / align * align;
  void* p = noted(std::aligned_alloc(align, rounded == 0 ? align : rounded));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace heap_peak_detail

class HeapPeak {
 public:
  HeapPeak() : start_(heap_peak_detail::live.load()) { heap_peak_detail::peak.store(start_); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // The most held at once since this began, above what was held then.
  std::size_t bytes() const {
    const std::size_t high = heap_peak_detail::peak.load();
    return high > start_ ? high - start_ : 0;
  }

 private:
  std::size_t start_;
};

}  // namespace tq::testing

void* operator new(std::size_t n) { return tq::testing::heap_peak_detail::allocate(n); }
void* operator new[](std::size_t n) { return tq::testing::heap_peak_detail::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return tq::testing::heap_peak_detail::noted(std::malloc(n == 0 ? 1 : n));
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return tq::testing::heap_peak_detail::noted(std::malloc(n == 0 ? 1 : n));
}
void* operator new(std::size_t n, std::align_val_t a) { return tq::testing::heap_peak_detail::allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return tq::testing::heap_peak_detail::allocateAligned(n, a); }
void operator delete(void* p) noexcept { tq::testing::heap_peak_detail::released(p); }
void operator delete[](void* p) noexcept { tq::testing::heap_peak_detail::released(p); }
void operator delete(void* p, std::size_t) noexcept { tq::testing::heap_peak_detail::released(p); }
void operator delete[](void* p, std::size_t) noexcept { tq::testing::heap_peak_detail::released(p); }
void operator delete(void* p, std::align_val_t) noexcept { tq::testing::heap_peak_detail::released(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tq::testing::heap_peak_detail::released(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { tq::testing::heap_peak_detail::released(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { tq::testing::heap_peak_detail::released(p); }
