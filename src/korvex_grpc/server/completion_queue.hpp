// The completion-queue plumbing of the servers on gRPC's asynchronous API:
// every operation is given a CompletionTag, and one poller thread of the
// server's own reads every completion and runs its reaction. Reactions never
// wait.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

namespace korvex_grpc::server {

// An event on a server's completion queue: the poller hands each one to its tag.
struct CompletionTag {
  virtual void proceed(bool ok) = 0;

 protected:
  ~CompletionTag() = default;
};

// A server's completion queue and the named thread that polls it.
struct CompletionPoller {
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::thread thread;

  CompletionPoller() = default;
  ~CompletionPoller() { stop(); }
  CompletionPoller(const CompletionPoller&) = delete;
  CompletionPoller& operator=(const CompletionPoller&) = delete;

  // Throws std::system_error when the thread cannot be started.
  void start(std::string thread_name);
  // After the server has shut down and nothing can start an operation on
  // the queue any more: shuts the queue down and joins the thread once it
  // has drained the queue.
  void stop();
  // Shuts down and drains a queue whose server never started.
  void discard();
};

}  // namespace korvex_grpc::server
