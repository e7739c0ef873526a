// The model side as the runtime driver sees it: one value per route, moved
// into each grouped predict and back, never copied and never asked to do two
// things at once. Operations own their requests and may be abandoned at any
// wait, like the environment side's.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex/model/v1/model.pb.h"
#include "korvex_runtime/error.hpp"
#include "korvex_runtime/phase_timings.hpp"

namespace korvex_runtime {

// The answer to one request of a grouped predict.
struct RuntimeModelPrediction {
  korvex::model::v1::PredictResponse response;
  PhaseTimings phases;
  std::optional<std::uint64_t> group_size;
};

// Exactly one entry per request, in request order.
using GroupedPrediction = std::vector<tl::expected<RuntimeModelPrediction, RuntimeError>>;

template <typename M>
concept RuntimeModel =
    std::movable<M> && requires(M& model, std::vector<korvex::model::v1::PredictRequest> requests,
                                korvex::model::v1::ResetAdapterRequest reset,
                                korvex::model::v1::ReleaseAdapterRequest release, const M& const_model) {
      { model.predict_group(std::move(requests)) } -> std::same_as<asio::awaitable<GroupedPrediction>>;
      { model.reset_adapter(std::move(reset)) } -> std::same_as<asio::awaitable<tl::expected<void, RuntimeError>>>;
      // Failure as text; the driver only logs it.
      {
        model.release_adapter(std::move(release))
      } -> std::same_as<asio::awaitable<tl::expected<void, std::string>>>;
      // Whether the model asked for observation history on this route; no side effect.
      { const_model.history_negotiated() } -> std::same_as<bool>;
    };

// Inherit to keep the default release: it takes the request, does nothing
// and succeeds at once.
struct DefaultReleaseAdapter {
  asio::awaitable<tl::expected<void, std::string>> release_adapter(korvex::model::v1::ReleaseAdapterRequest request);
};

}  // namespace korvex_runtime
