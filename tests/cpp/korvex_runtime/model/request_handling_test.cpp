/*
 * Sends single Join requests straight to handle_model_request, with no network, and checks the
 * reply that comes back. Requests share one ModelServiceState, so a resolve stores a route that
 * later predicts, releases and closes act on. The replies are checked for error codes and exact
 * texts, and for which timing fields are present, since an absent field shows how far a request
 * got. The stream number passed along decides which routes a close takes down.
 */
#include "korvex_runtime/model/request_handling.hpp"

#include <gtest/gtest.h>

#include "korvex_runtime/model/serving_fakes.hpp"

namespace korvex_runtime::model {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Parameters are taken by value so the coroutine frame keeps its own copies while it waits for the
// lock. An id with no stored route gives nullopt.
asio::awaitable<std::optional<std::string>> pinned_of(SharedRouteConfigs configs, std::string id) {
  auto map = co_await configs->lock();
  auto it = map->find(id);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second.pinned_edition;
}

struct Served {
  // Declared first and so destroyed last, after the handler and the state that were used on it.
  korvex_base::async::Runtime runtime{korvex_base::async::Runtime::Options{.name = "test-handling"}};
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  ModelServiceState state;

  explicit Served(bool with_setup = true) {
    // Must happen before route_setup() is read below, because the state keeps the pointer it gets
    // at that moment.
    if (with_setup) handler->setup = std::make_shared<RecordingSetup>();
    state.handler = std::make_shared<korvex_base::async::AsyncMutexed<std::shared_ptr<ModelHandler>>>(handler);
    state.route_setup = handler->route_setup();
  }
  // Blocks until the reply is ready, so requests in a test run strictly one after another. Stream
  // 1 is the default owner; tests about ownership pass another number.
  pb::JoinResponse ask(pb::JoinRequest request, std::uint64_t stream = 1) {
    return korvex_base::async::block_on(runtime,
                                        handle_model_request(std::move(request), state, Clock::now(), 1, stream));
  }
};

TEST(HandleModelRequest, PredictBeforeResolveIsAnUnresolvedAdapterError) {
  Served served;
  auto reply = served.ask(predict_request("p1", "a"));
  EXPECT_EQ(reply.request_id(), "p1");
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), pb::MODEL_ERROR_CODE_INTERNAL);
  EXPECT_EQ(reply.error().message(), "model error: model env adapter was not resolved");
  EXPECT_FALSE(reply.error().is_recoverable());
  EXPECT_TRUE(reply.has_queue_ns());
  // Queue time is set but decode and user time are not: the request is turned away before its
  // observation is decoded, and the handler's count stays at zero.
  EXPECT_FALSE(reply.has_decode_ns());
  EXPECT_FALSE(reply.has_user_ns());
  EXPECT_TRUE(reply.has_endpoint_total_ns());
  EXPECT_EQ(served.handler->predicts.load(), 0);
}

TEST(HandleModelRequest, AnEmptyKindIsUnsupportedAndRecoverable) {
  Served served;
  pb::JoinRequest request;
  request.set_request_id("e1");
  // Only the request id is set, so no kind is selected. The id is still echoed, and unlike the
  // unresolved predict this error carries no queue time.
  auto reply = served.ask(request);
  EXPECT_EQ(reply.request_id(), "e1");
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), pb::MODEL_ERROR_CODE_UNSUPPORTED);
  EXPECT_EQ(reply.error().message(), "empty or unrecognized Join request (a newer-edition arm this build does not implement?)");
  EXPECT_TRUE(reply.error().is_recoverable());
  EXPECT_TRUE(reply.error().debug_info().empty());
  EXPECT_FALSE(reply.has_queue_ns());
}

