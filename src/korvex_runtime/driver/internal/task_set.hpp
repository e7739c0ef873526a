// The route's environment tasks: each step or reset runs as its own task on
// a strand of its own (or on the executor itself, when that runs one thing at
// a time) and sends its outcome back over one channel, which the route's loop
// reads when it selects. At most one task per group.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>
#include <tl/expected.hpp>

#include "korvex_base/async/unbounded_channel.hpp"
#include "korvex_base/duration.hpp"
#include "korvex_runtime/driver/sides.hpp"
#include "korvex_runtime/error.hpp"

namespace korvex_runtime::driver {

struct StepOutcome {
  std::shared_ptr<EnvSide> env;
  tl::expected<RuntimeEnvStep, RuntimeError> result;
  korvex_base::Duration elapsed;  // from just before the environment call
  std::size_t group = 0;
  std::uint64_t request_bytes = 0;
};

struct ResetOutcome {
  std::shared_ptr<EnvSide> env;
  tl::expected<RuntimeEnvReset, RuntimeError> result;
  korvex_base::Duration elapsed;
  std::size_t group = 0;
  std::uint64_t request_bytes = 0;
  bool initial = false;  // the group's first reset of the route
};

using EnvOutcome = std::variant<StepOutcome, ResetOutcome>;

// A task that ended without its outcome: it threw, or it was stopped.
struct TaskFailed {
  std::string description;
};

using TaskResult = std::variant<EnvOutcome, TaskFailed>;

class TaskSet {
  struct Item;

 public:
  // Wakes the route's loop from its wait for results without delivering
  // one: how a grouped predict's answer and a cancellation reach it.
  class Waker {
   public:
    void wake() const;

   private:
    friend class TaskSet;
    explicit Waker(korvex_base::async::UnboundedSender<Item> tx) : tx_(std::move(tx)) {}
    korvex_base::async::UnboundedSender<Item> tx_;
  };

  explicit TaskSet(asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Aborts whatever is still running.
  ~TaskSet();

  void spawn(asio::awaitable<EnvOutcome> task);
  bool empty() const { return running_.empty(); }
  std::size_t size() const { return running_.size(); }
  // A finished task's result, if one is waiting. Wake-ups and the results
  // of aborted tasks are dropped on the way.
  std::optional<TaskResult> try_next();
  // Completes once a result or a wake-up is waiting (taking nothing).
  asio::awaitable<void> ready();
  Waker waker() const { return Waker(tx_); }
  // Tells every running task to stop at its next wait; their results are
  // dropped unread.
  void abort_all();

 private:
  struct Item {
    std::uint64_t id;
    TaskResult result;
  };
  // The id of a wake-up: no task has it.
  static constexpr std::uint64_t kWakeId = ~std::uint64_t{0};
  struct Running {
    asio::any_io_executor strand;  // the task's own strand, or the executor when it runs serially
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  asio::any_io_executor executor_;
  korvex_base::async::UnboundedSender<Item> tx_;
  korvex_base::async::UnboundedReceiver<Item> rx_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Running> running_;
};

}  // namespace korvex_runtime::driver
