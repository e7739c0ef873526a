// Threads started ahead of a library call that starts threads of its own and
// cannot survive being refused one. librav1e panics (and the process dies)
// when its worker cannot start; SVT-AV1, refused a thread half way through
// starting an encoder, hangs for ever in the tear-down that follows. Where
// the process may start no more threads (a container's pids.max,
// RLIMIT_NPROC), both must be refused before they are called.
//
// Checking that threads could be had is not enough (another thread may take
// the last one between the check and the call), so the threads themselves
// are started first, parked, and handed to the library as it asks for them:
// its calls to pthread_create are routed here (its entry in the library's
// table of imported functions points at a router of ours), and, while a
// reserve is in scope on the calling thread, each is given a parked thread
// that runs what the library asked for. Everywhere else the call goes on to
// pthread_create as it would have.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace korvex_viewer::record {

enum class ThreadLibrary { Rav1e, SvtAv1 };

class ThreadReserve {
 public:
  // Routes `library`'s thread starts through here (once per process; a
  // forked child keeps its parent's routing), and starts `count` parked
  // threads for the calls into it that follow on this thread. The text of
  // the OS's refusal when a thread cannot be started, or when the library's
  // thread starts cannot be routed.
  static tl::expected<ThreadReserve, std::string> start(ThreadLibrary library, std::size_t count);

  ThreadReserve(ThreadReserve&&) noexcept;
  ThreadReserve& operator=(ThreadReserve&&) = delete;
  ThreadReserve(const ThreadReserve&) = delete;
  // Ends the threads the library did not take.
  ~ThreadReserve();

  struct State;

  // While a Scope lives, the calling thread's calls into the library take
  // their threads from the reserve.
  class Scope {
   public:
    explicit Scope(ThreadReserve& reserve);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    State* previous_;
  };

  // Threads the library took so far, and the thread starts it asked for once
  // the reserve was spent (each passed on to pthread_create).
  std::size_t taken() const;
  std::size_t beyond() const;
  // Whether one of those passed on was refused: the library met a thread it
  // could not start.
  bool refused() const;

 private:
  explicit ThreadReserve(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvex_viewer::record