TEST(HandleModelRequest, ResolvedRoutesPredictWithTimingsAndHeldState) {
  Served served;
  auto resolved = served.ask(resolve_request("r1", "a"));
  ASSERT_TRUE(resolved.has_resolve_adapter()) << resolved.DebugString();
  EXPECT_FALSE(resolved.resolve_adapter().has_history());
  auto reply = served.ask(predict_request("p1", "a", 2));
  ASSERT_TRUE(reply.has_predict()) << reply.DebugString();
  // Two lanes were sent but one entry comes back, so this size does not count lanes.
  EXPECT_EQ(reply.predict().actions_size(), 1);
  EXPECT_EQ(reply.predict().context().env_id(), "a");
  EXPECT_TRUE(reply.has_queue_ns());
  EXPECT_TRUE(reply.has_user_ns());
  EXPECT_FALSE(reply.has_adapter_ns());  // zero is sent as absent
  // This is 2^32 - 1, the largest unsigned 32-bit value.
  EXPECT_EQ(reply.held_episodes(), 4294967295u);
  EXPECT_EQ(reply.held_state_bytes(), 64u);
  EXPECT_EQ(reply.in_flight(), 1u);
}

TEST(HandleModelRequest, TheEditionFloorRefusesOtherEditionsAndIgnoresBlanks) {
  Served served;
  auto refused = served.ask(resolve_request("r1", "a", "2025.01-0.0.1"));
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().code(), pb::MODEL_ERROR_CODE_INVALID_REQUEST);
  EXPECT_EQ(refused.error().message(),
            "runtime pinned this route to workflow edition \"2025.01-0.0.1\", which this model build does not "
            "implement (implements [\"2026.06-0.1.0-rc.10\"])");
  // The blanks around the edition are ignored when it is compared, but the route stores the text
  // as it was sent, blanks included.
  auto pinned = served.ask(resolve_request("r2", "a", " 2026.06-0.1.0-rc.10 "));
  EXPECT_TRUE(pinned.has_resolve_adapter());
  EXPECT_EQ(korvex_base::async::block_on(served.runtime, pinned_of(served.state.route_configs, "a")),
            " 2026.06-0.1.0-rc.10 ");
}

// Each request passes the checks before it and breaks the next one: context, then env id, then env
// spec, then action space. Reordering the checks could change which message a caller sees when
// several parts are missing.
TEST(HandleModelRequest, ResolveChecksComeInOrder) {
  Served served;
  pb::JoinRequest no_context;
  // Calling the mutable accessor selects this kind while leaving its message empty, so the request
  // is recognised but has no context.
  no_context.mutable_resolve_adapter();
  EXPECT_EQ(served.ask(no_context).error().message(), "resolve_adapter missing adapter context");
  auto empty_id = resolve_request("r", "");
  EXPECT_EQ(served.ask(empty_id).error().message(), "resolve_adapter env_id is empty");
  auto no_spec = resolve_request("r", "a");
  no_spec.mutable_resolve_adapter()->clear_env_spec();
  EXPECT_EQ(served.ask(no_spec).error().message(), "resolve_adapter missing env_spec");
  auto no_action = resolve_request("r", "a");
  no_action.mutable_resolve_adapter()->mutable_env_spec()->clear_action_space();
  EXPECT_EQ(served.ask(no_action).error().message(),
            "env EnvSpec has no action_space; a model worker cannot encode actions without it");
}

TEST(HandleModelRequest, WithoutRouteSetupTheRouteIsStoredAndServedSpecLess) {
  // With no setup the resolve still succeeds and leaves a stored route. The predict below would
  // otherwise fail as unresolved.
  Served served(false);
  auto resolved = served.ask(resolve_request("r1", "a"));
  ASSERT_TRUE(resolved.has_resolve_adapter());
  EXPECT_FALSE(resolved.resolve_adapter().has_history());
  EXPECT_FALSE(resolved.resolve_adapter().has_native_chunk());
  EXPECT_TRUE(served.ask(predict_request("p1", "a")).has_predict());
}

