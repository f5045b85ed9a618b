#include "model/large_pages.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace recognizer::model {

void* allocate_large(std::size_t bytes) {
  void* block = ::operator new(bytes);
#if defined(__linux__)
  // The whole 2 MB pages inside the block, as advice only: rounding the block itself up would
  // make the unused tail of every huge page resident.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#elif defined(_WIN32)
  // Windows gives large pages only to accounts holding the "Lock pages in memory" right, which a
  // desktop user does not have; ordinary pages it is.
#endif
  return block;
}

void free_large(void* block, std::size_t) noexcept {
  ::operator delete(block);
}

}  // namespace recognizer::model
