// Large engine arrays on 2 MiB pages. A lookup in a big collection makes a
// few random reads (id index, record, field row, vector); on 4 KiB pages
// each of them also misses the TLB, and the page walk costs as much again.
// Arrays below the threshold stay ordinary allocations: a huge page is
// resident as a whole once touched, which small arrays cannot repay.
#ifndef TARN_CORE_BASE_HUGE_PAGES_H_
#define TARN_CORE_BASE_HUGE_PAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tarn {

inline constexpr size_t kHugePage = size_t{2} << 20;

// Memory for `bytes`, 2 MiB aligned and asking for huge pages when at least
// `threshold`; release with std::free.
inline void* AllocateMaybeHuge(size_t bytes, size_t threshold, size_t small_align) {
  const bool huge = bytes >= threshold;
  const size_t align = huge ? kHugePage : small_align;
  const size_t rounded = (bytes + align - 1) / align * align;
  void* p = std::aligned_alloc(align, rounded);
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge) madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

// Faults in the pages of `range` as a write would, without changing a byte:
// memory that is about to be filled costs its page faults here instead, on
// a thread with time to spare. Nothing where the system cannot.
inline void PrefaultForWrite(char* begin, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = 4096;
  const uintptr_t from = reinterpret_cast<uintptr_t>(begin) / page * page;
  const uintptr_t to = reinterpret_cast<uintptr_t>(begin) + bytes;
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)bytes;
#endif
}

// std::allocator with AllocateMaybeHuge for blocks of `kMiB` MiB and more.
template <class T, size_t kMiB = 16>
struct HugePageAllocator {
  using value_type = T;
  static constexpr size_t kThreshold = kMiB << 20;
  template <class U>
  struct rebind {
    using other = HugePageAllocator<U, kMiB>;
  };

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U, kMiB>&) {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t align = alignof(T) < 16 ? 16 : alignof(T);
    return static_cast<T*>(AllocateMaybeHuge(n * sizeof(T), kThreshold, align));
  }
  void deallocate(T* p, size_t) { std::free(p); }

  template <class U>
  bool operator==(const HugePageAllocator<U, kMiB>&) const {
    return true;
  }
};

}  // namespace tarn

#endif  // TARN_CORE_BASE_HUGE_PAGES_H_
