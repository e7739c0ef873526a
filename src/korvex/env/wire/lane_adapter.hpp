// Serves a lane environment as the environment the server sees: a request
// fans out to its lanes (all of them, or the ones it names), the lanes run at
// once on their own threads, and the replies are joined in lane-list order
// into one wire reply with folded timings.
#pragma once

#include <cstddef>

#include "korvex/env/lanes/lane_env.hpp"
#include "korvex/env/wire/conformance.hpp"
#include "korvex_grpc/env/environment.hpp"

namespace korvex::env::wire {

class WireLaneAdapter final : public korvex_grpc::env::Environment {
 public:
  // `policy` is the serving endpoint's, fixed when that endpoint was made:
  // the adapter never reads KORVEX_VALIDATION_POLICY itself, since it may be
  // built well after the variable has changed.
  WireLaneAdapter(lanes::LaneEnv lane_env, korvex_spaces::ValidationPolicy policy);

  // Lane 0's contract.
  const korvex_spaces::EnvContract& contract() const override { return lane_env_.contract(); }
  std::size_t num_envs() const override { return lane_env_.num_lanes(); }
  bool steps_lanes() const override { return true; }

  // Every operation starts when first awaited. The lanes of one request all
  // run to the end; the first failure in lane-list order is the result, and
  // the lanes that succeeded have advanced all the same.
  korvex_grpc::env::EnvOperation<korvex::env::v1::ResetResponse> reset(korvex::env::v1::ResetRequest request) override;
  korvex_grpc::env::EnvOperation<korvex::env::v1::StepResponse> step(korvex::env::v1::StepRequest request) override;
  // No lane named renders lane 0.
  korvex_grpc::env::EnvOperation<korvex::env::v1::RenderResponse> render(
      korvex::env::v1::RenderRequest request) override;
  // Closes every lane, all at once (LaneEnv::close); always an empty list of
  // final episodes.
  asio::awaitable<tl::expected<korvex_grpc::env::FinalEpisodes, korvex_grpc::error::EnvError>> close() override;
  // Names the lanes still closing, and those that failed.
  std::string late_close_text(std::string timeout_text) const override {
    return lane_env_.late_close_text(std::move(timeout_text));
  }
  // The lane threads poll the server's events while they wait for a job.
  void offer_idle_poller(std::shared_ptr<korvex_base::async::IdlePoller> poller) override {
    lane_env_.offer_idle_poller(std::move(poller));
  }

  const lanes::LaneEnv& lane_env() const { return lane_env_; }
  const Conformance& conformance() const { return conformance_; }

 private:
  lanes::LaneEnv lane_env_;
  Conformance conformance_;
};

}  // namespace korvex::env::wire
