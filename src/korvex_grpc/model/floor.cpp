/*
 * Works out the session's edition by adding this runtime's own offer to those of the environment
 * and the model and leaving the choice to the shared negotiation. A failed negotiation becomes a
 * handshake error that shows all three offers, and a floor held down by the runtime is logged but
 * still returned as a success.
 */
#include "korvex_grpc/model/floor.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"

namespace korvex_grpc::model {

namespace log = korvex_base::log;

namespace {

constexpr std::string_view kFloorTarget = "korvex_grpc::floor";

// ["a", "b"]: each text quoted, as a debug list.
std::string debug_list(const std::vector<std::string>& texts) {
  return "[" + korvex_base::shown_list(texts, [](const std::string& t) { return korvex_base::quoted(t); }) + "]";
}

}  // namespace

tl::expected<korvex_proto::SessionFloor, error::Error> env_floor(const korvex_proto::SessionOffer& env,
                                                                  const korvex_proto::SessionOffer& model) {
  const korvex_proto::SessionOffer runtime{korvex_proto::supported_workflow_editions()};
  auto floor = korvex_proto::negotiate_session_floor(env, model, runtime);
  // Both sides' lists go into the message because the caller gets no other detail of why the
  // offers did not meet.
  if (!floor) {
    return tl::unexpected(error::Error(error::ProtocolError::handshake_failed(fmt::format(
        "no mutual workflow edition across env, model, and runtime: env={}, model={}, runtime={}; the runtime "
        "re-frames env<->model traffic, so a session can only run at an edition all three support",
        debug_list(env.editions), debug_list(model.editions), debug_list(runtime.editions)))));
  }
  // The floor carries two editions: the one environment and model agree on between themselves, and
  // the one the session runs at. They differ when the runtime lacks the former.
  if (floor->env_model_edition != floor->session_edition) {
    KVX_WARN(kFloorTarget,
             "runtime is the limiting tier: env and model support workflow edition {} but this runtime caps the "
             "session to {} \u2014 upgrade the runtime to run at the newer edition",
             floor->env_model_edition, floor->session_edition,
             log::field("selected_workflow_edition", floor->session_edition),
             log::field("desired_workflow_edition", floor->env_model_edition));
  }
  return *std::move(floor);
}

}  // namespace korvex_grpc::model
