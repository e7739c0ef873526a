// What travels between the lane environment and its lane threads: one job per
// environment call, stamped when queued, each with its own one-shot reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "korvex_base/async/oneshot.hpp"
#include "korvex_proto/endpoint_phases.hpp"
#include "korvex_spaces/env_runtime_error.hpp"
#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/request.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex::env::lanes {

// A lane's answer to one call: the environment's result and the phase record
// it kept for the call, with queue_ns set to the job's wait in the queue.
template <typename Result>
struct LaneOutput {
  Result result;
  korvex_proto::EndpointPhases phases;
};

template <typename Result>
using LaneReply = tl::expected<LaneOutput<Result>, korvex_spaces::EnvRuntimeError>;

template <typename Result>
using ReplySender = korvex_base::async::OneshotSender<LaneReply<Result>>;

template <typename Result>
using ReplyReceiver = korvex_base::async::OneshotReceiver<LaneReply<Result>>;

struct ResetJob {
  std::optional<std::int64_t> seed;
  std::optional<korvex_spaces::MetaMap> options;
  std::int64_t timeout_ms = 0;
  ReplySender<korvex_spaces::request::ResetResult> reply;
};

struct StepJob {
  std::optional<korvex_spaces::SpaceValue> action;
  std::int64_t timeout_ms = 0;
  ReplySender<korvex_spaces::request::StepResult> reply;
};

struct RenderJob {
  std::optional<std::size_t> lane_index;  // the lane's own number
  std::int64_t timeout_ms = 0;
  ReplySender<korvex_spaces::render::RenderResult> reply;
};

struct CloseJob {
  ReplySender<korvex_spaces::request::CloseResult> reply;
  bool flag = false;
  // Asked on the lane thread just before the close runs (none: it always
  // runs); false means the close was abandoned first and must not run.
  std::function<bool()> may_start;
};

using Job = std::variant<ResetJob, StepJob, RenderJob, CloseJob>;

struct Envelope {
  Job job;
  std::chrono::steady_clock::time_point sent_at;
};

// "lane {} is no longer running"
korvex_spaces::EnvRuntimeError lane_not_running(std::uint64_t lane);
// "lane {} stopped before answering (its thread panicked?)"
korvex_spaces::EnvRuntimeError lane_stopped(std::uint64_t lane);
// "lane {} out of range for {} lanes"
korvex_spaces::EnvRuntimeError lane_out_of_range(std::uint64_t lane, std::size_t lanes);
// "lane {} close abandoned before it started"
korvex_spaces::EnvRuntimeError lane_close_abandoned(std::uint64_t lane);

}  // namespace korvex::env::lanes
