#include "kernels/thread_pool.h"

#include <chrono>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#include <immintrin.h>
#define ZT_SPIN_PAUSE() _mm_pause()
#else
#define ZT_SPIN_PAUSE() ((void)0)
#endif

#include "kernels/context_impl.h"

namespace recognizer::kernels {

namespace {

// The pool thread number of the calling thread inside a region, or -1 outside one.
thread_local int region_thread = -1;

// How long a worker that finds nothing to do keeps the processor before yielding it: long enough
// to catch the next region of a decoder step, short enough that a machine with fewer free
// processors than threads loses little to it.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
// How long the calling thread keeps its processor while workers finish the chunks of its region.
// Those chunks are being worked on, or their thread was put aside for a scheduler slice, and the
// caller goes on the moment they are done. A yield would hand its processor to whatever else is
// runnable there, and on a busy machine the caller then waits a whole slice of that program (a
// few milliseconds) before it can open the next region: with the caller alone driving the
// regions, that is where a run beside busy programs lost most of its time.
constexpr auto kCallerSpin = std::chrono::milliseconds(10);
constexpr int kYields = 8;

// Waits until `value` differs from `old`: spinning for `spin`, then yielding, then asleep (counted
// in `sleepers`, so that whoever changes the value knows to wake it).
template <typename T, typename Sleepers>
void wait_for_change(const std::atomic<T>& value, T old, std::chrono::microseconds spin,
                     Sleepers& sleepers) {
  const auto deadline = std::chrono::steady_clock::now() + spin;
  for (int i = 0;; ++i) {
    if (value.load(std::memory_order_acquire) != old) return;
    ZT_SPIN_PAUSE();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > deadline) break;
  }
  for (int i = 0; i < kYields; ++i) {
    if (value.load(std::memory_order_acquire) != old) return;
    std::this_thread::yield();
  }
  std::unique_lock lock(sleepers.mutex);
  sleepers.count.fetch_add(1);
  sleepers.wake.wait(lock, [&] { return value.load() != old; });
  sleepers.count.fetch_sub(1);
}

}  // namespace

ThreadPool::ThreadPool(int threads) : threads_(std::max(1, threads)) {
  workers_.reserve(static_cast<size_t>(threads_ - 1));
  for (int t = 1; t < threads_; ++t) workers_.emplace_back([this, t] { work(t); });
}

ThreadPool::~ThreadPool() {
  stopping_.store(true);
  generation_.fetch_add(1);
  sleeping_workers_.notify();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::Sleepers::notify() {
  // Taken and released so that a sleeper between its last look and its sleep cannot miss this.
  { const std::lock_guard lock(mutex); }
  wake.notify_all();
}

bool ThreadPool::in_region() {
  return region_thread >= 0;
}

void ThreadPool::take_chunks(Job& job, int thread) {
  region_thread = thread;
  job.failure.guard([&] {
    for (;;) {
      const int64_t first = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
      if (first >= job.items) break;
      job.body(first, std::min(job.items, first + job.chunk), thread);
    }
  });
  region_thread = -1;
}

void ThreadPool::work(int thread) {
  run_onednn_alone();
  uint32_t seen = 0;
  for (;;) {
    wait_for_change(generation_, seen, kWorkerSpin, sleeping_workers_);
    seen = generation_.load();
    if (stopping_.load()) return;
    // Announce first, then look: the caller closes the region first, then waits for the count,
    // so either this thread sees the region closed or the caller sees this thread.
    active_.fetch_add(1);
    if (open_.load()) {
      Job& job = *job_.load();
      if (thread < job.team) take_chunks(job, thread);
    }
    if (active_.fetch_sub(1) == 1 && sleeping_callers_.count.load() > 0) sleeping_callers_.notify();
  }
}

void ThreadPool::run(int64_t items, int64_t chunk, int team, Body body) {
  if (items <= 0) return;
  chunk = std::max<int64_t>(1, chunk);
  team = std::min(team, threads_);
  if (team <= 1 || items <= chunk || region_thread >= 0) {
    // Inside another region the calling thread keeps its number (and its scratch buffers).
    const int outer = region_thread;
    region_thread = std::max(0, outer);
    RegionFailure failure;
    failure.guard([&] { body(0, items, region_thread); });
    region_thread = outer;
    failure.rethrow();
    return;
  }
  Job job(body);
  job.items = items;
  job.chunk = chunk;
  job.team = team;
  job_.store(&job);
  open_.store(true);
  generation_.fetch_add(1);
  if (sleeping_workers_.count.load() > 0) sleeping_workers_.notify();
  take_chunks(job, 0);
  open_.store(false);
  for (int active; (active = active_.load()) != 0;)
    wait_for_change(active_, active, kCallerSpin, sleeping_callers_);
  job.failure.rethrow();
}

}  // namespace recognizer::kernels
