// Close hooks under their time limit.
#include "korvex/serve/close_hook.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "korvex_base/async/block_on.hpp"
#include "korvex_base/process_threads.hpp"
#include "korvex_grpc/lifecycle/close_timeout.hpp"

namespace korvex::serve {

using korvex_base::Duration;
using korvex_base::async::Runtime;

namespace {

// Fires once the close hook's coroutine is gone, whether it finished or was
// dropped.
class HookEnd {
 public:
  HookEnd() : done_(std::make_shared<std::promise<void>>()) {}
  HookEnd(HookEnd&& o) noexcept : done_(std::move(o.done_)) {}
  HookEnd& operator=(HookEnd&&) = delete;
  ~HookEnd() {
    if (done_) done_->set_value();
  }
  std::shared_future<void> future() const { return done_->get_future().share(); }

 private:
  std::shared_ptr<std::promise<void>> done_;
};

// The frame owns the hook (and so whatever its captures own) and the end
// marker, for as long as the coroutine lives.
asio::awaitable<CloseResult> run_owned(std::shared_ptr<CloseHook> hook, HookEnd end) { co_return co_await (*hook)(); }

}  // namespace

HookOutcome run_close_hook(Runtime& runtime, Duration timeout, CloseHook hook, LateCloseText late) {
  HookEnd end;
  std::shared_future<void> ended = end.future();
  HookOutcome out;
  out.outcome = korvex_base::async::block_on(
      runtime, korvex_grpc::lifecycle::await_close_with_timeout(
                   timeout, run_owned(std::make_shared<CloseHook>(std::move(hook)), std::move(end)), std::move(late)));
  if (ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) out.still_running = std::move(ended);
  return out;
}

void release_runtime(std::shared_ptr<Runtime> runtime, std::optional<std::shared_future<void>> close_pending) {
  if (!runtime) return;
  if (!close_pending) {
    runtime->stop();
    return;
  }
  // A ProcessThreads thread: serving returns at the close timeout rather than
  // wait for the abandoned close, which this thread waits for instead.
  try {
    korvex_base::ProcessThreads::start("korvex-env-reap", [rt = runtime, pending = std::move(*close_pending)] {
      pending.wait();
      rt->stop();
    });
    runtime.reset();
  } catch (const std::system_error&) {
    // No thread to spare: keep the runtime for the life of the process
    // rather than pull it from under the abandoned close.
    new std::shared_ptr<Runtime>(std::move(runtime));
  }
}

}  // namespace korvex::serve
