// Process-wide objects and forks: a child builds its own, even when a thread
// of the parent was building it at the fork.
#include "korvex_base/per_process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct Counted {
  explicit Counted(pid_t built_in) : pid(built_in) {}
  pid_t pid;
};

Counted& counted() { return korvex_base::PerProcess<Counted>::get([] { return new Counted(::getpid()); }); }

// Forks and runs `child` there under a 10 s alarm; the child's exit status
// (or 128 + the signal that ended it).
template <typename Fn>
int in_child(Fn child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    ::_exit(child() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PerProcess, OneObjectPerProcessAndAForkedChildBuildsItsOwn) {
  Counted& here = counted();
  EXPECT_EQ(&counted(), &here);
  EXPECT_EQ(here.pid, ::getpid());
  EXPECT_EQ(in_child([] { return counted().pid == ::getpid() && &counted() == &counted(); }), 0);
  EXPECT_EQ(&counted(), &here);
}

// The first use of a type on another thread while a fork runs the prepare
// handlers (the C library lets other threads register fork handlers then,
// and runs none of those in that fork's child), building the object at the
// moment of the fork: the child must not wait for the parent's builder.
struct BuiltDuringFork {};

std::atomic<bool> g_armed{false};
std::atomic<bool> g_preparing{false};
std::atomic<bool> g_building{false};
std::atomic<bool> g_forked{false};
pid_t g_parent = 0;

void prepare_while_armed() {
  if (!g_armed.load()) return;
  g_preparing.store(true);
  // Until the other thread is inside the build (a bound, for a build that
  // never comes).
  for (int i = 0; i < 5000 && !g_building.load(); ++i) std::this_thread::sleep_for(1ms);
}

BuiltDuringFork& built_during_fork() {
  return korvex_base::PerProcess<BuiltDuringFork>::get([] {
    g_building.store(true);
    // The parent's build lasts until the fork is over.
    while (::getpid() == g_parent && !g_forked.load()) std::this_thread::sleep_for(1ms);
    return new BuiltDuringFork();
  });
}

TEST(PerProcess, AChildForkedWhileAnotherThreadBuildsTheObjectBuildsItsOwn) {
  static const int registered = ::pthread_atfork(&prepare_while_armed, nullptr, nullptr);
  ASSERT_EQ(registered, 0);
  g_parent = ::getpid();
  g_armed.store(true);
  std::thread builder([] {
    while (!g_preparing.load()) std::this_thread::sleep_for(1ms);
    (void)built_during_fork();
  });
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    (void)built_during_fork();
    ::_exit(0);
  }
  g_armed.store(false);
  ASSERT_TRUE(g_building.load());
  g_forked.store(true);
  builder.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child " << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "waited for the parent's builder" : "failed");
}

}  // namespace
