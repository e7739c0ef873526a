// Events a thread may poll while it has nothing else to do, in place of the
// thread that normally receives them: the work they bring then starts on the
// thread that runs it, with no hand-off between two sleeping threads.
#pragma once

#include <chrono>

namespace korvex_base::async {

class IdlePoller {
 public:
  virtual ~IdlePoller() = default;

  // Polls until one event was handled, `until` has passed or wake() was
  // called, handing what arrives to its usual reactions on this thread. The
  // calling thread stays the one that polls until it calls stand_down(). False,
  // without waiting, when another thread stands in already or polling has
  // ended; the caller then sleeps on its own queue.
  virtual bool poll_until(std::chrono::steady_clock::time_point until) = 0;

  // The calling thread has work of its own: the events go back to their own
  // thread. Does nothing on a thread that does not stand in.
  virtual void stand_down() = 0;

  // Makes the standing-in thread's current or next poll_until return soon.
  virtual void wake() = 0;
};

}  // namespace korvex_base::async
