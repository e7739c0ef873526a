/*
 * Answers a group of observations with one result each, in the order they came. Without fusion, a
 * lone observation takes the plain predict path and a larger group runs member by member inside
 * one pool job. With fusion, spec-less members are called directly or batched by equal contract,
 * while members with a plan are assembled first, grouped by horizon and then run together where
 * the model has a fitting batched callable. Work can therefore happen out of order, and each
 * member carries its index so that its result lands in the right slot.
 */
#include "korvex_runtime/model/internal/grouped_predict.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_base/exception_text.hpp"
#include "korvex_runtime/model/adapted_model_handler.hpp"
#include "korvex_runtime/model/input_summary.hpp"
#include "korvex_runtime/model/internal/blocking.hpp"
#include "korvex_runtime/model/internal/route_predict.hpp"

namespace korvex_runtime::model {

namespace detail {

namespace {

// A member with a plan once its inputs are assembled. It holds its own reference to the
// configuration, so the model call needs neither the route's entry nor its lock. `position` is the
// index in the request, which grouping by horizon would otherwise lose.
struct Prepared {
  LaneInputs inputs;
  std::vector<EpisodeInfo> episodes;
  std::shared_ptr<const RouteConfig> config;
  std::size_t position = 0;
  std::uint64_t lanes = 0;
};

using Slot = std::optional<Result<PredictFrames>>;

// Fills the slot with the model's refusal when the model takes no more
// calls of this run (an earlier member's call ended it): the member is not
// called.
bool refused(const PredictFn& predict, Slot& slot) {
  auto stopped = predict.stopped();
  if (!stopped) return false;
  slot = tl::unexpected(std::move(*stopped));
  return true;
}

bool fuses(const PredictFn& predict, std::uint32_t horizon) {
  // From horizon 2 a batched chunk call is preferred. Plain batching is used only if the model has
  // no per-member chunk callable: with `has_chunk` and `has_batch` alone, a horizon of 4 runs
  // unfused so that chunking is kept. At horizon 1 only `has_batch` counts.
  if (horizon >= 2) return predict.has_chunk_batch() || (!predict.has_chunk() && predict.has_batch());
  return predict.has_batch();
}

void run_unfused(std::vector<Prepared>& group, std::uint32_t horizon, PredictFn& predict, std::vector<Slot>& slots,
                 std::atomic<std::uint64_t>& adapter_ns, std::atomic<bool>& warned_short_chunk) {
  // The members' model calls follow each other with only action mapping
  // between them.
  const std::shared_ptr<void> held = group.size() > 1 ? predict.hold_for_calls() : nullptr;
  for (auto& member : group) {
    if (refused(predict, slots[member.position])) continue;
    // Taken before the inputs are moved into the call, since the error text needs it afterwards.
    const std::string summary = input_summary(member.inputs);
    auto frames = dispatch_corners(predict, std::move(member.inputs), member.episodes, horizon, member.lanes,
                                   warned_short_chunk);
    if (!frames) {
      // A failure fills only this member's slot, and the loop goes on with the next one.
      slots[member.position] = tl::unexpected(annotate_predict_error(std::move(frames.error()), summary));
    } else {
      slots[member.position] = finish_route_frames(*member.config, std::move(*frames), adapter_ns);
    }
  }
}

void run_fused(std::vector<Prepared>& group, std::uint32_t horizon, PredictFn& predict, std::vector<Slot>& slots,
               std::atomic<std::uint64_t>& adapter_ns, std::atomic<bool>& warned_short_chunk) {
  // What must survive of a member once its inputs are merged into the shared list. `inputs` is its
  // lane count, and the order of the segments is the order of concatenation, which the split at
  // the end depends on.
  struct FusedGroup {
    std::string summary;
    std::shared_ptr<const RouteConfig> config;
    std::size_t position = 0;
    std::size_t inputs = 0;
  };
  std::vector<FusedGroup> segments;
  segments.reserve(group.size());
  LaneInputs inputs;
  std::vector<EpisodeInfo> episodes;
  for (auto& member : group) {
    // Summary and count are read here because the next line empties the member's inputs.
    segments.push_back({input_summary(member.inputs), member.config, member.position, member.inputs.size()});
    std::move(member.inputs.begin(), member.inputs.end(), std::back_inserter(inputs));
    std::move(member.episodes.begin(), member.episodes.end(), std::back_inserter(episodes));
  }
  // One check is enough for the group, as it makes a single dispatch; every member gets a copy of
  // the refusal.
  if (auto stopped = predict.stopped()) {
    for (const auto& segment : segments) slots[segment.position] = tl::unexpected(*stopped);
    return;
  }
  Result<LaneFrames> frames;
  // Rows and lanes are paired by index, so a mismatch in one member would shift the episodes of
  // all members after it. The model is not called in that case.
  if (inputs.size() != episodes.size()) {
    frames = tl::unexpected(Error::internal(
        fmt::format("fused predict concatenated {} episode rows for {} lanes", episodes.size(), inputs.size())));
  } else {
    // Counted before `inputs` is moved into the call.
    const std::uint64_t lanes = inputs.size();
    frames = dispatch_corners(predict, std::move(inputs), episodes, horizon, lanes, warned_short_chunk);
  }
  if (!frames) {
    // The fused call fails for the whole group, but each member's copy of the error carries the
    // summary of its own inputs.
    for (const auto& segment : segments) {
      slots[segment.position] = tl::unexpected(annotate_predict_error(frames.error(), segment.summary));
    }
    return;
  }
  // Members with 2, 1 and 3 lanes take frames 0 to 1, then 2, then 3 to 5.
  auto next = frames->begin();
  for (const auto& segment : segments) {
    // dispatch_corners returns one entry per lane, so every segment finds its own.
    LaneFrames own(std::make_move_iterator(next), std::make_move_iterator(next + static_cast<std::ptrdiff_t>(segment.inputs)));
    next += static_cast<std::ptrdiff_t>(segment.inputs);
    slots[segment.position] = finish_route_frames(*segment.config, std::move(own), adapter_ns);
  }
}

// Spec-less members of one contract share a batch call, so a model with a
// batch callable sees every lane of them at once, as it does on adapter
// routes. A failure of the call is every member's.
void run_spec_less_batched(const std::vector<std::size_t>& positions, const std::vector<ModelObservation>& observations,
                           PredictFn& predict, std::vector<Slot>& slots) {
  std::vector<bool> done(positions.size(), false);
  for (std::size_t first = 0; first < positions.size(); ++first) {
    if (done[first]) continue;
    // Dereferenced without a check: the caller queues only observations that have a contract.
    const korvex_spaces::EnvContract& contract = *observations[positions[first]].contract;
    std::vector<std::size_t> members;
    for (std::size_t k = first; k < positions.size(); ++k) {
      // Contracts are compared by value, so equal ones held in separate objects still share a
      // batch. With contracts A, B, A the first pass takes members 0 and 2, and the second takes
      // member 1.
      if (!done[k] && *observations[positions[k]].contract == contract) {
        done[k] = true;
        members.push_back(positions[k]);
      }
    }
    // Asked anew for each contract, because the batch before may have ended the run.
    if (auto stopped = predict.stopped()) {
      for (std::size_t position : members) slots[position] = tl::unexpected(*stopped);
      continue;
    }
    // A lone member gains nothing from a batch and takes the ordinary call with horizon 1.
    if (members.size() == 1) {
      slots[members.front()] = predict.predict_spec_less_chunked(observations[members.front()], 1);
      continue;
    }
    std::vector<const ModelObservation*> batch;
    std::uint64_t total = 0;
    for (std::size_t position : members) {
      batch.push_back(&observations[position]);
      total += observations[position].lanes;
    }
    auto actions = predict.predict_spec_less_batch(batch);
    // The split below trusts this count. Members with 2 and 3 lanes need exactly 5 actions; with
    // fewer the iterators would run past the end.
    if (actions && actions->size() != total) {
      actions = tl::unexpected(
          model_failure(fmt::format("predict_batch returned {} actions for {} lanes", actions->size(), total)));
    }
    if (!actions) {
      for (std::size_t position : members) slots[position] = tl::unexpected(actions.error());
      continue;
    }
    auto next = actions->begin();
    for (std::size_t position : members) {
      const auto lanes = static_cast<std::ptrdiff_t>(observations[position].lanes);
      std::vector<korvex_spaces::SpaceValue> own(std::make_move_iterator(next), std::make_move_iterator(next + lanes));
      next += lanes;
      slots[position] = PredictFrames{std::move(own), {}};
    }
  }
}

}  // namespace

std::vector<Result<PredictFrames>> predict_grouped_fused(const std::vector<GroupLane>& lanes,
                                                         const std::vector<ModelObservation>& observations,
                                                         PredictFn& predict, std::atomic<std::uint64_t>& adapter_ns,
                                                         std::atomic<bool>& warned_short_chunk) {
  // Each path below must fill its member's slot, whether with frames or an error, because the
  // final loop dereferences every slot unchecked.
  std::vector<Slot> slots(observations.size());
  std::map<std::uint32_t, std::vector<Prepared>> by_horizon;
  std::shared_ptr<void> held;  // over a run of spec-less members
  std::vector<std::size_t> spec_less_batch;  // single-step spec-less members, for the batch callable
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const ModelObservation& observation = observations[i];
    if (const auto* horizon = std::get_if<std::uint32_t>(&lanes[i])) {
      // Members with a horizon above 1 or without a contract are called on the spot instead; the
      // batch serves single steps and groups by contract.
      if (predict.has_batch() && *horizon <= 1 && observation.contract) {
        spec_less_batch.push_back(i);
        continue;
      }
      if (refused(predict, slots[i])) continue;
      // Taken at the first direct call and kept for the following ones, until a member with a plan
      // comes up or the loop ends.
      if (!held) held = predict.hold_for_calls();
      slots[i] = predict.predict_spec_less_chunked(observation, *horizon);
      continue;
    }
    held.reset();  // assembly runs without it
    RouteEntry& entry = *std::get<std::shared_ptr<RouteEntry>>(lanes[i]);
    Result<LaneInputs> inputs;
    std::shared_ptr<const RouteConfig> config;
    {
      // The lock covers the assembly and the copy of the configuration pointer, and is gone before
      // any model call for this member.
      std::lock_guard lock(entry.mu);
      inputs = assemble_route_inputs(entry, observation, adapter_ns);
      config = entry.config;
    }
    // A failed assembly costs only this member; it joins no group.
    if (!inputs) {
      slots[i] = tl::unexpected(std::move(inputs.error()));
      continue;
    }
    // Clamped so that horizons 0 and 1 share one group.
    const std::uint32_t horizon = std::max<std::uint32_t>(config->execution_horizon, 1);
    by_horizon[horizon].push_back(
        Prepared{std::move(*inputs), observation.context.episodes, std::move(config), i, observation.lanes});
  }
  // The loop may have ended on a spec-less member. The hold is let go before the grouped calls,
  // where `run_unfused` takes one of its own.
  held.reset();
  run_spec_less_batched(spec_less_batch, observations, predict, slots);
  // The map is ordered, so groups with smaller horizons reach the model first.
  for (auto& [horizon, group] : by_horizon) {
    if (fuses(predict, horizon)) {
      run_fused(group, horizon, predict, slots, adapter_ns, warned_short_chunk);
    } else {
      run_unfused(group, horizon, predict, slots, adapter_ns, warned_short_chunk);
    }
  }
  std::vector<Result<PredictFrames>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// Runs the members one after another and appends exactly one result for each, also after a stop or
// an exception, so result `i` belongs to observation `i`.
std::vector<Result<PredictFrames>> predict_grouped_sequential(HandlerState& state,
                                                              const std::vector<ModelObservation>& observations) {
  // Every route is looked up first, as the fused way does: the handler's
  // locks are never taken with the model's call lock held.
  std::vector<GroupLane> lanes;
  lanes.reserve(observations.size());
  for (const auto& observation : observations) {
    if (auto entry = state.entry(observation.context.env_id)) {
      lanes.emplace_back(std::move(entry));
    } else {
      lanes.emplace_back(state.spec_less_horizon(observation.context.env_id));
    }
  }
  std::vector<Result<PredictFrames>> out;
  out.reserve(observations.size());
  std::shared_ptr<void> held;  // over a run of spec-less members
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const ModelObservation& observation = observations[i];
    // Once the model reports a stop, the members that follow get that error without being called.
    if (auto stopped = state.predict->stopped()) {
      out.push_back(tl::unexpected(std::move(*stopped)));
      continue;
    }
    // Caught per member, so an exception fails only its own observation and the rest still run.
    try {
      if (const auto* horizon = std::get_if<std::uint32_t>(&lanes[i])) {
        if (!held) held = state.predict->hold_for_calls();
        out.push_back(state.predict->predict_spec_less_chunked(observation, *horizon));
      } else {
        held.reset();  // assembly runs without it
        out.push_back(predict_route(*std::get<std::shared_ptr<RouteEntry>>(lanes[i]), *state.predict, observation,
                                    state.adapter_ns, state.warned_short_chunk));
      }
    } catch (...) {
      out.push_back(tl::unexpected(Error::internal(fmt::format(
          "predict task panicked: {}", korvex_base::exception_text(std::current_exception())))));
    }
  }
  return out;
}

}  // namespace detail

