#include "korvex_grpc/fork_watch.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <grpc/grpc.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace korvex_grpc {
namespace {

// What a child forked now sees: bit 0 set when it may not use gRPC, bit 1
// when its generation is one more than its parent's.
int child_view() {
  const std::uint64_t parent_generation = fork_generation();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int view = (transport_inherited_from_parent() ? 1 : 0) | (fork_generation() == parent_generation + 1 ? 2 : 0);
    ::_exit(view);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

TEST(ForkWatch, ChildOfAProcessWithGrpcRunningMayNotUseIt) {
  watch_forks();
  watch_forks();  // once is enough; a second call registers nothing more
  // Run alone (as ctest runs each test) nothing has started gRPC yet; after
  // other tests in the same process something may still hold it.
  if (grpc_is_initialized() == 0) EXPECT_EQ(child_view(), 2);
  grpc_init();
  EXPECT_EQ(child_view(), 3);
  grpc_shutdown();
  // The parent itself is never marked.
  EXPECT_FALSE(transport_inherited_from_parent());
  EXPECT_EQ(fork_generation(), 0u);
}

TEST(ForkWatch, AWaitForCallsLetGoOfEndsWhenTheLastHasReleasedOrAtItsDeadline) {
  using namespace std::chrono_literals;
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  EXPECT_TRUE(wait_for_let_go_calls(soon()));
  std::optional<LetGoCall> first(std::in_place), second(std::in_place);
  EXPECT_FALSE(wait_for_let_go_calls(soon()));
  first.reset();
  EXPECT_FALSE(wait_for_let_go_calls(soon()));
  // Released on another thread while the wait is on.
  auto waited = std::async(std::launch::async,
                           [] { return wait_for_let_go_calls(std::chrono::steady_clock::now() + 30s); });
  std::this_thread::sleep_for(10ms);
  second.reset();
  EXPECT_TRUE(waited.get());
}

}  // namespace
}  // namespace korvex_grpc
