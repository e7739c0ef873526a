// A pin holds the thread on one processor for its life and gives the thread
// its set back, never a set somebody else chose meanwhile.
#include "korvex_base/processor_pin.hpp"

#include <sched.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

cpu_set_t set_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

cpu_set_t only(int processor) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return set;
}

// Two processors of this thread's set, or nothing when it has fewer.
std::optional<std::pair<int, int>> two_processors() {
  const cpu_set_t set = set_of_this_thread();
  std::optional<int> first;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (first) return std::make_pair(*first, cpu);
    first = cpu;
  }
  return std::nullopt;
}

// Each case runs on a thread of its own, so the test thread's set is never
// touched.
template <typename Body>
void on_own_thread(Body body) {
  std::thread(body).join();
}

TEST(ProcessorPin, HoldsTheThreadOnTheProcessorAndGivesItsSetBack) {
  const auto cpus = two_processors();
  if (!cpus) GTEST_SKIP() << "needs two processors";
  on_own_thread([&] {
    const cpu_set_t own = set_of_this_thread();
    {
      korvex_base::ProcessorPin pin(cpus->second);
      ASSERT_TRUE(pin.pinned());
      const cpu_set_t now = set_of_this_thread();
      const cpu_set_t one = only(cpus->second);
      EXPECT_TRUE(CPU_EQUAL(&now, &one));
      // The kernel moves a thread that pins itself before the call returns.
      EXPECT_EQ(korvex_base::current_processor(), cpus->second);
    }
    const cpu_set_t after = set_of_this_thread();
    EXPECT_TRUE(CPU_EQUAL(&after, &own));
  });
}

TEST(ProcessorPin, KeepsASetChangedWhilePinned) {
  const auto cpus = two_processors();
  if (!cpus) GTEST_SKIP() << "needs two processors";
  on_own_thread([&] {
    cpu_set_t chosen = only(cpus->first);
    {
      korvex_base::ProcessorPin pin(cpus->second);
      ASSERT_TRUE(pin.pinned());
      ASSERT_EQ(sched_setaffinity(0, sizeof chosen, &chosen), 0);
    }
    const cpu_set_t after = set_of_this_thread();
    EXPECT_TRUE(CPU_EQUAL(&after, &chosen));
  });
}

TEST(ProcessorPin, PinsNothingOutsideTheThreadsSetOrOnASingleProcessor) {
  const auto cpus = two_processors();
  if (!cpus) GTEST_SKIP() << "needs two processors";
  on_own_thread([&] {
    cpu_set_t alone = only(cpus->first);
    ASSERT_EQ(sched_setaffinity(0, sizeof alone, &alone), 0);
    for (const int processor : {cpus->second, cpus->first, -1, CPU_SETSIZE}) {
      korvex_base::ProcessorPin pin(processor);
      EXPECT_FALSE(pin.pinned()) << processor;
      const cpu_set_t now = set_of_this_thread();
      EXPECT_TRUE(CPU_EQUAL(&now, &alone)) << processor;
    }
  });
}

}  // namespace
