// The answer to one request of a model Join stream: route set-up with its
// pinned workflow edition, predicts and grouped predicts through the model
// handler, episode resets, route releases and the stream's close, with the
// reply's phase timings. Every failure is a model-error reply; nothing here
// ends the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex/model/v1/model.pb.h"
#include "korvex_base/async/async_mutex.hpp"
#include "korvex_runtime/model/model_handler.hpp"
#include "korvex_runtime/model/predict_frames.hpp"
#include "korvex_runtime/model/records.hpp"

namespace korvex_runtime::model {

// What the server keeps per env_id after a successful ResolveAdapter.
struct ModelRouteConfig {
  std::optional<std::string> pinned_edition;  // as sent, when non-empty
  ContractHandle contract;                    // always with an action space
  // The Join stream that resolved it: its close releases it.
  std::uint64_t stream = 0;
};

using RouteConfigMap = std::unordered_map<std::string, ModelRouteConfig>;
using SharedRouteConfigs = std::shared_ptr<korvex_base::async::AsyncMutexed<RouteConfigMap>>;
// The handler behind the one lock every predict, grouped predict and reset
// of the server takes.
using SharedHandler = std::shared_ptr<korvex_base::async::AsyncMutexed<std::shared_ptr<ModelHandler>>>;

// What the server's requests share. Where both locks are held, the handler's
// comes first.
struct ModelServiceState {
  SharedHandler handler;
  std::shared_ptr<ModelRouteSetup> route_setup;  // none: every route spec-less
  SharedRouteConfigs route_configs = std::make_shared<korvex_base::async::AsyncMutexed<RouteConfigMap>>();
};

// The context's env_id when non-empty.
std::optional<std::string> route_config_key(const ::korvex::model::v1::AdapterContext& context);

// Fails, with the text the reply carries, for an edition this build does
// not implement.
tl::expected<void, std::string> enforce_route_floor(std::string_view edition);

// The first frame (one action per lane) and the replay frames, checked
// against the action space and batched.
Result<::korvex::model::v1::PredictResponse> finish_predict(PredictFrames frames, std::uint64_t lanes,
                                                           const korvex_spaces::SpaceSpec& action_space,
                                                           const ModelRouteContext& context);

// Releases the routes the Join stream `stream` resolved (through the route
// set-up, then from the map), leaving those another stream has resolved
// since. A close does it; so does the end of a stream that never closed.
asio::awaitable<void> release_stream_routes(const ModelServiceState& state, std::uint64_t stream);

// Always one reply, whose request_id echoes the request's. `stream` is the
// Join stream the request came on.
asio::awaitable<::korvex::model::v1::JoinResponse> handle_model_request(::korvex::model::v1::JoinRequest request,
                                                                       ModelServiceState state,
                                                                       std::chrono::steady_clock::time_point arrival,
                                                                       std::uint32_t in_flight, std::uint64_t stream);

}  // namespace korvex_runtime::model
