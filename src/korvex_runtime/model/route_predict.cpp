/*
 * Runs one predict for a route: it turns the observation into one model input per lane, calls the
 * model, and maps what comes back into the route's action space. predict_route sets the order.
 * Assembly reads and advances the route's per-episode buffers under entry.mu, the model call runs
 * with that lock released, and the last stage regroups the frames from lane order to step order.
 * The first error ends the predict and is returned as a Result. adapter_ns gathers the time of the
 * first and last stages, so the model call stays out of it.
 */
#include "korvex_runtime/model/internal/route_predict.hpp"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_adapters/stateful/chunks.hpp"
#include "korvex_adapters/stateful/frame_history.hpp"
#include "korvex_adapters/stateful/obs_map.hpp"
#include "korvex_base/log.hpp"
#include "korvex_runtime/model/input_summary.hpp"

namespace korvex_runtime::model::detail {

namespace {

namespace stateful = korvex_adapters::stateful;
using korvex_adapters::CustomPlan;
using ObsKeys = std::set<std::string, std::less<>>;

constexpr std::string_view kTarget = "korvex_runtime::model";

// Adds the time from construction to destruction to a counter.
class AdapterTimer {
 public:
  explicit AdapterTimer(std::atomic<std::uint64_t>& counter)
      : counter_(counter), start_(std::chrono::steady_clock::now()) {}
  // Adding in the destructor means early error returns are counted too. The relaxed add is atomic
  // but orders no other memory, which is enough for a running sum.
  ~AdapterTimer() {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    counter_.fetch_add(static_cast<std::uint64_t>(elapsed.count()), std::memory_order_relaxed);
  }
  // A copy would add the same interval to the counter a second time.
  AdapterTimer(const AdapterTimer&) = delete;
  AdapterTimer& operator=(const AdapterTimer&) = delete;

