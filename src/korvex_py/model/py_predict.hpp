// The model engine's view of a Python model: each predict, chunk, batch,
// episode-end and close call takes the interpreter lock for that call alone
// (it runs on the model runtime's blocking pool), converts its inputs, calls
// the user's callable and converts the answer back. Adapter routes cross
// through the adapter value codec, spec-less routes through the space value
// codec in its native form.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvex_py/support/python_gate.hpp"
#include "korvex_runtime/model/predict_fn.hpp"

namespace korvex_py {

namespace nb = nanobind;

class PyPredict final : public korvex_runtime::model::PredictFn {
 public:
  using Value = korvex_runtime::model::Value;
  using EpisodeInfo = korvex_runtime::model::EpisodeInfo;
  template <typename T>
  using Result = korvex_runtime::model::Result<T>;

  // Absent callables are null.
  struct Callables {
    std::optional<std::uint32_t> native_chunk;
    SharedPyObject predict_fn;
    SharedPyObject predict_chunk_fn;
    SharedPyObject predict_batch_fn;
    SharedPyObject predict_chunk_batch_fn;
    SharedPyObject on_episode_end;
    SharedPyObject on_close;
    bool allow_fusion = true;
  };

  explicit PyPredict(Callables callables) : c_(std::move(callables)) {}

  Result<Value> predict(Value input, std::optional<EpisodeInfo> episode) override;
  std::optional<Result<Value>> predict_chunk(Value input, std::uint32_t horizon,
                                             std::optional<EpisodeInfo> episode) override;
  bool has_chunk() const override { return c_.predict_chunk_fn != nullptr; }
  Result<std::vector<Value>> predict_batch(std::vector<Value> inputs, std::vector<EpisodeInfo> episodes) override;
  bool has_batch() const override { return c_.predict_batch_fn != nullptr; }
  Result<std::vector<Value>> predict_chunk_batch(std::vector<Value> inputs, std::uint32_t horizon,
                                                 std::vector<EpisodeInfo> episodes) override;
  bool has_chunk_batch() const override { return c_.predict_chunk_batch_fn != nullptr; }
  Result<std::vector<korvex_spaces::SpaceValue>> predict_spec_less(
      const korvex_runtime::model::ModelObservation& observation) override;
  Result<std::vector<korvex_spaces::SpaceValue>> predict_spec_less_batch(
      const std::vector<const korvex_runtime::model::ModelObservation*>& observations) override;
  Result<korvex_runtime::model::PredictFrames> predict_spec_less_chunked(
      const korvex_runtime::model::ModelObservation& observation, std::uint32_t horizon) override;
  bool allow_fusion() const override {
    return c_.allow_fusion && (c_.predict_batch_fn != nullptr || c_.predict_chunk_batch_fn != nullptr);
  }
  std::optional<std::uint32_t> native_chunk() const override { return c_.native_chunk; }
  Result<void> on_episode_end(const std::string& episode_id) override;
  // The interpreter lock, taken once for a run of calls on this thread.
  std::shared_ptr<void> hold_for_calls() override;
  Result<void> on_close() override;
  // A local run's calling thread whose run has stopped (CallerRun).
  std::optional<korvex::error::Error> stopped() const override;

 private:
  Callables c_;
};

// {"episode_id": the id ("" without an info), "episode_seed": the seed or
// None}, in that order. Interpreter lock held.
nb::dict episode_context_dict(const std::optional<korvex_runtime::model::EpisodeInfo>& episode);

// The frame count of a returned chunk: `value.shape[0]` when it reads as an
// unsigned size, else the count of a dict's first value, else a list's or
// tuple's length, else none. Interpreter lock held; never raises.
std::optional<std::size_t> leading_axis_len(nb::handle value);

// Registers `predict_seed`.
void register_predict_seed(nb::module_& m);

}  // namespace korvex_py