TEST(HandleModelRequest, TooManyActionsAreAModelError) {
  Served served;
  // One extra action on top of two lanes gives the 3 in the expected message.
  served.handler->extra_actions = 1;
  served.ask(resolve_request("r1", "a"));
  auto reply = served.ask(predict_request("p1", "a", 2));
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), pb::MODEL_ERROR_CODE_INTERNAL);
  EXPECT_EQ(reply.error().message(), "model error: predict returned 3 actions for 2 lanes");
  EXPECT_FALSE(reply.error().is_recoverable());
  EXPECT_TRUE(reply.has_user_ns());
  // The handler ran, so user time is present, but the count is checked before encoding, so encode
  // time is missing.
  EXPECT_FALSE(reply.has_encode_ns());
}

TEST(HandleModelRequest, AGroupedPredictAnswersEachGroupOnItsOwn) {
  Served served;
  served.ask(resolve_request("r1", "a"));
  // Routes a and c are resolved and b is left out on purpose, so that the middle group fails
  // between two that succeed.
  served.ask(resolve_request("r2", "c"));
  pb::JoinRequest request;
  request.set_request_id("g");
  auto* grouped = request.mutable_grouped_predict();
  *grouped->add_groups() = predict_body("a", 1);
  *grouped->add_groups() = predict_body("b", 1);
  *grouped->add_groups() = predict_body("c", 2);
  auto reply = served.ask(request);
  ASSERT_TRUE(reply.has_grouped_predict()) << reply.DebugString();
  const auto& results = reply.grouped_predict().results();
  // Results keep the order and number of the groups. A failed group holds its place with an error,
  // so a caller can match results by position.
  ASSERT_EQ(results.size(), 3);
  EXPECT_TRUE(results[0].has_response());
  ASSERT_TRUE(results[1].has_error());
  EXPECT_EQ(results[1].error().message(), "model error: model env adapter was not resolved");
  EXPECT_TRUE(results[2].has_response());
  EXPECT_EQ(results[2].response().context().env_id(), "c");
}

TEST(HandleModelRequest, CloseReleasesOnlyTheRoutesOfItsOwnStream) {
  Served served;
  served.ask(resolve_request("r1", "a"), 1);
  served.ask(resolve_request("r2", "b"), 2);
  pb::JoinRequest close;
  close.set_request_id("c");
  close.mutable_close();
  // Route a was resolved on stream 1 and b on stream 2, so closing stream 1 must release a and
  // leave b answering.
  auto reply = served.ask(close, 1);
  EXPECT_TRUE(reply.has_close());
  EXPECT_EQ(served.handler->setup->released_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(served.ask(predict_request("p", "b"), 2).has_predict());
  // Asked from stream 2, which did not close: the route is gone from the shared state, not merely
  // cut off from its old stream.
  EXPECT_TRUE(served.ask(predict_request("p", "a"), 2).has_error());
}

TEST(HandleModelRequest, ReleaseForgetsTheRouteAndAsksTheSetupEvenForUnknownIds) {
  Served served;
  served.ask(resolve_request("r1", "a"));
  // The second id was never resolved, yet it gets a normal release reply and is passed to the
  // setup like the first.
  for (const char* id : {"a", "unknown"}) {
    pb::JoinRequest release;
    release.mutable_release_adapter()->mutable_context()->set_env_id(id);
    EXPECT_TRUE(served.ask(release).has_release_adapter());
  }
  EXPECT_EQ(served.handler->setup->released_ids(), (std::vector<std::string>{"a", "unknown"}));
  EXPECT_TRUE(served.ask(predict_request("p", "a")).has_error());
  pb::JoinRequest missing;
  // The kind is selected but has no context, so no env id can be read. Release and reset both
  // refuse this with an error naming the request.
  missing.mutable_release_adapter();
  EXPECT_EQ(served.ask(missing).error().message(), "release_adapter missing env_id");
  pb::JoinRequest reset;
  reset.mutable_reset_adapter();
  EXPECT_EQ(served.ask(reset).error().message(), "reset_adapter missing env_id");
}

}  // namespace
}  // namespace korvex_runtime::model
