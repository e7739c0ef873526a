// The handler's view of the user's model callables, implemented by the host
// bridge. The model calls may block and are made only from the blocking
// pool, possibly for several routes at once; the queries answer at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvex_adapters/apply/value.hpp"
#include "korvex_runtime/model/predict_frames.hpp"
#include "korvex_runtime/model/records.hpp"
#include "korvex_runtime/model/result.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_runtime::model {

using korvex_adapters::apply::Value;

// Every implementation must be safe to call from several threads at once.
// The chunk calls are made only with a horizon of 2 or more.
class PredictFn {
 public:
  virtual ~PredictFn() = default;

  // One action for one lane.
  virtual Result<Value> predict(Value input, std::optional<EpisodeInfo> episode) = 0;
  // Absent when the model has no chunk callable; otherwise a chunk whose
  // every action field leads with the horizon axis.
  virtual std::optional<Result<Value>> predict_chunk(Value input, std::uint32_t horizon,
                                                     std::optional<EpisodeInfo> episode) = 0;
  virtual bool has_chunk() const = 0;
  // One action per lane, in lane order. A bridge without a batch callable
  // answers the internal error "predict_batch not implemented".
  virtual Result<std::vector<Value>> predict_batch(std::vector<Value> inputs, std::vector<EpisodeInfo> episodes) = 0;
  virtual bool has_batch() const = 0;
  // One chunk per lane.
  virtual Result<std::vector<Value>> predict_chunk_batch(std::vector<Value> inputs, std::uint32_t horizon,
                                                         std::vector<EpisodeInfo> episodes) = 0;
  virtual bool has_chunk_batch() const = 0;
  // One step of a route without an adapter plan: one environment action per
  // lane. Never called by the handler directly.
  virtual Result<std::vector<korvex_spaces::SpaceValue>> predict_spec_less(const ModelObservation& observation) = 0;
  // The lanes of several routes without an adapter plan, all of one
  // contract, in one call of the batch callable: every lane's observation is
  // one input, and one environment action per lane comes back, in order.
  // Called only when has_batch(); the count is the caller's to check.
  virtual Result<std::vector<korvex_spaces::SpaceValue>> predict_spec_less_batch(
      const std::vector<const ModelObservation*>& observations) {
    (void)observations;
    return tl::unexpected(Error::internal("predict_batch not implemented"));
  }
  // The whole predict of a route without an adapter plan; an empty chunk is
  // an error.
  virtual Result<PredictFrames> predict_spec_less_chunked(const ModelObservation& observation,
                                                          std::uint32_t horizon) = 0;
  // The model takes the lanes of several routes in one batched call.
  virtual bool allow_fusion() const = 0;
  // The chunk length the model always produces, if it declares one.
  virtual std::optional<std::uint32_t> native_chunk() const = 0;
  virtual Result<void> on_episode_end(const std::string& episode_id) = 0;
  // Keeps what each model call takes for itself (a Python model's
  // interpreter lock) for a run of calls made one after another on this
  // thread, until the returned handle goes, so the run takes it once. Held
  // only around model calls and what they convert, never around input
  // assembly. Null when there is nothing to keep.
  virtual std::shared_ptr<void> hold_for_calls() { return nullptr; }
  // Set once the run these calls serve has ended from inside a model call
  // (the call raised, or its caller was interrupted), as seen from the
  // calling thread: the error every further call of that run answers with.
  // A grouped predict then starts no further member, since the run drops
  // their answers anyway and a call it makes could keep the run from ending.
  virtual std::optional<Error> stopped() const { return std::nullopt; }
  virtual Result<void> on_close() = 0;
};

}  // namespace korvex_runtime::model
