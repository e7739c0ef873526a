// The local run: the in-process model handler against a remote environment
// endpoint for whole episodes. It connects and handshakes the environment
// client, checks the contract and the lockstep chunk limit, resolves the one
// route (with observation history on offer) and runs the runtime driver over
// the client and the handler, with no-op hooks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "korvex/address.hpp"
#include "korvex_base/async/cancellation_token.hpp"
#include "korvex_runtime/error.hpp"
#include "korvex_runtime/model/request_handling.hpp"
#include "korvex_runtime/report.hpp"
#include "korvex_runtime/runtime_model.hpp"

namespace korvex_runtime::model {

class RunLocalOptions;

inline constexpr std::string_view kCancelReason = "interrupted by the host (signal)";

// The driver's model over the handler: conversions and encoding run outside
// the handler lock, the handler call inside it.
class ModelHandlerRuntimeModel : public DefaultReleaseAdapter {
 public:
  ModelHandlerRuntimeModel(SharedHandler handler, ContractHandle contract)
      : handler_(std::move(handler)), contract_(std::move(contract)) {}

  asio::awaitable<GroupedPrediction> predict_group(std::vector<::korvex::model::v1::PredictRequest> requests);
  asio::awaitable<tl::expected<void, RuntimeError>> reset_adapter(::korvex::model::v1::ResetAdapterRequest request);
  bool history_negotiated() const { return history_negotiated_; }
  void set_history_negotiated(bool negotiated) { history_negotiated_ = negotiated; }

 private:
  SharedHandler handler_;
  ContractHandle contract_;
  bool history_negotiated_ = false;
};

static_assert(RuntimeModel<ModelHandlerRuntimeModel>);

// The run itself; the handler's close is the caller's. The first failure
// returns at once (the environment client is then dropped unclosed).
asio::awaitable<Result<RuntimeReport>> run_local(SharedHandler handler, const RunLocalOptions& options,
                                                 korvex_base::async::CancellationToken cancel);

// "execution_horizon={h} cannot be combined with a lockstep vector env ..."
// when the lanes step together and chunks would be cut across them.
tl::expected<void, std::string> check_lockstep_chunks(std::uint64_t num_envs, bool subset_step,
                                                      std::uint32_t execution_horizon);

}  // namespace korvex_runtime::model
