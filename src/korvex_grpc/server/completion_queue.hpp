// The completion-queue plumbing of the servers on gRPC's asynchronous API:
// every operation is given a CompletionTag, and one poller thread of the
// server's own runs each completion's reaction. Reactions never wait.
//
// A thread that would otherwise sleep until the poller hands it work (a lane
// thread waiting for its next request) may stand in for the poller through
// `idle_poller()`: the poller thread then steps aside, and a request reaches
// the thread that runs it without waking a second one.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "korvex_base/async/idle_poller.hpp"

namespace korvex_grpc::server {

// An event on a server's completion queue: the poller hands each one to its tag.
struct CompletionTag {
  virtual void proceed(bool ok) = 0;

 protected:
  ~CompletionTag() = default;
};

class PollGate;

// A server's completion queue and the named thread that polls it.
struct CompletionPoller {
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::thread thread;

  CompletionPoller();
  ~CompletionPoller();
  CompletionPoller(const CompletionPoller&) = delete;
  CompletionPoller& operator=(const CompletionPoller&) = delete;

  // Throws std::system_error when the thread cannot be started.
  void start(std::string thread_name);
  // After the server has shut down and nothing can start an operation on
  // the queue any more. A thread standing in is out of the queue on return,
  // and polling through idle_poller() fails from then on.
  void stop();
  // Shuts down and drains a queue whose server never started.
  void discard();

  // Lets an idle thread poll this queue in the poller thread's place. Valid
  // for as long as anyone holds it; it stops offering polls once the queue is
  // stopped.
  std::shared_ptr<korvex_base::async::IdlePoller> idle_poller() const;

 private:
  std::shared_ptr<PollGate> gate_;
};

}  // namespace korvex_grpc::server
