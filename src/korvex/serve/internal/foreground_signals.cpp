// The foreground servers' signal relay: an async-signal-safe handler writes
// the signal number to a pipe per serving server, and a watcher thread turns
// the first one into a shutdown.
#include "korvex/serve/internal/foreground_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <mutex>
#include <string>

#include "korvex_base/log.hpp"
#include "korvex_base/os_error.hpp"
#include "korvex_base/thread_name.hpp"

namespace korvex::serve {

namespace {

constexpr const char* kTarget = "_korvex::server::py_env_server";

// Write ends of the serving servers' pipes, stored as descriptor + 1 so that
// 0 marks a free slot. Read by the handler without locks.
std::array<std::atomic<int>, 16> g_pipes{};

// Guards installing and restoring the handlers.
std::mutex g_mu;
int g_installed = 0;
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

void relay_signal(int signo) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  for (auto& slot : g_pipes) {
    const int fd = slot.load(std::memory_order_acquire) - 1;
    if (fd >= 0) (void)!::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

// A forked child has none of its parent's servers: a signal sent to it must
// not reach the parent's pipes (and stop the parent's servers), and it gets
// the handlers from before the relay back. Only atomics and sigaction here,
// as in a signal handler; g_mu is left alone, since a child whose parent was
// serving never serves itself.
void forget_relay_in_child() {
  for (auto& slot : g_pipes) slot.store(0);
  if (g_installed > 0) {
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    g_installed = 0;
  }
}

// Installs the relay for both signals when this is the first foreground
// server; false with the cause when SIGTERM cannot be taken over.
bool acquire_handlers(std::string& failure) {
  static std::once_flag fork_watch;
  std::call_once(fork_watch, [] { (void)::pthread_atfork(nullptr, nullptr, forget_relay_in_child); });
  std::lock_guard lock(g_mu);
  if (g_installed++ > 0) return true;
  struct sigaction relay {};
  relay.sa_handler = relay_signal;
  sigemptyset(&relay.sa_mask);
  relay.sa_flags = SA_RESTART | SA_ONSTACK;
  if (::sigaction(SIGTERM, &relay, &g_previous_term) != 0) {
    failure = korvex_base::os_error_text(errno);
    --g_installed;
    return false;
  }
  if (::sigaction(SIGINT, &relay, &g_previous_int) != 0) {
    failure = korvex_base::os_error_text(errno);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    --g_installed;
    return false;
  }
  return true;
}

void release_handlers() {
  std::lock_guard lock(g_mu);
  if (--g_installed > 0) return;
  ::sigaction(SIGINT, &g_previous_int, nullptr);
  ::sigaction(SIGTERM, &g_previous_term, nullptr);
}

void watch(int read_fd, korvex_grpc::lifecycle::ShutdownTrigger trigger) {
  korvex_base::set_current_thread_name("korvex-signals");
  unsigned char byte = 0;
  for (;;) {
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;  // the server finished: the write end is closed
    break;
  }
  const auto pid = static_cast<std::int64_t>(::getpid());
  if (byte == SIGINT) {
    KVX_INFO(kTarget, "shutdown requested via SIGINT", korvex_base::log::field("pid", pid));
    trigger.trigger(kSigintReason);
  } else {
    KVX_INFO(kTarget, "shutdown requested via SIGTERM; stopping EnvServer", korvex_base::log::field("pid", pid));
    trigger.trigger(kSigtermReason);
  }
}

}  // namespace

ForegroundSignals::ForegroundSignals(korvex_grpc::lifecycle::ShutdownTrigger trigger) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "install SIGTERM handler: %s\n", korvex_base::os_error_text(errno).c_str());
    return;
  }
  // The handler must never block on a full pipe.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  for (std::size_t i = 0; i < g_pipes.size(); ++i) {
    int expected = 0;
    if (g_pipes[i].compare_exchange_strong(expected, fds[1] + 1)) {
      slot_ = static_cast<int>(i);
      break;
    }
  }
  std::string failure = "too many servers serving in the foreground";
  if (slot_ < 0 || !acquire_handlers(failure)) {
    std::fprintf(stderr, "install SIGTERM handler: %s\n", failure.c_str());
    if (slot_ >= 0) g_pipes[static_cast<std::size_t>(slot_)].store(0);
    slot_ = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  try {
    watcher_ = std::thread(watch, read_fd_, std::move(trigger));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "install SIGTERM handler: %s\n", e.what());
    g_pipes[static_cast<std::size_t>(slot_)].store(0);
    release_handlers();
    slot_ = -1;
    ::close(read_fd_);
    ::close(write_fd_);
  }
}

ForegroundSignals::~ForegroundSignals() {
  if (slot_ < 0) return;
  g_pipes[static_cast<std::size_t>(slot_)].store(0, std::memory_order_release);
  release_handlers();
  // The watcher reads end-of-file once the write end is gone.
  ::close(write_fd_);
  if (watcher_.joinable()) watcher_.join();
  ::close(read_fd_);
}

}  // namespace korvex::serve
