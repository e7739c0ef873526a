// Waiting on a completion queue by polling it for a short while before
// sleeping. Waking a sleeping thread costs tens of microseconds, on a virtual
// machine more than a whole exchange on a local socket; a thread that expects
// its next event soon (a blocking client awaiting its answer, a lane thread
// awaiting the next request of a client that steps in a loop) polls instead
// and sleeps only once the budget has passed. A wait that outlasts the budget
// turns polling off for kQuiet, so a slow peer or an idle stream costs one
// budget of polling in that time. Only on machines with at
// least kMinCpus processors the process may run on: with fewer, polling
// would take the processor its peer needs.
#pragma once

#include <chrono>

#include <grpcpp/grpcpp.h>

namespace korvex_grpc {

class SpinWait {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::microseconds kBudget{250};
  static constexpr std::chrono::milliseconds kQuiet{50};
  static constexpr unsigned kMinCpus = 4;

  // One event from `cq` or its end, or TIMEOUT at `until`. One thread at a
  // time per SpinWait.
  grpc::CompletionQueue::NextStatus next(grpc::CompletionQueue& cq, void** tag, bool* ok, Clock::time_point until);

  // Whether the next wait would poll before sleeping.
  bool polls_first(Clock::time_point now) const;

 private:
  Clock::time_point quiet_until_{};
};

}  // namespace korvex_grpc
