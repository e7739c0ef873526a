// The fork handlers: the parent notes whether gRPC is running as it forks
// and what of gRPC's poller a child must not share, and the child keeps that,
// gives gRPC a poller of its own and counts one more generation. The child
// makes system calls and plain stores only, since nothing else is safe there
// yet.
#include "korvex_grpc/fork_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include <grpc/grpc.h>

namespace korvex_grpc {

namespace detail {
constinit std::atomic<std::uint64_t> g_fork_generation{0};
}  // namespace detail

namespace {

using detail::g_fork_generation;

std::atomic<bool> g_running_at_fork{false};
std::atomic<bool> g_inherited{false};

// gRPC chooses its poller once per process and keeps it until the process
// ends: its epoll set, and the eventfd that wakes a thread waiting in it,
// stay open after gRPC has shut down and are found again by the next start.
// Both live in the kernel, so a forked child's copies are the very same set
// and eventfd as its parent's and its siblings'. Children that started gRPC
// would register their sockets in one set, each with pointers into its own
// memory: one child's events reach another, which follows a pointer that
// means nothing there (gRPC aborts on "Closure already scheduled", or
// crashes) while the child they were for never hears of them (its calls
// hang). A child of a process where gRPC is idle therefore gets a set and an
// eventfd of its own, under the same descriptor numbers and holding what the
// parent's held, before anything in it can start gRPC.
struct Registration {
  int fd = -1;
  std::uint32_t events = 0;
  std::uint64_t data = 0;
  bool wakeup = false;  // gRPC's wakeup eventfd: the child gets a fresh one
};

struct PollerCopy {
  int epoll_fd = -1;  // -1: gRPC has no poller in this process
  bool complete = true;
  std::size_t count = 0;
  std::array<Registration, 8> registrations;
};

// Written in the parent as it forks, read in the child.
PollerCopy g_poller;
// Where the poller was found last time: it keeps its descriptor for the
// life of the process.
int g_poller_fd_hint = -1;

struct AddressRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool contains(std::uint64_t address) const { return address >= begin && address < end; }
};

// Code and static data of the library gRPC was loaded from (or linked into):
// the epoll set whose wakeup eventfd is registered with a pointer in there
// is gRPC's own.
const AddressRange& grpc_image() {
  static const AddressRange range = [] {
    AddressRange found;
    const auto symbol = reinterpret_cast<std::uintptr_t>(&grpc_init);
    struct Search {
      std::uintptr_t symbol;
      AddressRange* found;
    } search{symbol, &found};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* context) -> int {
          auto& s = *static_cast<Search*>(context);
          AddressRange image{UINTPTR_MAX, 0};
          bool holds_symbol = false;
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD) continue;
            const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
            const std::uintptr_t end = begin + segment.p_memsz;
            if (s.symbol >= begin && s.symbol < end) holds_symbol = true;
            if (begin < image.begin) image.begin = begin;
            if (end > image.end) image.end = end;
          }
          if (!holds_symbol) return 0;
          *s.found = image;
          return 1;
        },
        &search);
    return found;
  }();
  return range;
}

bool link_is(int fd, std::string_view target) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char link[64];
  const ssize_t n = ::readlink(path, link, sizeof link);
  return n >= 0 && std::string_view(link, static_cast<std::size_t>(n)) == target;
}

// The registrations of an epoll set, as /proc lists them: one line
// "tfd: {fd} events: {hex} data: {hex} ..." each; none when the set is not
// gRPC's poller.
std::optional<PollerCopy> read_grpc_poller(int epoll_fd) {
  if (!link_is(epoll_fd, "anon_inode:[eventpoll]")) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", epoll_fd);
  std::FILE* info = std::fopen(path, "r");
  if (!info) return std::nullopt;
  PollerCopy copy;
  copy.epoll_fd = epoll_fd;
  bool grpc_wakeup = false;
  char line[256];
  while (std::fgets(line, sizeof line, info)) {
    if (std::strncmp(line, "tfd:", 4) != 0) continue;
    Registration r;
    char* at = line + 4;
    r.fd = static_cast<int>(std::strtol(at, &at, 10));
    const char* events = std::strstr(at, "events:");
    const char* data = std::strstr(at, "data:");
    if (!events || !data) {
      copy.complete = false;
      continue;
    }
    r.events = static_cast<std::uint32_t>(std::strtoul(events + 7, nullptr, 16));
    r.data = std::strtoull(data + 5, nullptr, 16);
    r.wakeup = link_is(r.fd, "anon_inode:[eventfd]");
    if (r.wakeup && grpc_image().contains(r.data)) grpc_wakeup = true;
    if (copy.count == copy.registrations.size()) {
      copy.complete = false;
      continue;
    }
    copy.registrations[copy.count++] = r;
  }
  std::fclose(info);
  if (!grpc_wakeup) return std::nullopt;
  return copy;
}