asio::awaitable<std::vector<Result<PredictFrames>>> AdaptedModelHandler::predict_grouped(
    std::vector<ModelObservation> observations) {
  auto state = state_;
  const PredictFn& predict = *state->predict;
  // Fusing takes the model's permission, a batched callable and at least two observations.
  const bool fused = predict.allow_fusion() && (predict.has_chunk_batch() || predict.has_batch()) &&
                     observations.size() >= 2;
  std::vector<Result<PredictFrames>> out;
  out.reserve(observations.size());
  // Covers a group of one, and an empty group, which returns an empty list without using the pool.
  if (!fused && observations.size() < 2) {
    for (auto& observation : observations) {
      auto frames = co_await predict_chunked(std::move(observation));
      out.push_back(std::move(frames));
    }
    co_return out;
  }
  if (!fused) {
    // One task runs the members in order, each starting after the one
    // before has finished, so the group crosses to the pool once.
    const std::size_t members = observations.size();
    auto job = [state, observations = std::move(observations)]() {
      return detail::predict_grouped_sequential(*state, observations);
    };
    auto outcome = co_await detail::run_blocking(state->blocking, std::move(job));
    if (outcome) co_return std::move(*outcome);
    // The job broke off as a whole, so no member's result is left; each gets a copy of the same
    // error to keep the list as long as the request.
    const Error failed = Error::internal(fmt::format("predict task panicked: {}", outcome.error()));
    for (std::size_t i = 0; i < members; ++i) out.push_back(tl::unexpected(failed));
    co_return out;
  }
  std::vector<detail::GroupLane> lanes;
  lanes.reserve(observations.size());
  // Routes are looked up before the job starts, and the job owns the entries it found. A route
  // released or replaced meanwhile does not pull its entry away from this call.
  for (const auto& observation : observations) {
    if (auto entry = state->entry(observation.context.env_id)) {
      lanes.emplace_back(std::move(entry));
    } else {
      lanes.emplace_back(state->spec_less_horizon(observation.context.env_id));
    }
  }
  const std::size_t members = observations.size();
  auto job = [state, lanes = std::move(lanes), observations = std::move(observations)]() {
    return detail::predict_grouped_fused(lanes, observations, *state->predict, state->adapter_ns,
                                         state->warned_short_chunk);
  };
  auto outcome = co_await detail::run_blocking(state->blocking, std::move(job));
  if (outcome) co_return std::move(*outcome);
  // Unlike the sequential way, the fused job catches nothing per member, so an exception in it
  // becomes the error of the whole group.
  const Error failed = Error::internal(fmt::format("grouped predict task panicked: {}", outcome.error()));
  for (std::size_t i = 0; i < members; ++i) out.push_back(tl::unexpected(failed));
  co_return out;
}

}  // namespace korvex_runtime::model
