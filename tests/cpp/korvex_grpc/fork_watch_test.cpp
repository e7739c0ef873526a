#include "korvex_grpc/fork_watch.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  if (grpc_is_initialized() == 0) {
    EXPECT_EQ(child_view(), 2);
  }
  {
    TransportUse use;
    grpc_init();
    // In use: the fork goes ahead at once.
    const auto forked = std::chrono::steady_clock::now();
    EXPECT_EQ(child_view(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - forked, std::chrono::milliseconds(500));
    grpc_shutdown();
  }
  // The parent itself is never marked.
  EXPECT_FALSE(transport_inherited_from_parent());
  EXPECT_EQ(fork_generation(), 0u);
}

std::string link_of(int fd) {
  char link[128];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  return n < 0 ? std::string() : std::string(link, static_cast<std::size_t>(n));
}

struct Registered {
  int fd;
  std::uint64_t data;
};

std::vector<Registered> registered_in(int epoll_fd) {
  std::vector<Registered> out;
  std::FILE* info = std::fopen(("/proc/self/fdinfo/" + std::to_string(epoll_fd)).c_str(), "r");
  if (!info) return out;
  char line[256];
  while (std::fgets(line, sizeof line, info)) {
    if (std::strncmp(line, "tfd:", 4) != 0) continue;
    const char* data = std::strstr(line, "data:");
    if (data) out.push_back({std::atoi(line + 4), std::strtoull(data + 5, nullptr, 16)});
  }
  std::fclose(info);
  return out;
}

// The epoll sets of this process that an eventfd wakes: gRPC's poller, the
// only such set in this test process.
struct Poller {
  int epoll_fd;
  int wakeup_fd;
};

std::vector<Poller> pollers_with_a_wakeup() {
  std::vector<Poller> out;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return out;
  std::vector<int> numbers;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] != '.') numbers.push_back(std::atoi(entry->d_name));
  }
  ::closedir(fds);
  for (int fd : numbers) {
    if (link_of(fd) != "anon_inode:[eventpoll]") continue;
    for (const Registered& r : registered_in(fd)) {
      if (link_of(r.fd) == "anon_inode:[eventfd]") out.push_back({fd, r.fd});
    }
  }
  return out;
}

// Events ready in the set now (taking them).
int ready_in(int epoll_fd) {
  epoll_event events[8];
  return ::epoll_wait(epoll_fd, events, 8, 0);
}

// gRPC in the calling process answers an alarm set on a queue of its own.
bool grpc_answers_an_alarm() {
  grpc_init();
  bool answered = false;
  {
    grpc::CompletionQueue queue;
    grpc::Alarm alarm;
    int tag = 0;
    alarm.Set(&queue, std::chrono::system_clock::now() + std::chrono::milliseconds(10), &tag);
    void* got = nullptr;
    bool ok = false;
    answered = queue.AsyncNext(&got, &ok, std::chrono::system_clock::now() + std::chrono::seconds(5)) ==
                   grpc::CompletionQueue::GOT_EVENT &&
               got == &tag && ok;
    queue.Shutdown();
    while (queue.Next(&got, &ok)) {
    }
  }
  grpc_shutdown();
  return answered;
}

// The last user let go, and gRPC ends a moment later (on a thread of its
// own, as when its last connection goes on one of its threads): a fork in
// that moment waits for it, and its child may use gRPC.
TEST(ForkWatch, AForkRightAfterTheLastUseLetGoWaitsForGrpcToEnd) {
  watch_forks();
  ASSERT_EQ(grpc_is_initialized(), 0) << "run alone, as ctest runs it";
  std::optional<TransportUse> use(std::in_place);
  grpc_init();
  std::thread ending([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    grpc_shutdown();
  });
  use.reset();
  EXPECT_EQ(child_view(), 2);
  EXPECT_EQ(grpc_is_initialized(), 0);
  ending.join();
}

// gRPC keeps its epoll set and the eventfd that wakes it after it shut down;
// a child forked then registers its own descriptors and wakes its own
// pollers without the parent (or a sibling) seeing any of it, and its gRPC
// works.
TEST(ForkWatch, ChildOfAProcessThatShutGrpcDownPollsOnItsOwn) {
  watch_forks();
  ASSERT_EQ(grpc_is_initialized(), 0) << "run alone, as ctest runs it";
  grpc_init();
  grpc_shutdown();
  ASSERT_EQ(grpc_is_initialized(), 0);
  const std::vector<Poller> pollers = pollers_with_a_wakeup();
  ASSERT_FALSE(pollers.empty());
  for (const Poller& p : pollers) (void)ready_in(p.epoll_fd);

  constexpr std::uint64_t kMarker = 0x6b6f72766578;
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int failures = transport_inherited_from_parent() ? 1 : 0;
    // A descriptor of the child's own, ready to read, in each set; and a
    // wake-up of each set's pollers.
    int own[2];
    if (::pipe(own) != 0 || ::write(own[1], "x", 1) != 1) failures |= 2;
    for (const Poller& p : pollers) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = kMarker;
      if (::epoll_ctl(p.epoll_fd, EPOLL_CTL_ADD, own[0], &event) != 0) failures |= 2;
      const std::uint64_t one = 1;
      if (::write(p.wakeup_fd, &one, sizeof one) != sizeof one) failures |= 2;
    }
    char byte = 0;
    if (::write(to_parent[1], "r", 1) != 1 || ::read(to_child[0], &byte, 1) != 1) failures |= 2;
    // gRPC would take the marker for one of its own.
    for (const Poller& p : pollers) (void)::epoll_ctl(p.epoll_fd, EPOLL_CTL_DEL, own[0], nullptr);
    if (!grpc_answers_an_alarm()) failures |= 4;
    ::_exit(failures);
  }
  ASSERT_GT(pid, 0);
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  for (const Poller& p : pollers) {
    for (const Registered& r : registered_in(p.epoll_fd)) EXPECT_NE(r.data, kMarker) << "the child's descriptor";
    EXPECT_EQ(ready_in(p.epoll_fd), 0) << "the child's wake-up or descriptor reached the parent's set";
  }
  ASSERT_EQ(::write(to_child[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: child refused gRPC, 2: setup failed, 4: child's gRPC did not answer";
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
  // The parent's own gRPC still works on the poller it kept.
  EXPECT_TRUE(grpc_answers_an_alarm());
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
