/*
 * Runs a real model server over TCP and Unix sockets and checks what a client sees of it. Requests
 * enter through a Join stream, pass route ordering and the permit limit, reach FakeHandler and
 * come back as replies, and the tests compare those replies with the handler's own records. Other
 * tests cover tokens, malformed bytes, health, the handshake and shutdown. Many expectations rest
 * on chosen delays, so changing a delay means checking the order it is meant to force.
 */
#include "korvex_grpc/model/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <grpcpp/generic/generic_stub.h>

#include "korvex_base/log.hpp"
#include "korvex_grpc/model/health_service.hpp"
#include "korvex_grpc/model/model_server_support.hpp"
#include "support/raw_unary_call.hpp"

namespace korvex_grpc::model {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using korvex_test::raw_unary_call;

class ModelServerTest : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, ModelServerTest, ::testing::Values(Transport::Tcp, Transport::Unix),
                         transport_name);

// a1 takes 300 ms, and a2 and b1 take 10 ms each. b1 has a route of its own and answers first,
// while a2 cannot start until a1 has ended, which gives b1, a1, a2.
TEST_P(ModelServerTest, KeepsTheOrderOfOneRouteAndLetsOtherRoutesRunBeside) {
  auto served = ServedModel::start(GetParam());
  served->handler->delays = {{"a1", 300ms}, {"a2", 10ms}, {"b1", 10ms}};
  JoinClient join(*served->stub);
  ASSERT_TRUE(join.send(predict("a1", "a")));
  ASSERT_TRUE(join.send(predict("a2", "a")));
  ASSERT_TRUE(join.send(predict("b1", "b")));
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto reply = join.receive();
    ASSERT_TRUE(reply);
    order.push_back(reply->request_id());
  }
  // b does not wait for a's queue; a2 waits for a1.
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a1", "a2"}));
  auto a1 = served->handler->find("a1");
  auto a2 = served->handler->find("a2");
  auto b1 = served->handler->find("b1");
  ASSERT_TRUE(a1 && a2 && b1);
  // The reply order alone could come from the sending side, so the handler's own times are
  // compared as well.
  EXPECT_GE(a2->start, a1->end);
  EXPECT_LT(b1->start, a1->end);
  join.done_writing();
  EXPECT_FALSE(join.receive());
  EXPECT_TRUE(join.finish().ok());
}

// The close request has no delay, yet it must start after both a1 at 200 ms and b1 at 100 ms have
// ended.
TEST_P(ModelServerTest, CloseWaitsForEveryRouteIsLastAndLaterMessagesAreNotRead) {
  auto served = ServedModel::start(GetParam());
  served->handler->delays = {{"a1", 200ms}, {"b1", 100ms}};
  JoinClient join(*served->stub);
  ASSERT_TRUE(join.send(predict("a1", "a")));
  ASSERT_TRUE(join.send(predict("b1", "b")));
  ASSERT_TRUE(join.send(close_request("c")));
  // The result is ignored because the server may already have stopped reading, in which case the
  // write can fail.
  join.send(predict("late", "a"));
  std::vector<std::string> order;
  while (auto reply = join.receive()) order.push_back(reply->request_id());
  // Requests release their successors before queueing their own reply, so
  // the close reply may overtake a1's; what is ordered is the handling.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c"}));
  EXPECT_TRUE(join.finish().ok());
  auto close = served->handler->find("c");
  ASSERT_TRUE(close);
  EXPECT_GE(close->start, served->handler->find("a1")->end);
  EXPECT_GE(close->start, served->handler->find("b1")->end);
  EXPECT_FALSE(served->handler->find("late"));
}

// A limit of 0 is raised to one permit, so the stream still makes progress. Each request has its
// own route, so it is the permit and not the route order that keeps them apart.
TEST_P(ModelServerTest, ZeroConcurrentPredictsGiveOneInFlight) {
  ModelServerConfig config;
  config.options.max_concurrent_requests = 0;
  auto served = ServedModel::start(GetParam(), std::move(config));
  served->handler->delays = {{"a", 50ms}, {"b", 50ms}, {"c", 50ms}};
  JoinClient join(*served->stub);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(join.send(predict(id, id)));
  for (int i = 0; i < 3; ++i) {
    auto reply = join.receive();
    ASSERT_TRUE(reply);
    // The handler echoes the count it was given, so 1 on each reply shows that no request shared
    // the stream's permit.
    EXPECT_EQ(reply->in_flight(), 1u);
  }
  EXPECT_EQ(served->handler->max_running(), 1);
  join.done_writing();
  EXPECT_TRUE(join.finish().ok());
}

