// The process-wide restore record is plain data read by signal handlers, so
// it is only touched with async-signal-safe calls (tcsetattr, write). One
// terminal at a time holds it; a second viewer in the same process finds the
// terminal taken and comes up without it.
#include "korvex_viewer/terminal/internal/raw_mode.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvex_viewer::terminal::internal {

namespace {

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kMainScreen[] = "\x1b[?1049l";

struct RestoreRecord {
  std::atomic<bool> active{false};
  int fd = -1;
  termios saved{};
};

RestoreRecord g_restore;

// Signals after which the process goes on only when someone handles them.
constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals after which it does not go on at all.
constexpr std::array kFatalSignals = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct SavedAction {
  int signal = 0;
  struct sigaction action {};
};
std::array<SavedAction, kStopSignals.size() + kFatalSignals.size()> g_previous;

bool write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Async-signal-safe; runs at most once per raw-mode period.
void restore_now() {
  if (!g_restore.active.exchange(false)) return;
  const int saved_errno = errno;
  if (write_all(kShowCursor, sizeof kShowCursor - 1)) (void)write_all(kMainScreen, sizeof kMainScreen - 1);
  (void)::tcsetattr(g_restore.fd, TCSANOW, &g_restore.saved);
  errno = saved_errno;
}

const SavedAction* previous_for(int sig) {
  for (const SavedAction& s : g_previous)
    if (s.signal == sig) return &s;
  return nullptr;
}

bool is_fatal(int sig) {
  for (int f : kFatalSignals)
    if (f == sig) return true;
  return false;
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const SavedAction* prev = previous_for(sig);
  const bool default_action = prev == nullptr || (!(prev->action.sa_flags & SA_SIGINFO) &&
                                                  prev->action.sa_handler == SIG_DFL);
  const bool ignored = prev != nullptr && !(prev->action.sa_flags & SA_SIGINFO) && prev->action.sa_handler == SIG_IGN;
  // Put the terminal back before the process dies; a signal someone handles
  // (Python's SIGINT, say) leaves the display running.
  if (is_fatal(sig) || default_action) restore_now();
  if (ignored) return;
  if (default_action) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);  // delivered, with the default action, once this handler returns
    return;
  }
  if (prev->action.sa_flags & SA_SIGINFO) {
    prev->action.sa_sigaction(sig, info, context);
  } else {
    prev->action.sa_handler(sig);
  }
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::size_t i = 0;
    auto install = [&](int sig) {
      struct sigaction ours {};
      ours.sa_sigaction = on_signal;
      ours.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&ours.sa_mask);
      g_previous[i].signal = sig;
      ::sigaction(sig, &ours, &g_previous[i].action);
      ++i;
    };
    for (int sig : kStopSignals) install(sig);
    for (int sig : kFatalSignals) install(sig);
    std::atexit(restore_now);
  });
}

}  // namespace

std::unique_ptr<RawMode> RawMode::enter() {
  if (::isatty(STDOUT_FILENO) != 1) return nullptr;
  int fd = STDIN_FILENO;
  bool owns = false;
  if (::isatty(STDIN_FILENO) != 1) {
    fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    owns = true;
  }
  auto give_up = [&] {
    if (owns) ::close(fd);
    return nullptr;
  };
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return give_up();
  if (g_restore.active.load()) return give_up();

  install_handlers_once();
  termios raw = saved;
  ::cfmakeraw(&raw);
  g_restore.fd = fd;
  g_restore.saved = saved;
  g_restore.active.store(true);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0 || !write_all(kEnter, sizeof kEnter - 1)) {
    g_restore.active.store(false);
    (void)::tcsetattr(fd, TCSANOW, &saved);
    return give_up();
  }
  return std::unique_ptr<RawMode>(new RawMode(fd, owns, saved));
}

RawMode::RawMode(int fd, bool owns_fd, const termios& saved) : fd_(fd), owns_fd_(owns_fd), saved_(saved) {}

RawMode::~RawMode() {
  restore_now();
  if (owns_fd_) ::close(fd_);
}

}  // namespace korvex_viewer::terminal::internal
