// What a process forked from one that used gRPC inherits: gRPC's state with
// none of the threads that run it, and the poller gRPC keeps for the life of
// a process. A child forked while gRPC was running in its parent must not
// touch gRPC at all; one forked while gRPC was idle (or before it was ever
// used) gets a poller of its own and starts gRPC afresh.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvex_grpc {

// Registers the fork handlers, once per process. Call before the first use
// of gRPC in this process.
void watch_forks();

// True in a process forked (directly or through its ancestors) while gRPC
// was running in its parent, or whose poller could not be made its own.
bool transport_inherited_from_parent();

namespace detail {
// Bumped by the child's fork handler, on the only thread the child has then:
// a relaxed load sees it on that thread and on every thread started after.
extern constinit std::atomic<std::uint64_t> g_fork_generation;
}  // namespace detail

// 0 in the process that registered the handlers, and one more in each
// forked child: what a process made carries the number of the process that
// made it. Inline, a relaxed load: read on every call into Python.
inline std::uint64_t fork_generation() { return detail::g_fork_generation.load(std::memory_order_relaxed); }

// Marks a server, client or run of this process that uses gRPC, from before
// it starts gRPC until it has let go of it (closed, shut down, returned).
// While none is marked, gRPC still running is gRPC ending (the connections
// and threads of the last one going away), which a fork waits for, a moment
// at most, so that its child may start gRPC afresh. A fork while one is
// marked goes ahead at once, and its child may not use gRPC.
class TransportUse {
 public:
  TransportUse();
  ~TransportUse();
  TransportUse(const TransportUse&) = delete;
  TransportUse& operator=(const TransportUse&) = delete;

 private:
  // A mark copied into a forked child marks nothing there.
  std::uint64_t generation_;
};

// Marks a client call its owner has let go of, from then until everything
// of gRPC it held is gone: its pump may hold it a moment after the close
// that let it go returned, and until then gRPC keeps running (a process
// forked meanwhile could not use it).
class LetGoCall {
 public:
  LetGoCall();
  ~LetGoCall();
  LetGoCall(const LetGoCall&) = delete;
  LetGoCall& operator=(const LetGoCall&) = delete;
};

// Waits until every call let go of has released what it held, or until
// `until`; true when none is left.
bool wait_for_let_go_calls(std::chrono::steady_clock::time_point until);

}  // namespace korvex_grpc
