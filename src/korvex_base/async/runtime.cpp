#include "korvex_base/async/runtime.hpp"

#include <algorithm>

#include "korvex_base/thread_name.hpp"

namespace korvex_base::async {

namespace {

void run_named(asio::io_context& io, const std::string& name) {
  set_current_thread_name(name);
  io.run();
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::size_t blocking = std::max<std::size_t>(options.blocking_threads, 1);
  io_guard_.emplace(io_.get_executor());
  blocking_guard_.emplace(blocking_.get_executor());
  threads_.reserve(workers + blocking);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back(run_named, std::ref(io_), options.name + "-" + std::to_string(i));
  }
  for (std::size_t i = 0; i < blocking; ++i) {
    threads_.emplace_back(run_named, std::ref(blocking_), options.name + "-b" + std::to_string(i));
  }
}

Runtime::~Runtime() { stop(); }

bool Runtime::on_runtime_thread() const {
  auto me = std::this_thread::get_id();
  return std::any_of(threads_.begin(), threads_.end(), [me](const std::thread& t) { return t.get_id() == me; });
}

void Runtime::join() {
  std::lock_guard lock(stop_mu_);
  if (joined_) return;
  joined_ = true;
  io_guard_.reset();
  blocking_guard_.reset();
  for (auto& t : threads_) t.join();
}

void Runtime::stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (joined_) return;
    io_.stop();
    blocking_.stop();
  }
  join();
}

}  // namespace korvex_base::async
