/*
 * Exercises a pool in which the calling thread works on a job alongside the pool's workers. The
 * bodies share counters, or a mutex and condition variable, with the test, and results are read as
 * soon as for_each_index returns, with no further waiting. Bodies that block until the others have
 * arrived prove that indices overlap in time, and their timeouts turn a missing worker into a
 * failed expectation instead of a hang. The last case repeats that meeting after a fork and
 * reports through the child's exit status.
 */
#include "korvex_base/parallel.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace korvex_base {
namespace {

TEST(ParallelPool, MapReturnsResultsInIndexOrder) {
  ParallelPool pool(4);
  auto out = parallel_map(pool, 10000, [](std::size_t i) { return i * i + 7; });
  ASSERT_EQ(out.size(), 10000u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * i + 7) << i;
}

TEST(ParallelPool, RunsEveryIndexExactlyOnce) {
  ParallelPool pool(3);
  // A skipped index would leave 0 here and a repeated one 2 or more; the counters are atomic so
  // that a repeat on two threads is still counted.
  std::vector<std::atomic<int>> hits(5000);
  pool.for_each_index(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), 1) << i;
}

TEST(ParallelPool, EmptyAndSingleJobsRunInlineWithoutTheWorkers) {
  ParallelPool pool(2);
  // A plain int is enough because jobs of zero or one index run on this thread; the first adds
  // nothing, the second one.
  int calls = 0;
  pool.for_each_index(0, [&](std::size_t) { ++calls; });
  pool.for_each_index(1, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pool.jobs_started(), 0u);
  pool.for_each_index(2, [&](std::size_t) {});
  EXPECT_EQ(pool.jobs_started(), 1u);
}

TEST(ParallelPool, WorkersRunIndicesAlongsideTheCaller) {
  // Two indices that can only finish when both run at the same time.
  ParallelPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<bool> met{true};
  pool.for_each_index(2, [&](std::size_t) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    // Waiting releases mu, which lets the other index in to raise arrived; the predicate also
    // covers the index that arrives last and has nobody left to wake it.
    if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return arrived == 2; })) met = false;
  });
  EXPECT_TRUE(met.load());
}

TEST(ParallelPool, NestedJobsComplete) {
  ParallelPool pool(2);
  auto outer = parallel_map(pool, 8, [&](std::size_t i) {
    auto inner = parallel_map(pool, 100, [&](std::size_t j) { return i * 1000 + j; });
    return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
  });
  // The inner values are i * 1000 plus 0 to 99, and 0 + ... + 99 = 4950, so i = 2 gives 200000 +
  // 4950 = 204950.
  for (std::size_t i = 0; i < outer.size(); ++i) EXPECT_EQ(outer[i], i * 1000 * 100 + 4950);
}

TEST(ParallelPool, RethrowsAnExceptionFromABodyAfterTheOthersFinish) {
  ParallelPool pool(2);
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.for_each_index(100,
                                   [&](std::size_t i) {
                                     if (i == 37) throw std::runtime_error("boom");
                                     finished.fetch_add(1);
                                   }),
               std::runtime_error);
  // Index 37 throws before it counts, and the other 99 of the 100 still run.
  EXPECT_EQ(finished.load(), 99);
}

TEST(ParallelPool, ManyIndicesThatWaitForEachOtherAllRunAtOnce) {
  // Every index waits until all of them have started: the workers must join
  // one after the other without the caller waking each.
  constexpr std::size_t kIndices = 4;
  // Three workers and the caller make exactly four threads for four indices, so one worker that
  // stays asleep fails the test.
  ParallelPool pool(kIndices - 1);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  std::atomic<bool> met{true};
  pool.for_each_index(kIndices, [&](std::size_t) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return arrived == kIndices; })) met = false;
  });
  EXPECT_TRUE(met.load());
}

TEST(ParallelPool, ShortIndependentIndicesStayOnTheCallerWhenHelpersComeOnlyWhenSlow) {
  ParallelPool pool(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the workers are asleep
  const auto caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  for (int round = 0; round < 100; ++round) {
    pool.for_each_index(
        2, [&](std::size_t) { if (std::this_thread::get_id() != caller) ++elsewhere; },
        ParallelPool::Helpers::WhenSlow);
  }
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(ParallelPool, SlowIndependentIndicesGetHelpers) {
  ParallelPool pool(2);
  std::mutex mu;
  std::set<std::thread::id> threads;
  pool.for_each_index(
      8,
      [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The lock is taken after the sleep; holding it during the sleep would run the indices one
        // after another.
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
      },
      ParallelPool::Helpers::WhenSlow);
  EXPECT_GE(threads.size(), 2u);
}

TEST(ParallelPool, GlobalPoolIsSharedAndHasWorkers) {
  EXPECT_EQ(&ParallelPool::global(), &ParallelPool::global());
  EXPECT_GE(ParallelPool::global().worker_count(), 1u);
}

// A forked child has none of its parent's workers: its global pool is its
// own, so indices that wait on each other still all run.
TEST(ParallelPool, GlobalPoolHasWorkersInAForkedChild) {
  ASSERT_GE(ParallelPool::global().worker_count(), 1u);
  // Puts the parent's pool to use first, so the fork happens with a pool that has already run a
  // job.
  ParallelPool::global().for_each_index(2, [](std::size_t) {});
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool all_met = true;
    ParallelPool::global().for_each_index(2, [&](std::size_t) {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return started == 2; })) all_met = false;
    });
    ::_exit(all_met ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code below has meaning only for a child that exited, not for one ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvex_base
