// Thread names are cut to the 15 bytes Linux keeps, never refused.
#include "korvex_base/thread_name.hpp"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string name_of_this_thread() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadName, LongNamesAreCutToFifteenBytes) {
  // The first input is 16 characters, one too many, so its last 0 goes.
  EXPECT_EQ(korvex_base::truncated_thread_name("korvex-lane-1000"), "korvex-lane-100");
  EXPECT_EQ(korvex_base::truncated_thread_name("short"), "short");
  std::string seen;
  // A separate thread takes the name, so the test runner's own thread keeps its name; join ends
  // the write to seen before it is read.
  std::thread([&] {
    korvex_base::set_current_thread_name("korvex-lane-123456");
    seen = name_of_this_thread();
  }).join();
  EXPECT_EQ(seen, "korvex-lane-123");
}

}  // namespace
