#include "korvex_py/model/model_runtime.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include "korvex/process_fork.hpp"
#include "korvex_base/log.hpp"
#include "korvex_py/support/exceptions.hpp"

namespace korvex_py {

const std::shared_ptr<korvex_base::async::Runtime>& model_runtime() {
  // Leaked on purpose: model handlers and clients collected during
  // interpreter shutdown still close on it, and its threads are never joined
  // at exit.
  static std::mutex build_mu;
  static auto* runtime = new std::shared_ptr<korvex_base::async::Runtime>();
  static std::uint64_t built_in_generation = 0;
  std::lock_guard lock(build_mu);
  // A forked child has none of the parent runtime's threads: it builds its
  // own and leaves the old one alone.
  if (*runtime && built_in_generation != korvex::process_fork::fork_generation()) {
    (void)new std::shared_ptr<korvex_base::async::Runtime>(std::move(*runtime));
  }
  if (!*runtime) {
    try {
      korvex_base::async::Runtime::Options options;
      options.name = "korvex-model";
      // Its blocking pool runs the model's predicts, one close behind the other
      // while an evaluation steps.
      options.poll_blocking = true;
      *runtime = std::make_shared<korvex_base::async::Runtime>(std::move(options));
      built_in_generation = korvex::process_fork::fork_generation();
    } catch (const std::exception& e) {
      KVX_ERROR("_korvex::model", "failed to build shared korvex model runtime: {}", e.what());
      raise_internal_fault("failed to build shared korvex model runtime");
    }
  }
  return *runtime;
}

}  // namespace korvex_py
