// Abseil's deadlock detection off, once per process.
#include "korvex_grpc/lock_checks.hpp"

#include <mutex>

#include <absl/synchronization/mutex.h>

namespace korvex_grpc {

void turn_off_lock_order_checks() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace korvex_grpc
