// The environment and model sides as the driver's loop holds them: one
// abstract face each, so the loop is compiled once while callers keep their
// concrete types. An environment face is copied once per group of lanes and
// shared with its in-flight task; the model face is handed from the driver
// into each grouped predict and back.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/duration.hpp"
#include "korvex_runtime/error.hpp"
#include "korvex_runtime/runtime_env.hpp"
#include "korvex_runtime/runtime_model.hpp"

namespace korvex_runtime::driver {

class EnvSide {
 public:
  virtual ~EnvSide() = default;
  // A new handle over the same endpoint and connection.
  virtual std::shared_ptr<EnvSide> copy() const = 0;
  virtual asio::awaitable<tl::expected<RuntimeEnvStep, RuntimeError>> step(korvex::env::v1::StepRequest request) = 0;
  virtual asio::awaitable<tl::expected<RuntimeEnvReset, RuntimeError>> reset(
      korvex::env::v1::ResetRequest request) = 0;
  virtual asio::awaitable<tl::expected<void, std::string>> close(korvex_base::Duration timeout) = 0;
};

class ModelSide {
 public:
  virtual ~ModelSide() = default;
  virtual asio::awaitable<GroupedPrediction> predict_group(std::vector<korvex::model::v1::PredictRequest> requests) = 0;
  virtual asio::awaitable<tl::expected<void, RuntimeError>> reset_adapter(
      korvex::model::v1::ResetAdapterRequest request) = 0;
  virtual asio::awaitable<tl::expected<void, std::string>> release_adapter(
      korvex::model::v1::ReleaseAdapterRequest request) = 0;
  virtual bool history_negotiated() const = 0;
};

template <RuntimeEnv E>
class EnvSideOf final : public EnvSide {
 public:
  explicit EnvSideOf(E env) : env_(std::move(env)) {}
  std::shared_ptr<EnvSide> copy() const override { return std::make_shared<EnvSideOf>(env_); }
  asio::awaitable<tl::expected<RuntimeEnvStep, RuntimeError>> step(korvex::env::v1::StepRequest request) override {
    return env_.step(std::move(request));
  }
  asio::awaitable<tl::expected<RuntimeEnvReset, RuntimeError>> reset(korvex::env::v1::ResetRequest request) override {
    return env_.reset(std::move(request));
  }
  asio::awaitable<tl::expected<void, std::string>> close(korvex_base::Duration timeout) override {
    return env_.close(timeout);
  }

 private:
  E env_;
};

template <RuntimeModel M>
class ModelSideOf final : public ModelSide {
 public:
  explicit ModelSideOf(M model) : model_(std::move(model)) {}
  asio::awaitable<GroupedPrediction> predict_group(std::vector<korvex::model::v1::PredictRequest> requests) override {
    return model_.predict_group(std::move(requests));
  }
  asio::awaitable<tl::expected<void, RuntimeError>> reset_adapter(
      korvex::model::v1::ResetAdapterRequest request) override {
    return model_.reset_adapter(std::move(request));
  }
  asio::awaitable<tl::expected<void, std::string>> release_adapter(
      korvex::model::v1::ReleaseAdapterRequest request) override {
    return model_.release_adapter(std::move(request));
  }
  bool history_negotiated() const override { return model_.history_negotiated(); }

 private:
  M model_;
};

}  // namespace korvex_runtime::driver
