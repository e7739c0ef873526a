#include "korvex_base/cpu_relax.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A busy wait on a flag another thread sets ends with either form of the
// hint: the one this processor has, and the portable one other processors get.
template <void (*Relax)()>
void wait_for_flag() {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag.store(true, std::memory_order_release); });
  while (!flag.load(std::memory_order_acquire)) {
    Relax();
  }
  setter.join();
  EXPECT_TRUE(flag.load());
}

TEST(CpuRelax, BothFormsLetABusyWaitSeeAnotherThreadsStore) {
  wait_for_flag<korvex_base::cpu_relax>();
  wait_for_flag<korvex_base::cpu_relax_portable>();
}

}  // namespace
