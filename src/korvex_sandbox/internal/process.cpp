/*
 * Runs one child program, collects both of its output streams and reports how it ended. The parent
 * spawns it with two pipes, reads them in one poll loop until both close, then waits for the exit
 * status. One deadline covers reading and waiting, and passing it kills the child's whole process
 * group. Start failures come back as error codes; a non-zero exit, a signal or a timeout is
 * described in Finished instead.
 */
#include "korvex_sandbox/internal/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "korvex_base/text.hpp"

extern char** environ;

namespace korvex_sandbox::internal {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::error_code last_error() { return {errno, std::system_category()}; }

// Both ends must be empty on entry, since their descriptors are overwritten without being closed.
// Close-on-exec keeps the originals out of the child; the copies made by dup2 do not inherit the
// flag.
tl::expected<void, std::error_code> make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(last_error());
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return {};
}

// The inherited environment with the command's variables replacing any of the same name.
std::vector<std::string> environment_for(const Command& c) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : c.env) {
      // The '=' must follow the name directly: for the name LANG, "LANGUAGE=en" has 'U' at index 4
      // and is kept.
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : c.env) env.push_back(name + "=" + value);
  return env;
}

// The result points into the strings' own buffers, so `texts` must outlive it and stay unchanged.
// The extra null ends the array, as the spawn call requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

tl::expected<Finished, std::error_code> run(const Command& c) {
  // A missing working folder would fail the spawn with the same code as a
  // missing program; tell the two apart before spawning.
  if (c.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*c.cwd, ec)) return tl::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  Fd out_r, out_w, err_r, err_w;
  if (auto r = make_pipe(out_r, out_w); !r) return tl::unexpected(r.error());
  if (auto r = make_pipe(err_r, err_w); !r) return tl::unexpected(r.error());

  SpawnActions sp;
  // Standard input is empty, so a child that tries to read an answer gets end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&sp.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sp.actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&sp.actions, err_w.fd, 2);
  std::string cwd;
  if (c.cwd) {
    cwd = c.cwd->string();
    posix_spawn_file_actions_addchdir_np(&sp.actions, cwd.c_str());
  }
  // A group of its own, so that a time limit also ends the helpers it starts
  // (git runs its transports as separate programs).
  posix_spawnattr_setpgroup(&sp.attr, 0);
  // Without this flag the group set above is ignored and the kills on -pid would not reach the
  // child's group.
  posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(c.args.size() + 1);
  argv_texts.push_back(c.program);
  argv_texts.insert(argv_texts.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_texts = environment_for(c);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, c.program.c_str(), &sp.actions, &sp.attr, argv.data(), envp.data());
  // posix_spawnp returns its error number directly, so errno is not used here.
  if (rc != 0) return tl::unexpected(std::error_code(rc, std::system_category()));
  // The parent must drop its write ends, or the reads below would never see end of file.
  out_w.reset();
  err_w.reset();

  std::string out_bytes, err_bytes;
  auto deadline = korvex_base::deadline_after(c.time_limit);
  bool timed_out = false;
  char buf[65536];
  // Both pipes are drained together, because a child blocked on a full error pipe would never
  // finish its output. A closed end has descriptor -1, which poll ignores.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The added millisecond makes up for truncation: 250.7 ms left becomes 250 and waits 251,
      // not waking early. Longer waits are cut to 60 seconds and the loop goes round again.
      // Without a deadline, -1 waits for an event.
      wait_ms = left.count() > 60'000 ? 60'000 : static_cast<int>(left.count()) + 1;
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);  // cannot watch it any more; do not leave it running unwatched
      break;
    }
    Fd* ends[2] = {&out_r, &err_r};
    std::string* sinks[2] = {&out_bytes, &err_bytes};
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data must reach read as well, since its 0 is what closes the end and
      // lets the loop finish.
      if (ends[i]->fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(ends[i]->fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ends[i]->reset();
      }
    }
  }
  if (timed_out) ::kill(-pid, SIGKILL);

  // The program may close its output and keep running; the limit holds for
  // the wait as well.
  int status = 0;
  for (;;) {
    // After a timeout the group has been killed, so a blocking wait is used; otherwise the child
    // is polled about every 5 ms so the deadline can be checked.
    pid_t w = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      // The value -1 marks that no status was obtained, so neither exit code nor signal is filled
      // in below.
      status = -1;
      break;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    ::usleep(5000);
  }
  Finished f;
  f.timed_out = timed_out;
  f.success = !timed_out && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (status != -1 && WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
  if (status != -1 && WIFSIGNALED(status)) f.signal = WTERMSIG(status);
  // Decoding waits until all bytes are together, since a read may split a multi-byte character.
  f.out = korvex_base::decode_utf8_lossy(out_bytes);
  f.err = korvex_base::decode_utf8_lossy(err_bytes);
  return f;
}

}  // namespace korvex_sandbox::internal
