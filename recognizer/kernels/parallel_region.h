#pragma once
// The first failure of any thread of a parallel region, kept so that it can be raised on the
// calling thread once the region is over (an exception must not end a worker thread: the
// program would terminate). After a failure the remaining guarded work is skipped.
//
//   RegionFailure failure;
//   ... on every thread: failure.guard([&] { work(i); });
//   ... on the caller, after the region: failure.rethrow();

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
