// The owner of the threads that must be free to outlive whoever starts them.
//
// Most threads are joined by the object that started them. A few cannot be:
// the last owner of a runtime may let go on one of the runtime's own threads
// (a thread cannot join itself); a stand-in or a lane may be let go on its own
// thread, in a call it runs, and a Join call's pump holds the call, whose last
// owner may be let go on the pump itself; a close that outlived its timeout is
// waited for in the background so serving returns at the timeout; a
// short-lived call (a connection watch, a handshake or shutdown call) must not
// block a caller that stopped waiting for it; a running environment server
// that is dropped, and a viewer page or a recording let go unfinished,
// complete after their owner has gone, possibly after the host interpreter's
// exit. Those threads are started here. This
// registry lives for the whole process (it is never destroyed, so a thread
// still ending at exit never finds it gone); it names each thread, holds its
// record while it runs, and tells whoever cares when the thread has let go
// of everything it was given.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvex_base {

class ProcessThreads {
 public:
  // Ready once the body has returned and everything it held is destroyed.
  using Ended = std::shared_future<void>;

  // Runs `body` on a new thread named `name` (an empty name keeps the name
  // the thread inherits from its starter). Throws std::system_error, as
  // std::thread does, when the OS refuses a thread; the body is then
  // destroyed unrun.
  template <typename F>
  static Ended start(std::string name, F body) {
    return start_body(std::move(name), std::make_unique<BodyOf<F>>(std::move(body)));
  }

  // The names of the threads started here that are still running, in the
  // order they started.
  static std::vector<std::string> running();

 private:
  struct Body {
    virtual ~Body() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct BodyOf final : Body {
    explicit BodyOf(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };

  static Ended start_body(std::string name, std::unique_ptr<Body> body);
};

// The ids of every thread of the process, sorted, none left out that ran
// throughout the call. One walk of /proc/self/task made while threads end can
// stop early: the kernel goes on from the thread it listed last, and when
// that thread has ended meanwhile the walk stops there, leaving out threads
// still running (those started after it). So a walk counts only when it found
// as many threads as the process counted just before it and just after it,
// and the same threads as the walk before it. While threads keep starting and
// ending for longer than 10 s, every id seen since the call began is
// returned: a thread that ended since is listed rather than a running one
// left out.
std::vector<pid_t> process_thread_ids();

}  // namespace korvex_base
