#pragma once
// Storage for the large arrays every decoder step streams through (int8 weights, cached keys and
// values). On Linux such blocks are aligned to 2 MB and offered to the kernel as transparent huge
// pages: a step then walks a few hundred pages instead of tens of thousands, and the weight
// reads stop waiting on address translation. Elsewhere, and for small blocks, this is the usual
// heap.

#include <cstddef>
#include <vector>

namespace recognizer::model {

void* allocate_large(std::size_t bytes);
void free_large(void* block, std::size_t bytes) noexcept;

template <typename T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return static_cast<T*>(allocate_large(count * sizeof(T))); }
  void deallocate(T* block, std::size_t count) noexcept { free_large(block, count * sizeof(T)); }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using LargeBuffer = std::vector<T, LargePageAllocator<T>>;

}  // namespace recognizer::model
