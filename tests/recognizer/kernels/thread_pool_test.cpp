#include "kernels/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/conv1d.h"
#include "kernels/dense.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Toolhelp after windows.h, which it needs.
#include <tlhelp32.h>
#endif

namespace recognizer::kernels {
namespace {

// Every item once, thread numbers within the team, and no number used by two calls at once:
// the kernels index per-thread scratch buffers with it.
TEST(ThreadPool, HandsOutEveryItemOnceWithUniqueThreadNumbers) {
  struct Case {
    int threads, team;
    int64_t items, chunk;
  };
  const Case cases[] = {{4, 4, 1000, 7}, {4, 2, 1000, 1}, {8, 8, 3, 1}, {3, 8, 64, 64},
                        {1, 4, 50, 5},   {6, 6, 1, 1},    {5, 5, 0, 1}, {2, 2, 999, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "threads " << c.threads << " team " << c.team << " items "
                                    << c.items << " chunk " << c.chunk);
    ThreadPool pool(c.threads);
    std::vector<std::atomic<int>> seen(static_cast<size_t>(c.items));
    std::vector<std::atomic<int>> busy(static_cast<size_t>(c.threads));
    std::atomic<bool> bad_thread{false}, shared_thread{false}, long_chunk{false};
    // Several regions in a row: workers must pick up each new one.
    for (int round = 0; round < 20; ++round) {
      pool.run(c.items, c.chunk, c.team, [&](int64_t first, int64_t last, int thread) {
        if (thread < 0 || thread >= std::min(c.team, c.threads)) {
          bad_thread = true;
          return;
        }
        if (busy[static_cast<size_t>(thread)].fetch_add(1) != 0) shared_thread = true;
        if (last - first > c.chunk) long_chunk = true;
        for (int64_t i = first; i < last; ++i) ++seen[static_cast<size_t>(i)];
        busy[static_cast<size_t>(thread)].fetch_sub(1);
      });
    }
    EXPECT_FALSE(bad_thread);
    EXPECT_FALSE(shared_thread);
    // A region of one thread may take its items at once.
    if (std::min(c.team, c.threads) > 1) {
      EXPECT_FALSE(long_chunk);
    }
    for (int64_t i = 0; i < c.items; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], 20) << i;
  }
}

// A failure on any thread reaches the caller once the region is over, and the pool keeps working.
TEST(ThreadPool, RethrowsAWorkersFailureOnTheCaller) {
  ThreadPool pool(4);
  for (const int64_t failing : {0, 37, 99}) {
    SCOPED_TRACE(failing);
    std::atomic<int> done{0};
    EXPECT_THROW(pool.run(100, 1, 4,
                          [&](int64_t first, int64_t, int) {
                            if (first == failing) throw std::runtime_error("item failed");
                            ++done;
                          }),
                 std::runtime_error);
    EXPECT_LT(done.load(), 100);
    std::atomic<int64_t> sum{0};
    pool.run(100, 3, 4, [&](int64_t first, int64_t last, int) {
      for (int64_t i = first; i < last; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 4950);
  }
}

// A region started inside another runs on the thread that started it, under that thread's
// number, and still covers its items.
TEST(ThreadPool, NestedRegionRunsOnTheCallingThread) {
  ThreadPool pool(4);
  std::atomic<bool> mismatch{false};
  std::atomic<int64_t> inner_items{0};
  pool.run(16, 1, 4, [&](int64_t, int64_t, int thread) {
    EXPECT_TRUE(ThreadPool::in_region());
    const auto self = std::this_thread::get_id();
    pool.run(10, 2, 4, [&](int64_t first, int64_t last, int inner) {
      if (inner != thread || std::this_thread::get_id() != self) mismatch = true;
      inner_items += last - first;
    });
  });
  EXPECT_FALSE(ThreadPool::in_region());
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(inner_items.load(), 160);
}

// Two models on two threads, each with a pool of its own, at the same time.
TEST(ThreadPool, PoolsOnDifferentThreadsDoNotDisturbEachOther) {
  std::vector<int64_t> sums(2);
  std::vector<std::thread> callers;
  for (int p = 0; p < 2; ++p)
    callers.emplace_back([&, p] {
      ThreadPool pool(3 + p);
      for (int round = 0; round < 200; ++round) {
        std::atomic<int64_t> sum{0};
        pool.run(1000, 10, 3 + p, [&](int64_t first, int64_t last, int) {
          for (int64_t i = first; i < last; ++i) sum += i * (p + 1);
        });
        sums[static_cast<size_t>(p)] += sum.load();
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(sums[0], 200 * 499500);
  EXPECT_EQ(sums[1], 200 * 2 * 499500);
}

std::vector<float> random_values(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(count);
  for (auto& x : v) x = dist(rng);
  return v;
}

// The float32 products and the convolution are cut into blocks of a fixed size, so a machine's
// thread count cannot change a single bit of a result.
TEST(ThreadPool, ThreadCountDoesNotChangeFloatResults) {
  const int64_t m = 300, n = 301, k = 96;
  const auto x = random_values(static_cast<size_t>(m * k), 1);
  const auto w = random_values(static_cast<size_t>(n * k), 2);
  const int64_t channels = 128, in_channels = 24, length = 50;
  const auto src = random_values(static_cast<size_t>(in_channels * length), 3);
  const auto kernel = random_values(static_cast<size_t>(channels * in_channels * 3), 4);
  const auto bias = random_values(static_cast<size_t>(channels), 5);
  std::vector<std::vector<float>> products, convolutions;
  for (const int threads : {1, 3, 8}) {
    ComputeContext context(threads);
    std::vector<float> y(static_cast<size_t>(m * n));
    dense(context, x.data(), m, Float32Weights{w.data(), n, k}, y.data());
    products.push_back(y);
    Conv1dArgs args;
    args.src = src.data();
    args.in_channels = in_channels;
    args.in_length = length;
    args.weight = kernel.data();
    args.bias = bias.data();
    args.out_channels = channels;
    args.stride = 2;
    std::vector<float> out(static_cast<size_t>(channels * conv1d_out_length(args)));
    args.dst = out.data();
    conv1d(context, args);
    convolutions.push_back(out);
  }
  for (size_t t = 1; t < products.size(); ++t) {
    EXPECT_EQ(products[t], products[0]) << "thread count #" << t;
    EXPECT_EQ(convolutions[t], convolutions[0]) << "thread count #" << t;
  }
}

// The threads of this process, or -1 where the system does not say.
int process_threads() {
#if defined(_WIN32)
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
#elif defined(__linux__)
  std::error_code error;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error))
    ++count;
  return error ? -1 : count;
#else
  return -1;
#endif
}

// Every product runs on the pool's threads: no OpenMP team of oneDNN's is ever started, whose
// threads would spin between regions and outlive the model until the process ends.
TEST(ThreadPool, KernelsStartNoThreadsBesideThePool) {
  const int before = process_threads();
  if (before < 0) GTEST_SKIP() << "this system does not list a process's threads";
  {
    ComputeContext context(4);
    EXPECT_EQ(process_threads(), before + 3);
    const int64_t m = 200, n = 300, k = 64;
    const auto x = random_values(static_cast<size_t>(m * k), 6);
    const auto w = random_values(static_cast<size_t>(n * k), 7);
    std::vector<int8_t> q(static_cast<size_t>(n * k), 3);
    const std::vector<float> scales(static_cast<size_t>(n), 1.0f);
    std::vector<float> y(static_cast<size_t>(m * n));
    dense(context, x.data(), m, Int8Weights{q.data(), scales.data(), n, k}, y.data());
    dense(context, x.data(), m, Float32Weights{w.data(), n, k}, y.data());
    EXPECT_EQ(process_threads(), before + 3);
  }
  EXPECT_EQ(process_threads(), before);
}

}  // namespace
}  // namespace recognizer::kernels