// Three routes of 200 ms each must overlap for the maximum to reach 3. The requests are sent back
// to back, so the third starts well before the first has ended.
TEST_P(ModelServerTest, DefaultPermitsLetRoutesRunConcurrently) {
  auto served = ServedModel::start(GetParam());
  served->handler->delays = {{"a", 200ms}, {"b", 200ms}, {"c", 200ms}};
  JoinClient join(*served->stub);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(join.send(predict(id, id)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(join.receive());
  EXPECT_EQ(served->handler->max_running(), 3);
  join.done_writing();
  EXPECT_TRUE(join.finish().ok());
}

// Handshake, Shutdown and Join each refuse a bad token with the same status code, and a missing
// header counts as a wrong token.
TEST_P(ModelServerTest, WrongTokenIsUnauthenticatedOnEveryCall) {
  ModelServerConfig config;
  config.token = "secret";
  auto served = ServedModel::start(GetParam(), std::move(config));
  {
    JoinClient join(*served->stub, "wrong");
    // Not asserted, because the call may be refused before this write goes through. The status
    // from finish() is what matters.
    join.send(predict("a", "a"));
    EXPECT_FALSE(join.receive());
    auto status = join.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), "invalid route token");
  }
  {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer secret");  // compared raw
    pb::HandshakeRequest request;
    request.mutable_base()->set_protocol_generation("korvex-wire-v1");
    pb::HandshakeResponse response;
    EXPECT_EQ(served->stub->Handshake(&context, request, &response).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  {
    // No authorization metadata is set here, so this is the case of an absent token.
    grpc::ClientContext context;
    pb::ShutdownRequest request;
    request.mutable_base();
    pb::ShutdownResponse response;
    EXPECT_EQ(served->stub->Shutdown(&context, request, &response).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  // Only the first value counts.
  for (const auto& [first, second, accepted] : {std::tuple{"wrong", "secret", false}, std::tuple{"secret", "wrong", true}}) {
    // Metadata may repeat a key. With wrong then secret the call is refused, with secret then
    // wrong it is accepted, so a later value cannot rescue or spoil the first.
    grpc::ClientContext context;
    context.AddMetadata("authorization", first);
    context.AddMetadata("authorization", second);
    pb::HandshakeRequest request;
    request.mutable_base()->set_protocol_generation("korvex-wire-v1");
    pb::HandshakeResponse response;
    EXPECT_EQ(served->stub->Handshake(&context, request, &response).ok(), accepted) << first;
  }
  // None of the refused calls reached the handler. The right token below shows that the server
  // still works.
  EXPECT_EQ(served->handler->count(), 0u);
  JoinClient join(*served->stub, "secret");
  ASSERT_TRUE(join.send(predict("ok", "a")));
  EXPECT_TRUE(join.receive());
  join.done_writing();
  EXPECT_TRUE(join.finish().ok());
}

// Sends `requests` predicts without reading; returns how many were handled
// once handling has stopped, then reads everything.
std::size_t stalled_after(ServedModel& served, int requests) {
  // Replies of 1 MiB fill the transport buffers after a few messages, so the number handled is set
  // mainly by the server's own limits.
  served.handler->reply_bytes = 1 << 20;
  JoinClient join(*served.stub);
  std::atomic<int> sent{0};
  // Writing needs its own thread. Once the server stops reading, Write can block, and this thread
  // has to go on watching the handler's count.
  std::thread writer([&] {
    for (int i = 0; i < requests; ++i) {
      // The empty environment id gives no route key, so the requests do not wait for one another
      // and only permits and queues hold them back.
      if (!join.send(predict("r" + std::to_string(i), ""))) break;
      ++sent;
    }
    join.done_writing();
  });
  // Handling has stopped once neither what was handled nor what the client
  // got sent has moved for half a second: a loaded machine pauses the
  // server's threads now and then for tens of milliseconds, never for that
  // long. A stream that did not stall goes on until every request is handled,
  // and is seen still only then.
  constexpr auto kQuiet = 500ms;
  constexpr auto kBudget = 20s;
  std::size_t stalled = served.handler->count();
  int stalled_sent = sent.load();
  auto still_since = Clock::now();
  bool still = false;
  // Polls every 20 ms. Any change in either number restarts the quiet period, and the loop ends
  // when the stream has been still for kQuiet or the budget of 20 seconds is spent.
  for (const auto give_up = Clock::now() + kBudget; !still && Clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
    const std::size_t now = served.handler->count();
    const int now_sent = sent.load();
    if (now != stalled || now_sent != stalled_sent) {
      stalled = now;
      stalled_sent = now_sent;
      still_since = Clock::now();
    } else {
      // Requiring now > 0 keeps a slow start, before anything was handled, from being taken for a
      // stall.
      still = now > 0 && Clock::now() - still_since >= kQuiet;
    }
  }
  EXPECT_TRUE(still) << "handling never stopped for " << kQuiet.count() << " ms; handled " << stalled;
  // And it stays stopped while the client does not read.
  std::this_thread::sleep_for(300ms);
  // The count must not creep up during the extra 300 ms, which would mean that handling was slow
  // and not stopped.
  EXPECT_EQ(served.handler->count(), stalled);
  // Reading comes before joining the writer. The writer may be blocked until replies are drained,
  // so joining it first could wait forever. The loop ends when the stream does, after which each
  // request must have had its reply.
  int received = 0;
  while (join.receive()) ++received;
  writer.join();
  EXPECT_EQ(received, requests);
  EXPECT_TRUE(join.finish().ok());
  return stalled;
}

// The bounds are 64 and 64 + 32 + 40 = 136. All 300 requests would be handled if nothing held the
// server back, so a result under 136 shows that the unread replies did.
TEST_P(ModelServerTest, AClientThatStopsReadingStallsTheStream) {
  auto served = ServedModel::start(GetParam());
  // 64 queued replies, 32 permits held by tasks waiting to queue theirs, the
  // request queue and the reader's hand, and what the transports buffer.
  const std::size_t stalled = stalled_after(*served, 300);
  EXPECT_GE(stalled, 64u);
  EXPECT_LT(stalled, 64u + 32u + 40u);
}

// With 1000 permits for 300 requests the permits never run out, so only the full reply queue can
// stop the reading. The upper bound therefore drops the 32 and becomes 104.
TEST_P(ModelServerTest, ReadingStopsWhileTheReplyQueueIsFullWhateverThePermits) {
  ModelServerConfig config;
  config.options.max_concurrent_requests = 1000;
  auto served = ServedModel::start(GetParam(), std::move(config));
  // Permits alone would let all 300 be read and handled.
  const std::size_t stalled = stalled_after(*served, 300);
  EXPECT_GE(stalled, 64u);
  EXPECT_LT(stalled, 64u + 40u);
}

// a2 and a3 share the route of a1 and are still waiting when the client cancels after about 100
// ms.
TEST_P(ModelServerTest, WorkOfADepartedClientIsNotRun) {
  auto served = ServedModel::start(GetParam());
  served->handler->delays = {{"a1", 300ms}};
  {
    JoinClient join(*served->stub);
    for (const char* id : {"a1", "a2", "a3"}) ASSERT_TRUE(join.send(predict(id, "a")));
    std::this_thread::sleep_for(100ms);
    join.cancel();
    EXPECT_EQ(join.finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // a1 ends about 200 ms after the cancel. The rest of the wait would be ample for a2 and a3,
  // which have no delay, so a count of 1 means they were dropped. a1 itself still ran to its end.
  std::this_thread::sleep_for(500ms);
  // a1 was running when the client went; a2 and a3 waited behind it.
  EXPECT_EQ(served->handler->count(), 1u);
  EXPECT_TRUE(served->handler->find("a1"));
}

// Field 1, length-delimited, claims 5 bytes and carries 2: no message decodes from it.
const std::string kUndecodable("\x0a\x05" "ab", 4);

// The bad message arrives while a1 is still running. The server must let a1 finish and send its
// reply before it ends the call with the error.
TEST_P(ModelServerTest, UndecodableRequestEndsTheCallWithAnErrorAfterWhatCameBefore) {
  // Made before the server starts, so the warning logged when the call ends falls inside the
  // capture.
  korvex_base::log::testing::Capture capture("warn");
  auto served = ServedModel::start(GetParam());
  served->handler->delays = {{"a1", 200ms}};
  RawJoinClient join(*served->channel);
  ASSERT_TRUE(join.send(predict("a1", "a")));
  ASSERT_TRUE(join.send(predict("b1", "b")));
  ASSERT_TRUE(join.send_bytes(kUndecodable));
  // May fail if the server has already stopped reading, so only the handler's records decide
  // whether it ran.
  join.send(predict("late", "b"));
  std::vector<pb::JoinResponse> replies;
  const grpc::Status status = join.close(&replies);

  // What came before the bad message is answered; the call then ends with
  // an error instead of OK, and nothing after it was run.
  std::vector<std::string> ids;
  for (const auto& r : replies) ids.push_back(r.request_id());
  // b1 has no delay and normally answers before a1, and the order is not what this test is about.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "b1"}));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "failed to decode Protobuf message: JoinRequest.kind: buffer underflow");
  EXPECT_FALSE(served->handler->find("late"));
  // Exactly one warning for the call, even though another message was sent after the bad one.
  EXPECT_EQ(capture.with_message("ending the Join call: a request could not be decoded").size(), 1u);

  // The server serves the next stream as before.
  JoinClient next(*served->stub);
  ASSERT_TRUE(next.send(predict("after", "a")));
  EXPECT_TRUE(next.receive());
  next.done_writing();
  EXPECT_FALSE(next.receive());
  EXPECT_TRUE(next.finish().ok());
}

// Takes ints because values above 0x7F, such as 0xC3, would be a narrowing error in a list of char
// where char is signed.
std::string bytes_of(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The error text names the field at fault first and then each message around it, out to
// JoinRequest. Clients see this exact text, so the cases compare it in full.
TEST_P(ModelServerTest, MalformedRequestsEndTheCallWithInternalNamingTheFieldAtFault) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;  // after "failed to decode Protobuf message: "
  };
  // A tag byte is the field number times eight plus the wire type. In the first case 0x28 is 5 * 8
  // + 0, so request_id arrives as a varint where a length-delimited value is expected.
  const std::vector<Case> cases = {
      {"request_id as a varint", bytes_of({0x12, 0x00, 0x28, 0x07}),
       "JoinRequest.request_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"request_id not UTF-8", bytes_of({0x12, 0x00, 0x2A, 0x02, 0xC3, 0x28}),
       "JoinRequest.request_id: invalid string value: data is not UTF-8 encoded"},
      {"predict step length-delimited", bytes_of({0x12, 0x02, 0x2A, 0x00}),
       "PredictRequest.step: JoinRequest.kind: invalid wire type: LengthDelimited (expected Varint)"},
      {"history row step length-delimited", bytes_of({0x12, 0x04, 0x22, 0x02, 0x1A, 0x00}),
       "ObservationHistoryFrame.step: PredictRequest.history: JoinRequest.kind: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"grouped episode id not UTF-8",
       bytes_of({0x32, 0x08, 0x0A, 0x06, 0x1A, 0x04, 0x0A, 0x02, 0xC3, 0x28}),
       "EpisodeInfo.episode_id: PredictRequest.episode_info: GroupedPredictRequest.groups: JoinRequest.kind: invalid "
       "string value: data is not UTF-8 encoded"},
      {"context env id as a varint", bytes_of({0x1A, 0x04, 0x0A, 0x02, 0x10, 0x01}),
       "AdapterContext.env_id: ReleaseAdapterRequest.context: JoinRequest.kind: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"predict member as a varint", bytes_of({0x10, 0x01}),
       "JoinRequest.kind: invalid wire type: Varint (expected LengthDelimited)"},
  };
  auto served = ServedModel::start(GetParam());
  for (const auto& c : cases) {
    // Each case needs its own stream, because a malformed message ends the call. The server and
    // its handler are shared by all of them.
    RawJoinClient join(*served->channel);
    ASSERT_TRUE(join.send(predict("before", "a")));
    ASSERT_TRUE(join.send_bytes(c.bytes));
    join.send(predict("after", "a"));
    std::vector<pb::JoinResponse> replies;
    const grpc::Status status = join.close(&replies);
    // Stops the test on a wrong count, because the next line reads replies[0]. The single reply
    // also shows that a request sent before the bad one is still answered.
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].request_id(), "before") << c.name;
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
    EXPECT_EQ(status.error_message(), "failed to decode Protobuf message: " + c.text) << c.name;
  }
  // Checked once after the loop, and it covers every case because they all use this id.
  EXPECT_FALSE(served->handler->find("after"));
}

TEST_P(ModelServerTest, FieldsUnknownToTheRequestAreSkipped) {
  auto served = ServedModel::start(GetParam());
  RawJoinClient join(*served->channel);
  // Tag 20 beside the predict, tag 9 inside it: both ignored.
  ASSERT_TRUE(join.send_bytes(predict("p1", "a").SerializeAsString() + bytes_of({0xA2, 0x01, 0x01, 'x'})));
  // The serialized predict is extended by hand. 0x48 is 9 * 8 + 0, a varint field numbered 9, with
  // the value 5.
  const std::string body = predict("", "a").predict().SerializeAsString() + bytes_of({0x48, 0x05});
  // The body length is written as one byte, which is a valid varint only below 128. The bytes
  // after the body carry the request id p2, so the reply shows that parsing went on correctly
  // after the unknown field.
  ASSERT_TRUE(join.send_bytes(bytes_of({0x12, static_cast<int>(body.size())}) + body + bytes_of({0x2A, 0x02, 'p', '2'})));
  std::vector<pb::JoinResponse> replies;
  const grpc::Status status = join.close(&replies);
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::vector<std::string> ids;
  for (const auto& r : replies) ids.push_back(r.request_id());
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(served->handler->find("p1"));
  EXPECT_TRUE(served->handler->find("p2"));
}

// The handler can drop what it keeps for a stream only if it hears of the end exactly once and not
// while a request still runs. The cases end a stream by a close request, by the client's
// half-close, by a message that does not decode and by a cancel.
TEST_P(ModelServerTest, EveryStreamEndIsToldToTheHandlerOnceAfterItsLastRequest) {
  auto served = ServedModel::start(GetParam());
  struct Case {
    std::string how;
    std::function<void(RawJoinClient&)> end;
  };
  const std::vector<Case> cases = {
      {"close request", [](RawJoinClient& j) { j.send(close_request("close")); }},
      {"client's end of the stream", [](RawJoinClient&) {}},
      {"undecodable message", [](RawJoinClient& j) { j.send_bytes(kUndecodable); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "p" + std::to_string(i);
    // Keeps the request running while the stream is being ended, so a report sent too early would
    // have a time before the request's end.
    served->handler->delays[id] = 100ms;
    RawJoinClient join(*served->channel);
    ASSERT_TRUE(join.send(predict(id, "a")));
    cases[i].end(join);
    std::vector<pb::JoinResponse> replies;
    // The returned status is ignored because it differs by case: the undecodable message ends the
    // call with an error, the others do not.
    join.close(&replies);
    // One handler collects the ends of all streams, so the expected count grows by one with each
    // case and entry i belongs to case i.
    auto ended = served->handler->wait_ended(i + 1);
    ASSERT_EQ(ended.size(), i + 1) << cases[i].how;
    auto request = served->handler->find(id);
    ASSERT_TRUE(request) << cases[i].how;
    EXPECT_EQ(ended[i].stream, request->stream) << cases[i].how;
    EXPECT_GE(ended[i].at, request->end) << cases[i].how;
  }

  // A client that goes away without ending its stream (it cancels, as a
  // process that exits does).
  {
    JoinClient join(*served->stub);
    ASSERT_TRUE(join.send(predict("gone", "a")));
    // Waiting for the reply makes sure that the request was handled before the cancel. Otherwise
    // it might never run, and there would be no record to compare with.
    ASSERT_TRUE(join.receive());
    join.cancel();
    join.finish();
  }
  auto ended = served->handler->wait_ended(cases.size() + 1);
  ASSERT_EQ(ended.size(), cases.size() + 1);
  auto gone = served->handler->find("gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ(ended.back().stream, gone->stream);
  EXPECT_GE(ended.back().at, gone->end);
  // Once per stream.
  std::this_thread::sleep_for(100ms);
  // Asking for 0 returns the current list at once. The pause before it gives a second report for
  // some stream time to show up as an extra entry.
  EXPECT_EQ(served->handler->wait_ended(0).size(), cases.size() + 1);
}

// A refused shutdown is an OK call whose reply says accepted = false, and the trigger stays
// unfired. Only a request without base is a call error.
TEST_P(ModelServerTest, RemoteShutdownFollowsTheOptions) {
  {
    auto served = ServedModel::start(GetParam());
    grpc::ClientContext context;
    pb::ShutdownRequest request;
    request.mutable_base()->set_reason("bye");
    pb::ShutdownResponse response;
    ASSERT_TRUE(served->stub->Shutdown(&context, request, &response).ok());
    EXPECT_FALSE(response.base().accepted());
    EXPECT_EQ(response.base().message(), "remote shutdown is disabled for this model endpoint");
    EXPECT_FALSE(served->trigger.is_fired());
  }
  ModelServerConfig config;
  config.options.allow_remote_shutdown = true;
  auto served = ServedModel::start(GetParam(), std::move(config));
  {
    grpc::ClientContext context;
    pb::ShutdownRequest request;
    pb::ShutdownResponse response;
    // base was never set, which fails even though remote shutdown is allowed here.
    EXPECT_EQ(served->stub->Shutdown(&context, request, &response).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  grpc::ClientContext context;
  pb::ShutdownRequest request;
  // Calling mutable_base() is enough to make the field present, so an empty base is accepted where
  // a missing one is not.
  request.mutable_base();
  pb::ShutdownResponse response;
  ASSERT_TRUE(served->stub->Shutdown(&context, request, &response).ok());
  EXPECT_TRUE(response.base().accepted());
  EXPECT_EQ(response.base().message(), "shutdown accepted");
  EXPECT_EQ(served->trigger.reason(), "remote shutdown");
  // No Join stream is open, so the drain has nothing to wait for. If the accepted request had not
  // fired the trigger, this call would not return.
  served->server->wait(std::nullopt);
}

// An unsupported generation is not a call error. Both generations get an OK status and the same
// capabilities, and only compatible and error_message differ.
TEST_P(ModelServerTest, HandshakeAnswersCompatibilityAsAReply) {
  auto served = ServedModel::start(GetParam());
  for (const char* generation : {"korvex-wire-v1", "korvex-wire-v2"}) {
    grpc::ClientContext context;
    pb::HandshakeRequest request;
    request.mutable_base()->set_protocol_generation(generation);
    pb::HandshakeResponse response;
    ASSERT_TRUE(served->stub->Handshake(&context, request, &response).ok());
    const bool ours = std::string(generation) == "korvex-wire-v1";
    EXPECT_EQ(response.base().compatible(), ours);
    EXPECT_EQ(response.base().has_error_message(), !ours);
    EXPECT_EQ(response.base().capabilities().at("korvex.model.concurrent_predict.v1"), "true");
    EXPECT_EQ(response.base().capabilities().at("korvex.model.observation_history.v1"), "true");
    EXPECT_EQ(response.base().capabilities().size(), 2u);
    EXPECT_EQ(response.base().peer_info().component(), "korvex-model");
  }
  grpc::ClientContext context;
  pb::HandshakeRequest request;
  pb::HandshakeResponse response;
  // A missing base leaves nothing to judge compatibility by, so this one is a call error and not a
  // reply.
  auto status = served->stub->Handshake(&context, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "handshake request missing base");
}

// Health: the request's service field as raw bytes.
grpc::Status health_check(grpc::Channel& channel, const std::string& service, std::string* reply) {
  std::string bytes;
  // An empty service name is sent as no bytes at all, the way protobuf leaves out a field at its
  // default.
  if (!service.empty()) {
    bytes.push_back(0x0a);
    // The length goes into a single byte, so the name must be shorter than 128 bytes. The longest
    // one used here has 28.
    bytes.push_back(static_cast<char>(service.size()));
    bytes += service;
  }
  return raw_unary_call(channel, std::string(kHealthCheckMethod), bytes, reply);
}

// The unary methods are called with raw bytes, because the generated stub can only send messages
// that encode correctly. They report decoding faults in the same form as Join does.
TEST_P(ModelServerTest, MalformedHandshakeAndShutdownRequestsAreInternalNamingTheFieldAtFault) {
  auto served = ServedModel::start(GetParam());
  struct Case {
    const char* method;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/korvex.model.v1.ModelService/Handshake", std::string("\x08\x01", 2),
       "failed to decode Protobuf message: HandshakeRequest.base: invalid wire type: Varint (expected LengthDelimited)"},
      {"/korvex.model.v1.ModelService/Handshake", std::string("\x0a\x04\x0a\x02\xc3\x28", 6),
       "failed to decode Protobuf message: HandshakeRequest.protocol_generation: HandshakeRequest.base: invalid string "
       "value: data is not UTF-8 encoded"},
      {"/korvex.model.v1.ModelService/Shutdown", std::string("\x0a\x02\x08\x01", 4),
       "failed to decode Protobuf message: ShutdownRequest.reason: ShutdownRequest.base: invalid wire type: Varint "
       "(expected LengthDelimited)"},
  };
  for (const auto& c : cases) {
    const grpc::Status status = raw_unary_call(*served->channel, c.method, c.bytes);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << c.text;
    EXPECT_EQ(status.error_message(), c.text);
  }
  // A well-formed handshake is still answered.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  pb::HandshakeRequest request;
  pb::HandshakeResponse response;
  // An empty request decodes without fault, so the error now comes from the check for base and not
  // from the decoder.
  EXPECT_EQ(served->stub->Handshake(&context, request, &response).error_message(), "handshake request missing base");
}

TEST_P(ModelServerTest, HealthAnswersServingAndAJoinStreamOutlivesTheTrigger) {
  auto served = ServedModel::start(GetParam());
  std::string reply;
  ASSERT_TRUE(health_check(*served->channel, "", &reply).ok());
  EXPECT_EQ(reply, encode_health_response(ServingStatus::Serving));
  // Only the empty name, which asks about the server as a whole, is known to the health service.
  // Even the model service's own name is answered with NOT_FOUND.
  EXPECT_EQ(health_check(*served->channel, "korvex.model.v1.ModelService", &reply).error_code(),
            grpc::StatusCode::NOT_FOUND);
  // A Join stream keeps the server draining after the trigger; health is not
  // switched to NOT_SERVING meanwhile.
  JoinClient join(*served->stub);
  ASSERT_TRUE(join.send(predict("a", "a")));
  ASSERT_TRUE(join.receive());
  served->trigger.trigger("test");
  // wait() blocks until the drain is over, and the drain lasts as long as the Join stream, so it
  // has to run beside the client code.
  std::thread waiter([&] { served->server->wait(std::nullopt); });
  std::this_thread::sleep_for(100ms);
  // Sent about 100 ms after the trigger. The open stream must still take new requests and answer
  // them, not just finish old ones.
  ASSERT_TRUE(join.send(predict("b", "a")));
  auto b = join.receive();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->request_id(), "b");
  // Ending the stream is what lets the drain complete, so this must come before joining the
  // waiter.
  join.done_writing();
  EXPECT_TRUE(join.finish().ok());
  waiter.join();
}

// An owner that goes away cuts the drain: the server then stops without
// waiting for a client that would never leave on its own, whether the cut
// comes before the trigger or while the server already waits for the client.
TEST_P(ModelServerTest, ACutDrainEndsTheWaitForAConnectedClientAtOnce) {
  for (const bool while_waiting : {false, true}) {
    SCOPED_TRACE(while_waiting ? "cut while waiting" : "cut before the trigger");
    ModelServerConfig config;
    // Copied before config is moved into the server. Cutting through this copy acts on the drain
    // of the running server.
    DrainCut cut = config.drain_cut;
    auto served = ServedModel::start(GetParam(), std::move(config));
    JoinClient join(*served->stub);
    ASSERT_TRUE(join.send(predict("a", "a")));
    ASSERT_TRUE(join.receive());
    if (!while_waiting) cut.cut();
    served->trigger.trigger("test");
    auto stopped = std::async(std::launch::async, [&] { served->server->wait(std::nullopt); });
    if (while_waiting) {
      // The timeout is the expected result: without a cut the connected client holds the drain
      // open. This also makes sure the server is already waiting when the cut comes.
      ASSERT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "the drain waits for the client";
      cut.cut();
    }
    // Measured after both the trigger and the cut in either round, so the limit of one second
    // covers only the time the server needs to stop.
    const auto cut_at = std::chrono::steady_clock::now();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 1s);
    // The client never ended its stream, so it sees the call broken off: no further reply, and a
    // status that is not OK.
    EXPECT_FALSE(join.receive().has_value());
    EXPECT_FALSE(join.finish().ok());
  }
}

// Waits for one event and tells whether its operation succeeded. The tag is not looked at, so
// callers may have only one operation outstanding at a time.
bool next_ok(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  return cq.Next(&tag, &ok) && ok;
}

// Drives a Watch call by hand on a completion queue, one operation after another. The first reply
// must be SERVING, and after the trigger the stream ends without a further message.
TEST_P(ModelServerTest, HealthWatchSeesServingAndEndsWithoutHoldingTheDrain) {
  auto served = ServedModel::start(GetParam());
  grpc::GenericStub stub(served->channel);
  grpc::ClientContext context;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&context, std::string(kHealthWatchMethod), &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(next_ok(cq));
  // An empty message carries no service name and so asks about the server as a whole.
  grpc::Slice empty("");
  call->Write(grpc::ByteBuffer(&empty, 1), reinterpret_cast<void*>(2));
  ASSERT_TRUE(next_ok(cq));
  call->WritesDone(reinterpret_cast<void*>(3));
  ASSERT_TRUE(next_ok(cq));
  grpc::ByteBuffer reply;
  call->Read(&reply, reinterpret_cast<void*>(4));
  ASSERT_TRUE(next_ok(cq));
  // A byte buffer may be split over several slices, so they are joined before the comparison.
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(reply.Dump(&slices).ok());
  std::string bytes;
  for (auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  EXPECT_EQ(bytes, encode_health_response(ServingStatus::Serving));

  served->trigger.trigger("test");
  auto stopped = std::async(std::launch::async, [&] { served->server->wait(std::nullopt); });
  call->Read(&reply, reinterpret_cast<void*>(5));
  EXPECT_FALSE(next_ok(cq));  // no NOT_SERVING: the stream ends
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(6));
  // Only waits until Finish has filled in status, which must not be read earlier.
  next_ok(cq);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The Watch call is ended by the server itself, unlike a Join stream, which would hold the drain
  // until the client leaves.
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

// Requests handled as a model's are (one at a time, each on a blocking
// thread), small ones and ones past what the server handles on the thread
// that read them.
enum class RequestSize { Small, Large };

// Each request takes the handler's one lock for 500 ms, so the work is strictly serial. The tests
// check that a finished reply leaves at once and is not held back by the work queued behind it.
class ModelServerQueueTest : public ::testing::TestWithParam<RequestSize> {
 protected:
  static constexpr auto kWork = 500ms;

  void SetUp() override {
    served = ServedModel::start(Transport::Tcp);
    // Set before any client connects, because the handler looks at blocking at the start of each
    // request.
    served->handler->blocking = std::make_shared<asio::thread_pool>(2);
  }
  void TearDown() override {
    // Lets the pool's threads finish while the server still exists. The check covers a SetUp that
    // failed before served was set.
    if (served) served->handler->blocking->join();
  }

  // Also registers the delay for this id, so it must be called before the request is sent. The
  // observation is 16 bytes or 100 KiB, depending on the parameter.
  pb::JoinRequest timed_predict(const std::string& id, const std::string& env_id) const {
    served->handler->delays[id] = kWork;
    auto request = predict(id, env_id);
    const std::size_t bytes = GetParam() == RequestSize::Large ? 100 * 1024 : 16;
    request.mutable_predict()->mutable_observation()->add_leaves(std::string(bytes, '\x01'));
    return request;
  }

  // The model's work in the order it ended; each reply arrived after its own
  // work ended and before the next request's work ended.
  std::vector<Handled> expect_each_reply_left_with_its_work(const std::map<std::string, Clock::time_point>& arrived) {
    // Because the work is serial, sorting by end time gives the order in which it ran, and the
    // next entry is the work that could have delayed this reply.
    auto handled = served->handler->handled();
    std::sort(handled.begin(), handled.end(), [](const Handled& a, const Handled& b) { return a.end < b.end; });
    EXPECT_EQ(handled.size(), arrived.size());
    for (std::size_t i = 0; i < handled.size(); ++i) {
      const auto it = arrived.find(handled[i].request_id);
      if (it == arrived.end()) {
        ADD_FAILURE() << "no reply to " << handled[i].request_id;
        continue;
      }
      // Milliseconds relative to the end of this request's work, used only in the failure message.
      const auto ms = [&](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - handled[i].end).count();
      };
      EXPECT_GE(it->second, handled[i].end) << handled[i].request_id;
      if (i + 1 < handled.size()) {
        // If two works end at 500 and 1000 ms, the first reply must arrive from 500 up to but not
        // including 1000. A reply stuck behind the next work would arrive after that. The last
        // request has no successor and is checked only against its own end.
        EXPECT_LT(it->second, handled[i + 1].end)
            << "the reply to " << handled[i].request_id << " arrived " << ms(it->second)
            << " ms after its work ended, waiting for the work of " << handled[i + 1].request_id << ", which ended at "
            << ms(handled[i + 1].end) << " ms";
      }
    }
    return handled;
  }

  std::unique_ptr<ServedModel> served;
};

INSTANTIATE_TEST_SUITE_P(Sizes, ModelServerQueueTest, ::testing::Values(RequestSize::Small, RequestSize::Large),
                         [](const auto& info) { return info.param == RequestSize::Small ? "Small" : "Large"; });

// The streams start 50 ms apart and queue on the handler's lock, so their works end at about 500,
// 1000 and 1500 ms, and each client should hear at its own time.
TEST_P(ModelServerQueueTest, EachOfThreeStreamsGetsItsReplyWhenItsOwnWorkIsDone) {
  std::mutex mu;
  std::map<std::string, Clock::time_point> arrived;
  std::vector<std::thread> clients;
  for (const std::string id : {"s0", "s1", "s2"}) {
    auto request = timed_predict(id, id);
    clients.emplace_back([&, request = std::move(request)] {
      JoinClient join(*served->stub);
      ASSERT_TRUE(join.send(request));
      auto reply = join.receive();
      // Read before anything else, so that waiting for mu does not count as a late arrival.
      const auto at = Clock::now();
      ASSERT_TRUE(reply);
      {
        std::lock_guard lock(mu);
        arrived[reply->request_id()] = at;
      }
      join.done_writing();
      EXPECT_FALSE(join.receive());
      EXPECT_TRUE(join.finish().ok());
    });
    std::this_thread::sleep_for(50ms);
  }
  // All clients are joined before arrived is read, so no lock is needed for it from here on.
  for (auto& client : clients) client.join();
  expect_each_reply_left_with_its_work(arrived);
}

// Four requests on three routes share one stream. Only pa1 before pa2 is fixed, so the test takes
// the order the handler reports and requires the replies to follow it.
TEST_P(ModelServerQueueTest, TheRoutesOfOneStreamGetTheirRepliesInOrderEachWhenItsWorkIsDone) {
  JoinClient join(*served->stub);
  for (const auto& [id, route] : {std::pair{"pa1", "a"}, {"pa2", "a"}, {"pb1", "b"}, {"pc1", "c"}}) {
    ASSERT_TRUE(join.send(timed_predict(id, route)));
  }
  std::vector<std::string> order;
  std::map<std::string, Clock::time_point> arrived;
  for (int i = 0; i < 4; ++i) {
    auto reply = join.receive();
    const auto at = Clock::now();
    ASSERT_TRUE(reply);
    order.push_back(reply->request_id());
    arrived[reply->request_id()] = at;
  }
  const auto handled = expect_each_reply_left_with_its_work(arrived);
  std::vector<std::string> ran;
  for (const auto& h : handled) ran.push_back(h.request_id);
  // a2 waits for a1, and so does its reply; every reply left as its work ended.
  EXPECT_LT(std::find(ran.begin(), ran.end(), "pa1"), std::find(ran.begin(), ran.end(), "pa2"));
  // The same rule as above, now for the replies: the reply to pa2 must not overtake the one to
  // pa1.
  EXPECT_LT(std::find(order.begin(), order.end(), "pa1"), std::find(order.begin(), order.end(), "pa2"));
  EXPECT_EQ(order, ran);
  join.done_writing();
  EXPECT_FALSE(join.receive());
  EXPECT_TRUE(join.finish().ok());
}

// The message comes from the other side, so it is quoted and its newline is written as \n, which
// keeps a log entry on one line. An empty message leaves just the name of the code.
TEST(StatusText, EscapesThePeersMessage) {
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::INTERNAL, "a\nb")), "INTERNAL: \"a\\nb\"");
  EXPECT_EQ(status_text(grpc::Status(grpc::StatusCode::CANCELLED, "")), "CANCELLED");
}

// 32 is the default that the stall test above counts on in its upper bound. 0 becomes 1 because a
// stream without permits could never handle a request, and other values such as 5 pass through
// unchanged.
TEST(StreamPermits, AbsentIs32AndZeroIsOne) {
  lifecycle::ServeOptions options;
  EXPECT_EQ(stream_permits(options), 32u);
  options.max_concurrent_requests = 0;
  EXPECT_EQ(stream_permits(options), 1u);
  options.max_concurrent_requests = 5;
  EXPECT_EQ(stream_permits(options), 5u);
}

}  // namespace
}  // namespace korvex_grpc::model
