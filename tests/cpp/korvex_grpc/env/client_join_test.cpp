/*
 * Exercises the table that matches replies on a join stream to the callers waiting for them. Each
 * test inserts oneshot senders under request ids, feeds replies, a failure status or an end of
 * stream through the dispatch functions, then reads the receivers with non-blocking calls on the
 * same thread. A receiver ends up in one of three conditions: still waiting, holding a reply, or
 * ready but empty because its sender was dropped. The last test checks the names that logs use for
 * message kinds.
 */
#include "korvex_grpc/env/client_join.hpp"

#include <gtest/gtest.h>

#include "korvex_base/log.hpp"

namespace korvex_grpc::env::client {
namespace {

namespace v1 = korvex::env::v1;
namespace log = korvex_base::log;
using korvex_base::async::make_oneshot;

v1::JoinResponse step_answer(std::string id, double reward = 1.0) {
  v1::JoinResponse r;
  r.set_request_id(std::move(id));
  r.mutable_step()->add_rewards(reward);
  return r;
}

TEST(PendingMap, AnswerReachesItsOwnWaiterAndLeavesTheMap) {
  PendingMap pending;
  auto [tx1, rx1] = make_oneshot<Reply>();
  auto [tx2, rx2] = make_oneshot<Reply>();
  ASSERT_TRUE(pending.insert("grpc-req-1", std::move(tx1)));
  ASSERT_TRUE(pending.insert("grpc-req-2", std::move(tx2)));

  // The answers arrive in the opposite order to the inserts, so a map that served waiters first
  // come, first served would swap the rewards 1.0 and 2.0.
  dispatch_response(pending, step_answer("grpc-req-2", 2.0));
  dispatch_response(pending, step_answer("grpc-req-1", 1.0));

  // No waiting is needed: dispatch_response has already filled the slots by the time it returns.
  auto a1 = rx1.try_receive();
  auto a2 = rx2.try_receive();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(std::get<v1::JoinResponse>(*a1).step().rewards(0), 1.0);
  EXPECT_EQ(std::get<v1::JoinResponse>(*a2).step().rewards(0), 2.0);
  EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingMap, AnswerWithoutWaiterIsDiscardedWithWarning) {
  log::testing::Capture capture("trace");
  PendingMap pending;
  auto [tx, rx] = make_oneshot<Reply>();
  ASSERT_TRUE(pending.insert("grpc-req-1", std::move(tx)));

  dispatch_response(pending, step_answer("grpc-req-7"));

  auto warnings = capture.with_message("discarding env response with no waiting request (abandoned or duplicate)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].target, "korvex_grpc::env::stream");
  ASSERT_NE(warnings[0].field("request_id"), nullptr);
  EXPECT_EQ(*warnings[0].field("request_id"), "grpc-req-7");
  EXPECT_EQ(*warnings[0].field("response_kind"), "Some(Step)");
  // The unmatched id must not disturb the slot that is registered, so grpc-req-1 still waits and
  // stays counted.
  EXPECT_FALSE(rx.is_ready());
  EXPECT_EQ(pending.size(), 1u);
}

TEST(PendingMap, SecondAnswerWithSameIdIsDiscarded) {
  log::testing::Capture capture("trace");
  PendingMap pending;
  auto [tx, rx] = make_oneshot<Reply>();
  ASSERT_TRUE(pending.insert("grpc-req-1", std::move(tx)));
  dispatch_response(pending, step_answer("grpc-req-1", 1.0));
  // The first answer took the entry out of the map, so this one finds no slot. The waiter keeps
  // reward 1.0, and 9.0 is only logged.
  dispatch_response(pending, step_answer("grpc-req-1", 9.0));
  auto a = rx.try_receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<v1::JoinResponse>(*a).step().rewards(0), 1.0);
  EXPECT_EQ(capture.with_message("discarding env response with no waiting request (abandoned or duplicate)").size(), 1u);
}

TEST(PendingMap, LateAnswerToAbandonedRequestIsDroppedQuietlyAndFreesTheEntry) {
  log::testing::Capture capture("trace");
  PendingMap pending;
  {
    // The receiver dies at the end of this block while its sender stays in the map. Abandoning a
    // wait therefore does not shrink the map; the entry goes when its answer arrives.
    auto [tx, rx] = make_oneshot<Reply>();
    ASSERT_TRUE(pending.insert("grpc-req-1", std::move(tx)));
  }  // the caller stopped waiting
  ASSERT_EQ(pending.size(), 1u);
  dispatch_response(pending, step_answer("grpc-req-1"));
  EXPECT_EQ(pending.size(), 0u);
  // The capture takes records from trace level up, so an empty list means no warning and no lesser
  // message either.
  EXPECT_TRUE(capture.records().empty());
}

TEST(PendingMap, FailureStatusReachesEveryWaiterAndClosesTheMap) {
  PendingMap pending;
  std::vector<ReplyReceiver> waiters;
  for (int i = 1; i <= 3; ++i) {
    auto [tx, rx] = make_oneshot<Reply>();
    ASSERT_TRUE(pending.insert("grpc-req-" + std::to_string(i), std::move(tx)));
    waiters.push_back(std::move(rx));
  }
  // A status carries no request id. It is handed to each waiter in turn and then closes the map.
  dispatch_response(pending, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  for (auto& w : waiters) {
    auto r = w.try_receive();
    ASSERT_TRUE(r);
    const auto& s = std::get<grpc::Status>(*r);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), "gone");
  }
  EXPECT_FALSE(pending.is_open());
  auto [tx, rx] = make_oneshot<Reply>();
  // A closed map refuses new senders, so a caller cannot start waiting for an answer that will
  // never come.
  EXPECT_FALSE(pending.insert("grpc-req-9", std::move(tx)));
}

TEST(PendingMap, StreamEndClosesEverySlotUnanswered) {
  PendingMap pending;
  auto [tx1, rx1] = make_oneshot<Reply>();
  auto [tx2, rx2] = make_oneshot<Reply>();
  ASSERT_TRUE(pending.insert("a", std::move(tx1)));
  ASSERT_TRUE(pending.insert("b", std::move(tx2)));
  dispatch_stream_end(pending);
  // Ready with nothing to receive is how a waiter learns that its sender was dropped without an
  // answer.
  EXPECT_TRUE(rx1.is_ready());
  EXPECT_FALSE(rx1.try_receive());
  EXPECT_TRUE(rx2.is_ready());
  EXPECT_FALSE(rx2.try_receive());
  EXPECT_FALSE(pending.is_open());
  // Later items change nothing.
  dispatch_response(pending, grpc::Status(grpc::StatusCode::INTERNAL, "x"));
  // Ending twice, or failing after the end, must be harmless because the map is already closed and
  // empty of waiters.
  dispatch_stream_end(pending);
  EXPECT_FALSE(pending.is_open());
}

TEST(PendingMap, AnswerAfterCloseIsDiscardedWithWarning) {
  log::testing::Capture capture("trace");
  PendingMap pending;
  dispatch_stream_end(pending);
  dispatch_response(pending, step_answer("grpc-req-1"));
  EXPECT_EQ(capture.with_message("discarding env response with no waiting request (abandoned or duplicate)").size(), 1u);
}

TEST(PendingMap, DuplicateIdReplacesAndClosesTheEarlierSlot) {
  PendingMap pending;
  auto [tx1, rx1] = make_oneshot<Reply>();
  auto [tx2, rx2] = make_oneshot<Reply>();
  ASSERT_TRUE(pending.insert("same", std::move(tx1)));
  // Inserting a used id still returns true. The newer sender takes the slot, and dropping the
  // older one wakes its receiver empty-handed.
  ASSERT_TRUE(pending.insert("same", std::move(tx2)));
  EXPECT_TRUE(rx1.is_ready());
  EXPECT_FALSE(rx1.try_receive());
  dispatch_response(pending, step_answer("same", 5.0));
  auto a = rx2.try_receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<v1::JoinResponse>(*a).step().rewards(0), 5.0);
}

