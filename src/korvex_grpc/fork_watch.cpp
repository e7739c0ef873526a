// The fork handlers: the parent notes whether gRPC is running as it forks,
// and the child keeps that and counts one more generation. Only atomics are
// touched in the child, where nothing else is safe yet.
#include "korvex_grpc/fork_watch.hpp"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <grpc/grpc.h>

namespace korvex_grpc {

namespace {

std::atomic<bool> g_running_at_fork{false};
std::atomic<bool> g_inherited{false};
std::atomic<std::uint64_t> g_generation{0};

// gRPC ends itself on a thread of its own when its last user let go on one
// of gRPC's threads, and counts as running until that thread is done.
bool grpc_ending_on_its_own_thread() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return false;
  bool found = false;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", task->d_name);
    std::FILE* comm = std::fopen(path, "r");
    if (!comm) continue;
    char name[32] = {};
    const bool read = std::fgets(name, sizeof name, comm) != nullptr;
    std::fclose(comm);
    if (read && std::strncmp(name, "grpc_shutdown", 13) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(tasks);
  return found;
}

// A fork right after the last server or client closed may find gRPC still
// ending itself: that takes a moment, worth waiting for, since a child
// forked while gRPC runs can never use it.
void before_fork() {
  if (grpc_is_initialized() != 0 && grpc_ending_on_its_own_thread()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (grpc_is_initialized() != 0 && std::chrono::steady_clock::now() < until) ::usleep(1000);
  }
  g_running_at_fork.store(grpc_is_initialized() != 0);
}

void in_child() {
  if (g_running_at_fork.load()) g_inherited.store(true);
  g_generation.fetch_add(1);
}

struct LetGo {
  std::mutex mu;
  std::condition_variable released;
  std::size_t calls = 0;
};

// Never destroyed: a call may be released on a thread still running at exit.
LetGo& let_go() {
  static auto* state = new LetGo;
  return *state;
}

}  // namespace

LetGoCall::LetGoCall() {
  std::lock_guard lock(let_go().mu);
  ++let_go().calls;
}

LetGoCall::~LetGoCall() {
  LetGo& state = let_go();
  {
    std::lock_guard lock(state.mu);
    --state.calls;
  }
  state.released.notify_all();
}

bool wait_for_let_go_calls(std::chrono::steady_clock::time_point until) {
  LetGo& state = let_go();
  std::unique_lock lock(state.mu);
  return state.released.wait_until(lock, until, [&] { return state.calls == 0; });
}

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::pthread_atfork(before_fork, nullptr, in_child); });
}

bool transport_inherited_from_parent() { return g_inherited.load(); }

std::uint64_t fork_generation() { return g_generation.load(); }

}  // namespace korvex_grpc
