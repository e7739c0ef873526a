// The outcome type of every fallible model-side operation: a value or the
// endpoint error, which is what the server turns into a model error reply.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "korvex/error.hpp"

namespace korvex_runtime::model {

using korvex::error::Error;

template <typename T>
using Result = tl::expected<T, Error>;

// A model error that retrying the same request cannot mend.
inline Error model_failure(std::string message) {
  return Error::model(korvex::error::ModelError{std::move(message), false});
}

}  // namespace korvex_runtime::model
