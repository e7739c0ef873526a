// Waiting on a completion queue by polling it for a short while before
// sleeping. Waking a sleeping thread costs tens of microseconds, on a virtual
// machine more than a whole exchange on a local socket. A thread whose waits
// follow each other closely (a blocking client stepping in a loop, the server
// thread reading such a client's requests) expects its next event soon: it
// polls, and sleeps only once the budget has passed. A wait that starts long
// after the last one ended sleeps at once: a caller at a slow pace gains
// nothing from polling, and its polling would take processor time its peer
// needs. So does a wait for one of several answers in flight following waits
// that came within the budget but late (lanes whose every answer waits on a
// simulator): each would cost nearly its whole length in polling to save one
// wake-up that the other answers' work hides anyway.
//
// The numbers and rules (budget, pauses, the processors polling needs) are
// korvex_base::async::PollPolicy's, shared with every other polling wait of
// the process; this applies them to a gRPC completion queue.
#pragma once

#include <chrono>

#include <grpcpp/grpcpp.h>

#include "korvex_base/async/poll_policy.hpp"

namespace korvex_grpc {

class SpinWait {
 public:
  using Clock = std::chrono::steady_clock;
  using Policy = korvex_base::async::PollPolicy;

  // One event from `cq` or its end, or TIMEOUT at `until`. One thread at a
  // time per SpinWait. `overlapped`: the caller waits for several answers at
  // once, so a late wake-up for one is hidden by the others' work; only such
  // waits stop polling while their recent waits were long ones (a single
  // answer's wait is the whole round trip's latency, and polling pays there
  // even at a millisecond).
  grpc::CompletionQueue::NextStatus next(grpc::CompletionQueue& cq, void** tag, bool* ok, Clock::time_point until,
                                         bool overlapped = false);

  // Whether a wait starting at `now` would poll before sleeping.
  bool polls_first(Clock::time_point now, bool overlapped = false) const;

 private:
  Clock::time_point paused_until_{};
  Clock::duration pause_ = Policy::kShortestPause;
  Clock::time_point last_miss_{};
  Clock::time_point last_end_{};
  unsigned hits_ = 0;  // hits in a row
  Clock::time_point start_{};  // the current wait's start
  Clock::duration typical_{};  // the length of recent waits within the budget, averaged

  grpc::CompletionQueue::NextStatus finish(grpc::CompletionQueue::NextStatus status);
};

}  // namespace korvex_grpc
