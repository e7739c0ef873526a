// The one asynchronous runtime every Python model object and model client
// shares: built by the first caller, never shut down. Its blocking pool is
// where the model's Python callables run.
#pragma once

#include <memory>

#include "korvex_base/async/runtime.hpp"

namespace korvex_py {

// Raises the internal-fault exception "failed to build shared korvex model
// runtime" when the runtime cannot be built (the next call tries again).
// Interpreter lock held.
const std::shared_ptr<korvex_base::async::Runtime>& model_runtime();

}  // namespace korvex_py
