/*
 * Checks at compile time which types the RuntimeModel and RuntimeEnv concepts accept, then runs a
 * small model's coroutines on a local io_context. Each test follows the same path: co_spawn queues
 * the coroutine, io.run() carries it out on the test thread, and only then is the future read.
 * Calling get() before run() would block forever, as no other thread runs the context.
 */
#include "korvex_runtime/runtime_model.hpp"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "korvex_runtime/runtime_env.hpp"

namespace korvex_runtime {
namespace {

namespace mv1 = korvex::model::v1;
namespace ev1 = korvex::env::v1;

// A move-only model that keeps the default release.
class EchoModel : public DefaultReleaseAdapter {
 public:
  EchoModel() = default;
  EchoModel(EchoModel&&) = default;
  EchoModel& operator=(EchoModel&&) = default;
  EchoModel(const EchoModel&) = delete;

  // Takes the vector by value so that the coroutine frame owns the requests while it runs. Each
  // answer copies its request's context, which lets a caller match answers to requests by
  // request_id.
  asio::awaitable<GroupedPrediction> predict_group(std::vector<mv1::PredictRequest> requests) {
    GroupedPrediction out;
    for (auto& r : requests) {
      RuntimeModelPrediction p;
      *p.response.mutable_context() = r.context();
      out.emplace_back(std::move(p));
    }
    co_return out;
  }
  asio::awaitable<tl::expected<void, RuntimeError>> reset_adapter(mv1::ResetAdapterRequest) { co_return tl::expected<void, RuntimeError>{}; }
  bool history_negotiated() const { return history_; }

 private:
  std::unique_ptr<int> owned_ = std::make_unique<int>(0);
  bool history_ = true;
};

struct NullEnv {
  asio::awaitable<tl::expected<RuntimeEnvStep, RuntimeError>> step(ev1::StepRequest) { co_return RuntimeEnvStep{}; }
  asio::awaitable<tl::expected<RuntimeEnvReset, RuntimeError>> reset(ev1::ResetRequest) { co_return RuntimeEnvReset{}; }
  asio::awaitable<tl::expected<void, std::string>> close(korvex_base::Duration) { co_return tl::expected<void, std::string>{}; }
};

static_assert(RuntimeModel<EchoModel>);
// Together with the assert above, this shows that the concept does not ask for copying: a model
// holding a unique_ptr qualifies.
static_assert(!std::copy_constructible<EchoModel>);
static_assert(RuntimeEnv<NullEnv>);
// NullEnv has no predict_group, so the concept must turn it down.
static_assert(!RuntimeModel<NullEnv>);

TEST(RuntimeModel, DefaultReleaseSucceedsAtOnceForAnyRequest) {
  asio::io_context io;
  EchoModel model;
  mv1::ReleaseAdapterRequest request;
  request.set_reason("completed requested episodes");
  auto f = asio::co_spawn(io, model.release_adapter(std::move(request)), asio::use_future);
  io.run();
  EXPECT_TRUE(f.get().has_value());
}

TEST(RuntimeModel, GroupedPredictAnswersEachRequestInOrder) {
  asio::io_context io;
  EchoModel model;
  std::vector<mv1::PredictRequest> requests(2);
  requests[0].mutable_context()->set_request_id("r1");
  requests[1].mutable_context()->set_request_id("r2");
  auto f = asio::co_spawn(io, model.predict_group(std::move(requests)), asio::use_future);
  io.run();
  auto result = f.get();
  ASSERT_EQ(result.size(), 2u);
  // Index 1 must hold "r2": swapped answers, or the first one given twice, would fail here.
  EXPECT_EQ(result[1]->response.context().request_id(), "r2");
  EXPECT_TRUE(model.history_negotiated());
}

}  // namespace
}  // namespace korvex_runtime
