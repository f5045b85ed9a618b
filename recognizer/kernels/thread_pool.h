#pragma once
// The engine's own worker threads, one pool per model. A parallel region hands out its items in
// chunks from a shared counter, so whichever threads are running take the work: a worker the
// system has descheduled delays nobody unless it already holds a chunk, and a region never waits
// for a thread that arrives after the work is gone. Idle workers spin for a few microseconds (the
// next region of a decoder step usually follows that soon), then yield, then sleep in the kernel,
// so a busy machine gets its processors back. The calling thread, waiting for the last chunks of
// its region, keeps spinning far longer: it alone opens the next region, and a processor it yields
// on a busy machine comes back only after the other program's time slice.
//
// An exception thrown by the body on any thread is rethrown on the calling thread once the region
// is over (the rest of its chunks are skipped). A region started from inside another one runs on
// the calling thread alone.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kernels/borrowed_call.h"
#include "kernels/parallel_region.h"

namespace recognizer::kernels {

class ThreadPool {
 public:
  // `threads` counts the calling thread: a pool of 1 starts no worker.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return threads_; }

  // Calls body(first, last, thread) for disjoint ranges that together cover [0, items), each of
  // at most `chunk` items, on at most `team` threads; `thread` is in [0, team) and unique among
  // the calls running at the same time (0 is the caller).
  using Body = BorrowedCall<int64_t, int64_t, int>;
  void run(int64_t items, int64_t chunk, int team, Body body);

  // Whether the calling thread is inside a region of any pool.
  static bool in_region();

 private:
  struct Job {
    explicit Job(Body b) : body(b) {}
    Body body;
    int64_t items = 0;
    int64_t chunk = 1;
    int team = 1;
    std::atomic<int64_t> next{0};
    RegionFailure failure;
  };

  static void take_chunks(Job& job, int thread);
  void work(int thread);

  int threads_;
  std::atomic<Job*> job_{nullptr};
  std::atomic<bool> open_{false};
  std::atomic<bool> stopping_{false};
  // Bumped for every region; workers wait for it to change.
  std::atomic<uint32_t> generation_{0};
  // Threads asleep on a value of the pool, and what wakes them. A mutex and condition variable
  // rather than the atomics' own wait: MinGW's libstdc++ 12 loses wake-ups of those.
  struct Sleepers {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::condition_variable wake;
    void notify();
  };
  Sleepers sleeping_workers_;
  // Workers inside the current region; the caller waits for it to fall to 0.
  std::atomic<int> active_{0};
  Sleepers sleeping_callers_;
  std::vector<std::thread> workers_;
};

// The share [first, last) of `count` items for chunk `index` of `chunks` equal ones.
inline std::pair<int64_t, int64_t> even_share(int64_t count, int64_t chunks, int64_t index) {
  const int64_t size = (count + chunks - 1) / chunks;
  const int64_t first = std::min(count, index * size);
  return {first, std::min(count, first + size)};
}

}  // namespace recognizer::kernels
