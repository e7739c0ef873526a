// Refusals of inherited servers and clients, and of gRPC in a child forked
// while its parent ran it.
#include "korvex_py/support/fork_guard.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "korvex/process_fork.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

// The handlers are registered before the check, so a call that ends in the refusal still leaves
// later forks counted.
void ensure_transport_usable(std::string_view what) {
  korvex::process_fork::watch_forks();
  if (!korvex::process_fork::transport_inherited_from_parent()) return;
  raise_runtime_error(fmt::format(
      "cannot create {} in process {}: it was forked while korvex servers or clients were running in its parent, "
      "and gRPC cannot be used after such a fork; start child processes with the 'spawn' or 'forkserver' method of "
      "multiprocessing, or fork before the parent creates its servers and clients",
      what, static_cast<long long>(::getpid())));
}

// The result is dropped: calls still unreleased at the deadline raise nothing, and the caller goes
// on. The deadline is on the steady clock, so a change of the system time does not stretch it.
void wait_for_released_calls() {
  (void)korvex::process_fork::wait_for_let_go_calls(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

ProcessBound::ProcessBound() : generation_(korvex::process_fork::fork_generation()), pid_(::getpid()) {}

// Compares generations, not process ids, since the system may give an ended process's id to a
// later descendant. The comparison holds only for forks made after watch_forks() has run.
bool ProcessBound::inherited() const { return korvex::process_fork::fork_generation() != generation_; }

// The stored pid serves only this message; inherited() alone decides.
void ProcessBound::ensure_owned(std::string_view what) const {
  if (!inherited()) return;
  raise_runtime_error(fmt::format(
      "{} was created in process {} and cannot be used in process {}, which was forked from it; create a new one "
      "in this process",
      what, static_cast<long long>(pid_), static_cast<long long>(::getpid())));
}

}  // namespace korvex_py