// gRPC's poller as it is now, or none when gRPC never started in this
// process (or polls without an epoll set).
PollerCopy find_grpc_poller() {
  if (g_poller_fd_hint >= 0) {
    if (auto copy = read_grpc_poller(g_poller_fd_hint)) return *copy;
  }
  PollerCopy none;
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return none;
  std::optional<PollerCopy> found;
  const int own = ::dirfd(fds);
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own || fd == g_poller_fd_hint) continue;
    if ((found = read_grpc_poller(fd))) break;
  }
  ::closedir(fds);
  if (!found) return none;
  g_poller_fd_hint = found->epoll_fd;
  return *found;
}

// In the child: a new epoll set holding what the parent's held, gRPC's
// wakeup eventfd replaced by a new one, both put under the descriptor
// numbers gRPC knows. False when that could not be done.
bool renew_grpc_poller(const PollerCopy& parent) {
  if (!parent.complete) return false;
  const int fresh = ::epoll_create1(EPOLL_CLOEXEC);
  if (fresh < 0) return false;
  bool done = true;
  for (std::size_t i = 0; i < parent.count && done; ++i) {
    const Registration& r = parent.registrations[i];
    if (r.wakeup) {
      const int wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      done = wakeup >= 0 && ::dup3(wakeup, r.fd, O_CLOEXEC) >= 0;
      if (wakeup >= 0) ::close(wakeup);
      if (!done) break;
    }
    epoll_event event{};
    event.events = r.events;
    event.data.u64 = r.data;
    done = ::epoll_ctl(fresh, EPOLL_CTL_ADD, r.fd, &event) == 0;
  }
  if (done) done = ::dup3(fresh, parent.epoll_fd, O_CLOEXEC) >= 0;
  ::close(fresh);
  return done;
}

// Servers, clients and runs of this process that use gRPC now.
std::atomic<std::size_t> g_uses{0};

// Held from the parent's notes to the fork's end, so two threads forking at
// once do not mix their notes.
std::mutex g_fork_mu;

// A fork right after the last server or client closed may find gRPC still
// ending: its connections and threads go a moment after the last of ours let
// go (on a thread of gRPC's or one of ours that was finishing with it). That
// is worth waiting for, since a child forked while gRPC runs can never use
// it. A process that may not use gRPC never does: it has nothing to wait for.
void before_fork() {
  g_fork_mu.lock();
  if (!g_inherited.load() && g_uses.load() == 0 && grpc_is_initialized() != 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (grpc_is_initialized() != 0 && std::chrono::steady_clock::now() < until) ::usleep(1000);
  }
  const bool running = grpc_is_initialized() != 0;
  g_running_at_fork.store(running);
  // A child of a process running gRPC never uses it, and leaves its poller
  // alone.
  g_poller = running ? PollerCopy{} : find_grpc_poller();
}

void in_parent() { g_fork_mu.unlock(); }

struct LetGo {
  std::mutex mu;
  std::condition_variable released;
  std::size_t calls = 0;
};

// Built in place as the library loads, built again in a forked child, and
// never destroyed: a call may be released on a thread still running at exit.
alignas(LetGo) unsigned char g_let_go_storage[sizeof(LetGo)];
[[maybe_unused]] const LetGo* const g_let_go_built = new (g_let_go_storage) LetGo;

LetGo& let_go() { return *std::launder(reinterpret_cast<LetGo*>(g_let_go_storage)); }

void in_child() {
  if (g_running_at_fork.load()) {
    g_inherited.store(true);
  } else if (g_poller.epoll_fd >= 0 && !renew_grpc_poller(g_poller)) {
    // Sharing the parent's poller would crash or hang: no gRPC here.
    g_inherited.store(true);
  }
  // The calls counted belong to the parent, and a parent thread may have
  // held the lock as it forked.
  new (g_let_go_storage) LetGo;
  g_uses.store(0);
  g_fork_generation.fetch_add(1);
  g_fork_mu.unlock();
}

}  // namespace

TransportUse::TransportUse() : generation_(fork_generation()) { g_uses.fetch_add(1); }

TransportUse::~TransportUse() {
  if (fork_generation() == generation_) g_uses.fetch_sub(1);
}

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
  std::call_once(once, [] {
    (void)grpc_image();  // looked up once, here rather than as a fork begins
    (void)::pthread_atfork(before_fork, in_parent, in_child);
  });
}

bool transport_inherited_from_parent() { return g_inherited.load(); }

}  // namespace korvex_grpc
