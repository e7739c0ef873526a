// Servers and clients across a fork. A forked child inherits copies of its
// parent's servers and clients whose threads, connections and runtimes stay
// with the parent: such objects refuse use with a clear error and are let go
// without being touched. New ones work in the child unless the parent had
// gRPC running when it forked, in which case their creation is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "korvex/process_fork.hpp"

namespace korvex_py {

// Held by each server, client and run from before it starts gRPC until it
// has let go of it: a fork once none is held waits for gRPC to end.
using korvex::process_fork::TransportUse;

// Registers the fork handlers (once) and raises RuntimeError when this
// process was forked while gRPC was running in its parent. `what` names the
// object being created ("a server", "a client").
void ensure_transport_usable(std::string_view what);

// Called by a close, without the interpreter lock, once it has let go of its
// connection: waits, at most a second, until the calls it let go of have
// released what they held of gRPC, so a process forked right after the close
// may use gRPC afresh.
void wait_for_released_calls();

// The process an object was made in.
class ProcessBound {
 public:
  ProcessBound();

  // True in a forked child of the process that made the object.
  bool inherited() const;
  // Raises RuntimeError "{what} was created in process {pid} and cannot be
  // used in process {pid}, which was forked from it; create a new one in this
  // process" when inherited.
  void ensure_owned(std::string_view what) const;

 private:
  std::uint64_t generation_;
  pid_t pid_;
};

}  // namespace korvex_py
