// Waiting on a completion queue by polling it for a short while before
// sleeping. Waking a sleeping thread costs tens of microseconds, on a virtual
// machine more than a whole exchange on a local socket. A thread whose waits
// follow each other closely (a blocking client stepping in a loop, the server
// thread reading such a client's requests) expects its next event soon: it
// polls, and sleeps only once the budget has passed. A wait that starts long
// after the last one ended sleeps at once: a caller at a slow pace gains
// nothing from polling, and its polling would take processor time its peer
// needs.
//
// A miss (no event within the budget) after a long run of hits is a peer
// held up once, and polling goes on. Other misses pause polling once the
// wait has ended: for kShortestPause, and for twice the previous pause when
// the misses come close together, up to kLongestPause (a peer whose pace is
// slower than polling pays for, or an idle stream, which then costs one
// budget of polling per pause). Only on machines with at least kMinCpus
// processors the process may run on, and by at most one thread of the process
// per kMinCpus processors at a time.
#pragma once

#include <chrono>

#include <grpcpp/grpcpp.h>

namespace korvex_grpc {

class SpinWait {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::microseconds kBudget{250};
  static constexpr std::chrono::microseconds kShortestPause{250};
  static constexpr std::chrono::milliseconds kLongestPause{1000};
  // Misses closer together than this plus four pauses lengthen the pause.
  static constexpr std::chrono::milliseconds kSettle{20};
  // Hits in a row after which a miss does not pause polling.
  static constexpr unsigned kSteadyHits = 16;
  // A wait starting later than this after the last one ended sleeps at once.
  static constexpr std::chrono::microseconds kLoopGap{500};
  static constexpr unsigned kMinCpus = 4;

  // One event from `cq` or its end, or TIMEOUT at `until`. One thread at a
  // time per SpinWait.
  grpc::CompletionQueue::NextStatus next(grpc::CompletionQueue& cq, void** tag, bool* ok, Clock::time_point until);

  // Whether a wait starting at `now` would poll before sleeping.
  bool polls_first(Clock::time_point now) const;

 private:
  Clock::time_point paused_until_{};
  Clock::duration pause_ = kShortestPause;
  Clock::time_point last_miss_{};
  Clock::time_point last_end_{};
  unsigned hits_ = 0;  // hits in a row

  grpc::CompletionQueue::NextStatus finish(grpc::CompletionQueue::NextStatus status);
};

}  // namespace korvex_grpc