TEST(PendingMap, RemoveDropsOnlyThatSlot) {
  PendingMap pending;
  auto [tx1, rx1] = make_oneshot<Reply>();
  auto [tx2, rx2] = make_oneshot<Reply>();
  ASSERT_TRUE(pending.insert("a", std::move(tx1)));
  ASSERT_TRUE(pending.insert("b", std::move(tx2)));
  pending.remove("a");
  // Removing an unknown id does nothing, so the size falls from 2 to 1 and not further.
  pending.remove("zzz");
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(rx1.is_ready());
  EXPECT_FALSE(rx2.is_ready());
}

TEST(KindNames, RequestAndResponseKindsAsLogsShowThem) {
  struct Case {
    v1::JoinRequest request;
    std::string_view name;
  };
  // The sixth request keeps its kind unset, which must read as "empty".
  std::vector<Case> cases(6);
  cases[0].request.mutable_reset();
  cases[0].name = "reset";
  cases[1].request.mutable_step();
  cases[1].name = "step";
  cases[2].request.mutable_render();
  cases[2].name = "render";
  cases[3].request.mutable_close();
  cases[3].name = "close";
  cases[4].request.mutable_configure();
  cases[4].name = "configure";
  cases[5].name = "empty";
  for (const auto& c : cases) EXPECT_EQ(request_kind_name(c.request), c.name);

  // Responses are named in a different style: an unset kind gives None, a set one is wrapped as
  // Some(...).
  v1::JoinResponse none;
  EXPECT_EQ(response_kind_debug(none), "None");
  v1::JoinResponse err;
  err.mutable_error();
  EXPECT_EQ(response_kind_debug(err), "Some(Error)");
}

}  // namespace
}  // namespace korvex_grpc::env::client
