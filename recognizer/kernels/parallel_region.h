#pragma once
// An exception that leaves an OpenMP parallel region ends the program (the runtime calls
// std::terminate). Every region's body therefore runs through RegionFailure::guard, which keeps
// the first failure of any thread; rethrow() raises it on the calling thread once the region is
// over. After a failure the remaining guarded work of the region is skipped.
//
//   RegionFailure failure;
//   #pragma omp parallel for
//   for (int64_t i = 0; i < n; ++i) failure.guard([&] { work(i); });
//   failure.rethrow();

#include <atomic>
#include <exception>
#include <mutex>

namespace recognizer::kernels {

class RegionFailure {
 public:
  template <typename Body>
  void guard(Body&& body) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      body();
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!first_) first_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }

  void rethrow() const {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace recognizer::kernels
