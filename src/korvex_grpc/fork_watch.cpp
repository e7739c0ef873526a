// The fork handlers: the parent notes whether gRPC is running as it forks,
// and the child keeps that and counts one more generation. Only atomics are
// touched in the child, where nothing else is safe yet.
#include "korvex_grpc/fork_watch.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include <grpc/grpc.h>

namespace korvex_grpc {

namespace {

std::atomic<bool> g_running_at_fork{false};
std::atomic<bool> g_inherited{false};
std::atomic<std::uint64_t> g_generation{0};

void before_fork() { g_running_at_fork.store(grpc_is_initialized() != 0); }

void in_child() {
  if (g_running_at_fork.load()) g_inherited.store(true);
  g_generation.fetch_add(1);
}

}  // namespace

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::pthread_atfork(before_fork, nullptr, in_child); });
}

bool transport_inherited_from_parent() { return g_inherited.load(); }

std::uint64_t fork_generation() { return g_generation.load(); }

}  // namespace korvex_grpc
