// The Join session: one task per admitted Join stream that reads the requests
// in arrival order, has each answered by the dispatcher and queues the reply.
// On a lane endpoint, steps and resets naming lanes run as concurrent lane
// tasks; every other request first waits for them and then runs alone. When
// the stream ends the session settles the episodes still open and frees the
// Join slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "korvex_grpc/env/dispatch.hpp"
#include "korvex_grpc/env/environment.hpp"
#include "korvex_grpc/env/join_slot.hpp"
#include "korvex_grpc/env/join_stream.hpp"
#include "korvex_grpc/lifecycle/idle_shutdown.hpp"

namespace korvex_grpc::env {

// The environment operations a server's Join sessions are inside (a request
// being handled, from its start to its reply), so that a stop past its drain
// can tell a session that may never come back (inside one) from one that is
// only ending (its call cancelled or finished, its end still being told).
// Counting costs two atomic updates per request; only once watched does a
// start tell `on_watched_start`, the watcher's wake-up.
class SessionOperations {
 public:
  explicit SessionOperations(std::function<void()> on_watched_start)
      : on_watched_start_(std::move(on_watched_start)) {}
  SessionOperations(const SessionOperations&) = delete;
  SessionOperations& operator=(const SessionOperations&) = delete;

  // One operation, counted while this lives.
  class Inside {
   public:
    explicit Inside(SessionOperations* operations) : operations_(operations) {
      if (operations_ != nullptr) operations_->enter();
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    ~Inside() {
      if (operations_ != nullptr) operations_->inside_.fetch_sub(1);
    }

   private:
    SessionOperations* operations_;
  };

  // From now on every operation that starts wakes the watcher. A watcher that
  // checks any_inside() after this misses none: either it sees the count, or
  // the start sees the watch.
  void watch() { watched_.store(true); }
  bool any_inside() const { return inside_.load() > 0; }

 private:
  void enter() {
    inside_.fetch_add(1);
    if (watched_.load()) on_watched_start_();
  }

  std::atomic<std::size_t> inside_{0};
  std::atomic<bool> watched_{false};
  std::function<void()> on_watched_start_;
};

// Runs to the end of the stream: a client that closes its side, a close
// request answered, a client gone, a message that is not a JoinRequest, or a
// server shutting down. Ends the call itself (OK; InvalidArgument after an
// undecodable message; Unavailable when the server is shutting down).
// `stop`, if set, decides as handle_env_request's; `operations`, if set,
// counts the requests the session is handling.
asio::awaitable<void> run_join_session(JoinSlotGuard guard, std::shared_ptr<Environment> env, SharedTracker tracker,
                                       std::shared_ptr<JoinStream> stream,
                                       std::optional<lifecycle::ActivitySender> activity, bool lanes,
                                       StopEndedWorkers stop = {},
                                       std::shared_ptr<SessionOperations> operations = nullptr);

}  // namespace korvex_grpc::env
