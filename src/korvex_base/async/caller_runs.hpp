// A thread that would only wait while another thread does a piece of work for
// it may do that work itself: no hand-over, no wake-up, and the work runs on
// the thread its caller chose. A local run's calling thread opens a
// `CallerRuns` scope while it drives the run; the model calls the run's tasks
// would hand to the blocking pool then run right there.
#pragma once

namespace korvex_base::async {

class CallerRuns {
 public:
  CallerRuns();
  ~CallerRuns();
  CallerRuns(const CallerRuns&) = delete;
  CallerRuns& operator=(const CallerRuns&) = delete;

  // Whether the calling thread is inside a scope.
  static bool here();

 private:
  bool outer_;
};

}  // namespace korvex_base::async
