// A server's completion queue with a thread standing in for its poller: the
// events go to the stand-in while it polls and back to the poller thread once
// it stands down; a wake cuts its poll short; stopping the queue ends a poll
// in progress and every later one.
#include "korvex_grpc/server/completion_queue.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <gtest/gtest.h>

namespace korvex_grpc::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An event that records the thread that ran its reaction.
struct Probe final : CompletionTag {
  void proceed(bool) override {
    std::lock_guard lock(mu);
    ran_on = std::this_thread::get_id();
    ++runs;
    done.notify_all();
  }

  // Fires once (an alarm due now) and waits for the reaction's thread.
  std::thread::id fire(grpc::ServerCompletionQueue* cq) {
    std::unique_lock lock(mu);
    const int before = runs;
    grpc::Alarm alarm;
    alarm.Set(cq, gpr_inf_past(GPR_CLOCK_MONOTONIC), this);
    done.wait(lock, [&] { return runs > before; });
    return ran_on;
  }

  std::mutex mu;
  std::condition_variable done;
  std::thread::id ran_on;
  int runs = 0;
};

// A started queue with its poller thread, behind a server without services.
struct Queue {
  Queue() {
    grpc::ServerBuilder builder;
    poller.cq = builder.AddCompletionQueue();
    server = builder.BuildAndStart();
    poller.start("kvx-test-poll");
    gate = poller.idle_poller();
  }
  ~Queue() { stop(); }
  void stop() {
    if (server) server->Shutdown();
    poller.stop();
  }

  CompletionPoller poller;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<korvex_base::async::IdlePoller> gate;
};

// A thread that stands in until told to stand down, then ends.
struct StandIn {
  explicit StandIn(korvex_base::async::IdlePoller& gate)
      : thread([this, &gate] {
          id.set_value(std::this_thread::get_id());
          while (!leave.load()) {
            if (!gate.poll_until(Clock::now() + 50ms)) {
              refused.store(true);
              std::this_thread::sleep_for(1ms);
            }
          }
          gate.stand_down();
        }) {}
  ~StandIn() {
    leave.store(true);
    thread.join();
  }

  std::promise<std::thread::id> id;
  std::atomic<bool> leave{false};
  std::atomic<bool> refused{false};
  std::thread thread;
};

TEST(CompletionPollerTest, EventsRunOnTheStandInWhileItPollsAndOnThePollerOnceItStandsDown) {
  Queue queue;
  Probe probe;
  auto* cq = queue.poller.cq.get();
  const auto poller_thread = queue.poller.thread.get_id();
  EXPECT_EQ(probe.fire(cq), poller_thread);
  {
    StandIn stand_in(*queue.gate);
    const auto stand_in_thread = stand_in.id.get_future().get();
    // The poller thread may take a few events while it is being driven out;
    // from the first one the stand-in takes, the stand-in takes them all.
    int tries = 0;
    while (probe.fire(cq) != stand_in_thread) ASSERT_LT(++tries, 200);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(probe.fire(cq), stand_in_thread);
    EXPECT_FALSE(stand_in.refused.load());
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(probe.fire(cq), poller_thread);
}

TEST(CompletionPollerTest, OneThreadStandsInAtATime) {
  Queue queue;
  Probe probe;
  StandIn first(*queue.gate);
  const auto first_thread = first.id.get_future().get();
  int tries = 0;
  while (probe.fire(queue.poller.cq.get()) != first_thread) ASSERT_LT(++tries, 200);
  auto second = std::async(std::launch::async, [&] { return queue.gate->poll_until(Clock::now() + 10s); });
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(second.get());
}

TEST(CompletionPollerTest, AWakeEndsAPollBeforeItsTime) {
  Queue queue;
  // Asked before the poll starts, the wake is kept for it; asked while it
  // waits, it ends the wait.
  queue.gate->wake();
  EXPECT_TRUE(queue.gate->poll_until(Clock::now() + 60s));
  queue.gate->stand_down();
  std::promise<void> entering;
  auto poll = std::async(std::launch::async, [&] {
    entering.set_value();
    const auto start = Clock::now();
    const bool polled = queue.gate->poll_until(start + 60s);
    queue.gate->stand_down();
    return polled && Clock::now() - start < 30s;
  });
  entering.get_future().wait();
  std::this_thread::sleep_for(20ms);
  queue.gate->wake();
  ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(poll.get());
}

TEST(CompletionPollerTest, StoppingTheQueueEndsThePollInProgressAndRefusesLaterOnes) {
  Queue queue;
  std::promise<void> entering;
  auto poll = std::async(std::launch::async, [&] {
    entering.set_value();
    // Polls until the queue refuses: only its end can stop this loop.
    while (queue.gate->poll_until(Clock::now() + 60s)) {
    }
    return true;
  });
  entering.get_future().wait();
  std::this_thread::sleep_for(20ms);
  queue.stop();
  ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(poll.get());
  EXPECT_FALSE(queue.gate->poll_until(Clock::now() + 60s));
}

TEST(CompletionPollerTest, AGateHeldPastItsQueuesEndHoldsNothingOfGrpc) {
  // Run alone (as ctest runs each test) nothing else holds gRPC; after other
  // tests in the same process something may.
  const bool held_by_others = grpc_is_initialized() != 0;
  std::shared_ptr<korvex_base::async::IdlePoller> gate;
  {
    Queue queue;
    gate = queue.gate;
    // A wake arms the gate's alarm while a stand-in polls.
    StandIn stand_in(*gate);
    stand_in.id.get_future().wait();
    gate->wake();
    queue.stop();
  }
  // A lane may keep the gate long after its server is gone; gRPC must not
  // stay running for it (a process forked then could not use gRPC).
  if (!held_by_others) EXPECT_EQ(grpc_is_initialized(), 0);
  EXPECT_FALSE(gate->poll_until(Clock::now() + 10ms));
}

}  // namespace
}  // namespace korvex_grpc::server