 private:
  // Held by reference, so the counter must outlive the timer.
  std::atomic<std::uint64_t>& counter_;
  std::chrono::steady_clock::time_point start_;
};

// A custom input may read any part of the observation, so then everything
// is decoded; otherwise only what the plan reads.
ObsKeys keys_to_decode(const RouteConfig& config) {
  bool custom = false;
  for (const auto& plan : config.plan.obs_plans()) custom = custom || std::holds_alternative<CustomPlan>(plan);
  ObsKeys keys;
  if (!custom) {
    for (const auto& key : config.plan.referenced_obs_keys()) keys.insert(key);
  } else if (const auto* dict = config.observation_space.as_dict()) {
    // The plan can't tell which keys a custom input reads, so the dict's whole key list is taken.
    keys.insert(dict->keys.begin(), dict->keys.end());
  } else {
    // A space that is not a dict has no key list to copy, so the single key "." is asked for
    // instead.
    keys.insert(".");
  }
  return keys;
}

// Feeds the request's history rows into the per-episode buffers in the order they arrive, without
// building model inputs. An error part way returns with the earlier rows already applied.
Result<void> replay_history(RouteEntry& entry, const ModelObservation& observation, const ObsKeys& keys) {
  const RouteConfig& config = *entry.config;
  for (const auto& row : observation.history) {
    if (!row.observation) return tl::unexpected(model_failure("history frame carries no observation"));
    auto lanes = ModelObservation::decode_rows(observation.contract.get(), *row.observation, row.episodes.size());
    if (!lanes) return tl::unexpected(std::move(lanes.error()));
    // The loop below indexes row.episodes by decoded lane, so the two counts must agree first.
    if (lanes->size() != row.episodes.size()) {
      return tl::unexpected(model_failure(fmt::format("history row at step {} decoded to {} lanes for {} episode rows",
                                                      row.step, lanes->size(), row.episodes.size())));
    }
    for (std::size_t j = 0; j < lanes->size(); ++j) {
      const std::string& id = row.episodes[j].episode_id;
      if (id.empty()) {
        return tl::unexpected(model_failure(fmt::format("history row at step {} has a lane with no episode_id", row.step)));
      }
      // The buffer moves to the row's step before the row is observed, so what observe_obs records
      // falls under that step. The episode id selects the buffer, not the lane index.
      if (auto ok = entry.buffers.advance_step(id, row.step); !ok) return tl::unexpected(model_failure(ok.error()));
      auto obs = stateful::space_value_to_obs_map((*lanes)[j], config.observation_space, keys);
      if (!obs) return tl::unexpected(model_failure(std::move(obs.error())));
      if (auto ok = stateful::observe_obs(config.plan, id, entry.buffers, *obs); !ok) {
        return tl::unexpected(model_failure(ok.error()));
      }
    }
  }
  return {};
}

// Builds one input per lane. The caller must hold entry.mu, because the buffers are read and
// changed here. The checks run before the values they guard are dereferenced.
Result<LaneInputs> assemble_locked(RouteEntry& entry, const ModelObservation& observation) {
  if (auto ok = observation.ensure_decodable(); !ok) return tl::unexpected(std::move(ok.error()));
  const RouteConfig& config = *entry.config;
  const ObsKeys keys = keys_to_decode(config);
  if (!config.history_negotiated && !observation.history.empty()) {
    return tl::unexpected(model_failure(
        "predict request carries observation history rows but this route did not negotiate history "
        "(ResolveAdapterResponse.history was unset): send rows only to a route that asked for them"));
  }
  // History goes in before the current observation so that the buffers move through the steps in
  // order. With rows at steps 4 and 5 and a request at step 6, each episode is advanced to 4, 5
  // and then 6.
  if (config.history_negotiated) {
    if (auto ok = replay_history(entry, observation, keys); !ok) return tl::unexpected(std::move(ok.error()));
    if (!observation.step) {
      return tl::unexpected(model_failure(
          "predict request carries no step but this route negotiated observation history; stamp every request and "
          "history row with the producer's env-step counter"));
    }
  }
  auto lanes = ModelObservation::decode_rows(observation.contract.get(), *observation.observation, observation.lanes);
  if (!lanes) return tl::unexpected(std::move(lanes.error()));
  const auto& episodes = observation.context.episodes;
  LaneInputs inputs;
  inputs.reserve(lanes->size());
  for (std::size_t i = 0; i < lanes->size(); ++i) {
    // The episode id is the key into the buffers, so a lane without one is refused before it
    // touches them. Lanes ahead of it have been assembled by then.
    if (i >= episodes.size() || episodes[i].episode_id.empty()) {
      return tl::unexpected(model_failure(fmt::format(
          "predict request lane {} has no episode_id (num_envs={}, episodes={}); every lane must carry a non-empty "
          "episode_id",
          i, observation.lanes, episodes.size())));
    }
    const std::string& id = episodes[i].episode_id;
    // Without negotiated history the step may be absent, so it is neither read nor used to advance
    // the buffers.
    if (config.history_negotiated) {
      if (auto ok = entry.buffers.advance_step(id, *observation.step); !ok) {
        return tl::unexpected(model_failure(ok.error()));
      }
    }
    auto obs = stateful::space_value_to_obs_map((*lanes)[i], config.observation_space, keys);
    if (!obs) return tl::unexpected(model_failure(std::move(obs.error())));
    auto input = stateful::assemble_obs(config.plan, *obs, id, entry.buffers, *config.customs, *config.encodings);
    if (!input) return tl::unexpected(model_failure(std::move(input.error())));
    inputs.push_back(std::move(*input));
  }
  return inputs;
}

// The loops that call this count inputs, while dispatch_corners checks the episodes against the
// lane count, so the index is bounded here and a lane past the end gets no episode.
std::optional<EpisodeInfo> lane_episode(const std::vector<EpisodeInfo>& episodes, std::size_t lane) {
  if (lane < episodes.size()) return episodes[lane];
  return std::nullopt;
}

// Splits one lane's chunk into per-step values, then checks and cuts them with take_prefix.
Result<std::vector<Value>> chunk_steps(Value chunk, std::uint32_t horizon, std::optional<std::uint32_t> native_chunk,
                                       std::atomic<bool>& warned_short_chunk) {
  auto steps = stateful::split_chunk(std::move(chunk));
  if (!steps) return tl::unexpected(model_failure(std::move(steps.error())));
  return take_prefix(std::move(*steps), horizon, native_chunk, warned_short_chunk);
}

}  // namespace

// Call with entry.mu held, as predict_route does.
Result<LaneInputs> assemble_route_inputs(RouteEntry& entry, const ModelObservation& observation,
                                         std::atomic<std::uint64_t>& adapter_ns) {
  Result<LaneInputs> out;
  {
    // The inner scope ends the timer before publish_held, whose time is therefore not counted.
    AdapterTimer timer(adapter_ns);
    out = assemble_locked(entry, observation);
  }
  // Runs after a failed assembly as well, since the buffers may have changed before the error.
  entry.publish_held();
  return out;
}

// Keeps at most horizon frames. With native_chunk 16 and horizon 8, the model must return exactly
// 16 frames, of which the first 8 are kept; returning 8 is an error. With no native_chunk, 5
// frames at horizon 8 are accepted and all 5 are returned.
Result<std::vector<Value>> take_prefix(std::vector<Value> frames, std::uint32_t horizon,
                                       std::optional<std::uint32_t> native_chunk,
                                       std::atomic<bool>& warned_short_chunk) {
  if (native_chunk) {
    if (frames.size() != *native_chunk) {
      return tl::unexpected(model_failure(fmt::format(
          "model declares native_chunk={} but its chunk corner returned {} frames at execution_horizon={}: return the "
          "WHOLE native chunk and let the runtime execute its prefix (do not slice to the horizon), or drop the "
          "declaration",
          *native_chunk, frames.size(), horizon)));
    }
  } else if (frames.size() < horizon && !warned_short_chunk.exchange(true)) {
    // The exchange is reached only for a short chunk and lets just the first one through, so the
    // warning is logged once per flag rather than on each predict.
    KVX_WARN(kTarget,
             "model returned a chunk shorter than the pinned execution horizon; the runtime replays what there is and "
             "re-plans early. Declare native_chunk (Model.native_chunk) so the horizon can be validated at resolve",
             korvex_base::log::field("execution_horizon", horizon),
             korvex_base::log::field("chunk_len", static_cast<std::uint64_t>(frames.size())));
  }
  // The size test keeps begin() + horizon inside the vector.
  if (frames.size() > horizon) frames.erase(frames.begin() + horizon, frames.end());
  return frames;
}

// Picks one way to call the model, in this order: chunked batch, chunk per lane, batch, single
// lane. The chunked ones need a horizon of at least 2, so at horizon 1 a model with chunk support
// still goes through predict_batch or predict. The outer vector of the result is by lane, the
// inner by step.
Result<LaneFrames> dispatch_corners(PredictFn& predict, LaneInputs inputs, const std::vector<EpisodeInfo>& episodes,
                                    std::uint32_t horizon, std::uint64_t lanes, std::atomic<bool>& warned_short_chunk) {
  const std::optional<std::uint32_t> native_chunk = predict.native_chunk();
  if (episodes.size() != lanes) {
    return tl::unexpected(model_failure(fmt::format(
        "predict carries {} episode rows for {} lanes; episode identity is row-aligned with the observation",
        episodes.size(), lanes)));
  }
  LaneFrames frames;
  frames.reserve(inputs.size());
  if (horizon >= 2 && predict.has_chunk_batch()) {
    auto chunks = predict.predict_chunk_batch(std::move(inputs), horizon, episodes);
    if (!chunks) return tl::unexpected(std::move(chunks.error()));
    // A wrong count would pair actions with the wrong lanes, so it fails the whole predict.
    if (chunks->size() != lanes) {
      return tl::unexpected(
          model_failure(fmt::format("predict_chunk_batch returned {} chunks for {} lanes", chunks->size(), lanes)));
    }
    for (auto& chunk : *chunks) {
      auto steps = chunk_steps(std::move(chunk), horizon, native_chunk, warned_short_chunk);
      if (!steps) return tl::unexpected(std::move(steps.error()));
      frames.push_back(std::move(*steps));
    }
  } else if (horizon >= 2 && predict.has_chunk()) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto chunk = predict.predict_chunk(std::move(inputs[i]), horizon, lane_episode(episodes, i));
      // There are two layers to check: an empty optional contradicts has_chunk and gets its own
      // message, while an error inside it is the model's and is passed on unchanged.
      if (!chunk) {
        return tl::unexpected(model_failure("model reports a chunk corner (has_chunk) but predict_chunk returned None"));
      }
      if (!*chunk) return tl::unexpected(std::move(chunk->error()));
      auto steps = chunk_steps(std::move(**chunk), horizon, native_chunk, warned_short_chunk);
      if (!steps) return tl::unexpected(std::move(steps.error()));
      frames.push_back(std::move(*steps));
    }
  } else if (predict.has_batch()) {
    auto actions = predict.predict_batch(std::move(inputs), episodes);
    if (!actions) return tl::unexpected(std::move(actions.error()));
    if (actions->size() != lanes) {
      return tl::unexpected(
          model_failure(fmt::format("predict_batch returned {} actions for {} lanes", actions->size(), lanes)));
    }
    // Each lane gets a single frame, which leaves finish_route_frames with no replay frames.
    for (auto& action : *actions) frames.push_back({std::move(action)});
  } else {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto action = predict.predict(std::move(inputs[i]), lane_episode(episodes, i));
      if (!action) return tl::unexpected(std::move(action.error()));
      frames.push_back({std::move(*action)});
    }
  }
  return frames;
}

