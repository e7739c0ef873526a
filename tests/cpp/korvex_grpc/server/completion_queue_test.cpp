// A server's completion queue and its poller thread: every event's reaction
// runs on the poller thread, whether its wait was polling or asleep; stopping
// the queue runs the events already due before the thread ends, and leaves
// nothing of gRPC running.
#include "korvex_grpc/server/completion_queue.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

namespace korvex_grpc::server {
namespace {

using namespace std::chrono_literals;

// An event that records the threads that ran its reactions.
struct Probe final : CompletionTag {
  void proceed(bool) override {
    std::lock_guard lock(mu);
    ran_on.push_back(std::this_thread::get_id());
    done.notify_all();
  }

  // Fires once (an alarm due now) and waits for the reaction's thread.
  std::thread::id fire(grpc::ServerCompletionQueue* cq) {
    std::unique_lock lock(mu);
    const std::size_t before = ran_on.size();
    grpc::Alarm alarm;
    alarm.Set(cq, gpr_inf_past(GPR_CLOCK_MONOTONIC), this);
    done.wait(lock, [&] { return ran_on.size() > before; });
    return ran_on.back();
  }

  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu);
    return ran_on;
  }

  std::mutex mu;
  std::condition_variable done;
  std::vector<std::thread::id> ran_on;
};

// A started queue with its poller thread, behind a server without services.
struct Queue {
  Queue() {
    grpc::ServerBuilder builder;
    poller.cq = builder.AddCompletionQueue();
    server = builder.BuildAndStart();
    poller.start("kvx-test-poll");
  }
  ~Queue() { stop(); }
  void stop() {
    if (server) server->Shutdown();
    poller.stop();
  }

  CompletionPoller poller;
  std::unique_ptr<grpc::Server> server;
};

TEST(CompletionPollerTest, EveryEventRunsOnThePollerThreadWhetherItsWaitPolledOrSlept) {
  // Events close together find the poller thread polling; further apart,
  // asleep in the queue.
  struct Case {
    std::chrono::milliseconds gap;
  };
  const std::vector<Case> cases{{0ms}, {1ms}, {10ms}, {60ms}};
  Queue queue;
  Probe probe;
  const auto poller_thread = queue.poller.thread.get_id();
  for (const auto& c : cases) {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(c.gap);
      EXPECT_EQ(probe.fire(queue.poller.cq.get()), poller_thread) << "gap " << c.gap.count() << " ms, event " << i;
    }
  }
}

TEST(CompletionPollerTest, StoppingRunsTheEventsAlreadyDueThenEndsThePollerThread) {
  Queue queue;
  Probe probe;
  const auto poller_thread = queue.poller.thread.get_id();
  {
    // Due at once and not waited for: the stop below drains them.
    std::deque<grpc::Alarm> alarms(20);
    for (auto& alarm : alarms) alarm.Set(queue.poller.cq.get(), gpr_inf_past(GPR_CLOCK_MONOTONIC), &probe);
    queue.stop();
  }
  EXPECT_FALSE(queue.poller.thread.joinable());
  const auto threads = probe.threads();
  ASSERT_EQ(threads.size(), 20u);
  for (const auto& t : threads) EXPECT_EQ(t, poller_thread);
  // A second stop (the destructor's) finds nothing left to do.
  queue.stop();
}

TEST(CompletionPollerTest, AStoppedQueueHoldsNothingOfGrpc) {
  // Run alone (as ctest runs each test) nothing else holds gRPC; after other
  // tests in the same process something may.
  const bool held_by_others = grpc_is_initialized() != 0;
  {
    Queue queue;
    Probe probe;
    probe.fire(queue.poller.cq.get());
    queue.stop();
  }
  // A process forked after its servers are gone must be able to use gRPC.
  if (!held_by_others) EXPECT_EQ(grpc_is_initialized(), 0);
}

}  // namespace
}  // namespace korvex_grpc::server
