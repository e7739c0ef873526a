// The workflow edition a model session runs at: the highest edition the
// environment, the model and this runtime all offer. The one place where the
// three offers meet.
#pragma once

#include <tl/expected.hpp>

#include "korvex_grpc/error.hpp"
#include "korvex_proto/negotiation.hpp"

namespace korvex_grpc::model {

// The floor of the environment's offer, the model's offer and this build's
// editions. When environment and model share a newer edition than this
// runtime supports, a WARN names both editions. No edition shared by all
// three fails with Protocol(HandshakeFailed) listing the three offers.
tl::expected<korvex_proto::SessionFloor, error::Error> env_floor(const korvex_proto::SessionOffer& env,
                                                                  const korvex_proto::SessionOffer& model);

}  // namespace korvex_grpc::model