// Maps the frames into the action space, then turns lane-by-step into step-by-lane. Step 0 becomes
// actions and later steps become replay.
Result<PredictFrames> finish_route_frames(const RouteConfig& config, LaneFrames lane_frames,
                                          std::atomic<std::uint64_t>& adapter_ns) {
  AdapterTimer timer(adapter_ns);
  std::vector<std::vector<korvex_spaces::SpaceValue>> mapped;
  mapped.reserve(lane_frames.size());
  for (auto& frames : lane_frames) {
    auto& lane = mapped.emplace_back();
    lane.reserve(frames.size());
    for (auto& frame : frames) {
      auto action = stateful::apply_actions(config.plan, std::move(frame), config.action_space, *config.encodings);
      if (!action) return tl::unexpected(model_failure(std::move(action.error())));
      lane.push_back(std::move(*action));
    }
  }
  PredictFrames out;
  out.actions.reserve(mapped.size());
  // Replay is cut to the shortest lane so that each replay step has an action for each lane. Lanes
  // of 4 and 3 frames give min(3, 2) = 2 replay steps, and the fourth frame of the first lane is
  // dropped. SIZE_MAX is only a start value for min; with no lanes the count starts at 0.
  std::size_t replay = mapped.empty() ? 0 : SIZE_MAX;
  for (const auto& lane : mapped) {
    // Must come before the subtraction below, which would wrap for an empty lane, and before
    // front() is taken.
    if (lane.empty()) return tl::unexpected(model_failure("a chunked model returned an empty action chunk"));
    replay = std::min(replay, lane.size() - 1);
  }
  for (auto& lane : mapped) out.actions.push_back(std::move(lane.front()));
  out.replay.resize(replay);
  for (std::size_t k = 0; k < replay; ++k) {
    out.replay[k].reserve(mapped.size());
    // Frame 0 has already been moved into actions, so replay step k takes frame k + 1.
    for (auto& lane : mapped) out.replay[k].push_back(std::move(lane[k + 1]));
  }
  return out;
}

Result<PredictFrames> predict_route(RouteEntry& entry, PredictFn& predict, const ModelObservation& observation,
                                    std::atomic<std::uint64_t>& adapter_ns, std::atomic<bool>& warned_short_chunk) {
  Result<LaneInputs> inputs;
  std::shared_ptr<const RouteConfig> config;
  {
    // The lock covers assembly only, so a slow model call does not hold up other users of this
    // entry.
    std::lock_guard lock(entry.mu);
    inputs = assemble_route_inputs(entry, observation, adapter_ns);
    if (!inputs) return tl::unexpected(std::move(inputs.error()));
    // The shared pointer is copied under the lock and keeps this config alive for the stages
    // below, which no longer touch entry.
    config = entry.config;
  }
  // Taken now because the inputs are moved into the model call; it is needed only if that call
  // fails.
  const std::string summary = input_summary(*inputs);
  auto frames = dispatch_corners(predict, std::move(*inputs), observation.context.episodes, config->execution_horizon,
                                 observation.lanes, warned_short_chunk);
  if (!frames) return tl::unexpected(annotate_predict_error(std::move(frames.error()), summary));
  return finish_route_frames(*config, std::move(*frames), adapter_ns);
}

}  // namespace korvex_runtime::model::detail
