// The vector-environment face of a wrapped vectorised Python environment.
#include "korvex_py/py_vector_env.hpp"

#include "korvex/env/env.hpp"

namespace korvex_py {

// Adapts the request and result types of the VectorEnv concept to PyEnvironment's vector methods.
// Requests are moved apart into plain arguments, the shared env_ does the work, and its results
// are moved field by field into the concept's types. Errors pass through unchanged, being
// EnvRuntimeError already.
static_assert(korvex::env::VectorEnv<PyVectorEnv>);

using korvex::env::types::CloseResult;
using korvex::env::types::ResetRequest;
using korvex::env::types::ResetResult;
using korvex::env::types::StepRequest;
using korvex::env::types::StepResult;
using korvex_spaces::EnvRuntimeError;

asio::awaitable<tl::expected<ResetResult, EnvRuntimeError>> PyVectorEnv::reset(ResetRequest request) {
  auto r = co_await env_->reset_vector(std::move(request.seeds), std::move(request.options));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  ResetResult out;
  out.observations = std::move(r->observations);
  out.infos = std::move(r->info);
  co_return out;
}

// Not a coroutine itself: it returns the awaitable of the generic helper, which is given this
// object to work with.
asio::awaitable<tl::expected<ResetResult, EnvRuntimeError>> PyVectorEnv::reset_subset(ResetRequest request) {
  return korvex::env::provided_reset_subset(*this, std::move(request));
}

asio::awaitable<tl::expected<StepResult, EnvRuntimeError>> PyVectorEnv::step(StepRequest request) {
  auto r = co_await env_->step_vector(std::move(request.actions));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  StepResult out;
  out.observations = std::move(r->observations);
  out.rewards = std::move(r->rewards);
  out.terminated = std::move(r->terminated);
  out.truncated = std::move(r->truncated);
  out.infos = std::move(r->info);
  co_return out;
}

// Both parameters are ignored, so a requested lane index doesn't select a frame: the environment
// renders as a whole.
asio::awaitable<tl::expected<korvex_spaces::render::RenderResult, EnvRuntimeError>> PyVectorEnv::render(
    std::optional<std::size_t>, std::int64_t) {
  co_return co_await env_->render_vector();
}

// The flag has no effect on the close.
asio::awaitable<tl::expected<CloseResult, EnvRuntimeError>> PyVectorEnv::close(bool) {
  auto r = co_await env_->close_vector();
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return CloseResult{};
}

}  // namespace korvex_py
