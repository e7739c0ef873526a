// The calls of a server whose gRPC objects are still alive: the server's
// completion queue may only be shut down once there are none, since a call's
// reactions still start operations on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace korvex_grpc::server {

struct LiveCalls {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t live = 0;

  // One call, counted for as long as this lives.
  class Counted {
   public:
    explicit Counted(std::shared_ptr<LiveCalls> calls) : calls_(std::move(calls)) {
      std::lock_guard lock(calls_->mu);
      ++calls_->live;
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() {
      std::lock_guard lock(calls_->mu);
      --calls_->live;
      calls_->changed.notify_all();
    }

   private:
    std::shared_ptr<LiveCalls> calls_;
  };

  void wait_none() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return live == 0; });
  }
};

}  // namespace korvex_grpc::server
