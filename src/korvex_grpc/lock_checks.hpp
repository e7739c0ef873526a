// Abseil's lock-order checks, turned off for the process. Debian builds
// abseil without NDEBUG, which leaves its Mutex deadlock detection on: every
// lock gRPC takes is then recorded in one process-wide graph under a global
// lock, on every step of every stream. It is a debugging aid that release
// builds of gRPC never pay for.
#pragma once

namespace korvex_grpc {

// Turns the checks off once; every server and channel calls it before it
// starts. Only the graph bookkeeping goes: locks behave as before.
void turn_off_lock_order_checks();

}  // namespace korvex_grpc
