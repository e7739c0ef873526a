// The remote vector environment against the real environment server serving
// four single environments as lanes, over TCP and over a Unix socket named by
// a path relative to the working directory.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "korvex/bound.hpp"
#include "korvex/env/env_test_support.hpp"
#include "korvex/env/remote_vector_env.hpp"
#include "korvex/env/wire/lane_adapter.hpp"
#include "korvex_grpc/env/async_support.hpp"
#include "korvex_grpc/env/server.hpp"

namespace korvex::env {
namespace {

namespace ks = korvex_spaces;
using namespace std::chrono_literals;
using env_test::discrete_of;
using env_test::Journal;
using korvex::env::lanes::LaneEnv;
using korvex::env::wire::WireLaneAdapter;
using korvex_test::AsyncRunner;
using korvex_test::with_timeout;

// The expected vectors below are written out with four entries, so a change here means editing
// them too.
constexpr std::size_t kLanes = 4;

std::string text(const error::Error& e) { return error::to_string(e); }
template <typename T>
std::string text(const Result<T>& r) {
  // A result that holds a value prints as a fixed marker, so the helper can be streamed into an
  // assertion whichever way the call went.
  return r ? std::string("<ok>") : error::to_string(r.error());
}

std::vector<ks::SpaceValue> actions(std::vector<std::int64_t> values) {
  std::vector<ks::SpaceValue> out;
  for (auto v : values) out.push_back(ks::SpaceValue::discrete(v));
  return out;
}

std::vector<std::int64_t> values_of(const std::vector<ks::SpaceValue>& vs) {
  std::vector<std::int64_t> out;
  for (const auto& v : vs) out.push_back(discrete_of(v));
  return out;
}

enum class Transport { Tcp, UnixRelative };

// Four lanes served until the test ends, and the address a client uses.
class ServedLanes : public ::testing::TestWithParam<Transport> {
 protected:
  // The order matters: the listener is bound and its address read before the server takes the
  // socket, so a client can connect as soon as this returns. A failed assertion here skips the
  // test body but still runs TearDown, which therefore copes with a half-built fixture.
  void SetUp() override {
    auto envs = env_test::make_envs(static_cast<int>(kLanes), journal);
    for (auto& e : envs) {
      // Renders, and steps with action 9, hold their lane for a while, as
      // slow user code would.
      e->behaviour["render"].sleep = 300ms;
      // The observation encodes both the action and the lane: action 3 on lane 2 gives 3 + 100 * 2
      // = 203. An answer routed to the wrong lane therefore shows up in the value.
      e->step_observation = [](int tag, std::int64_t action) {
        // 400 ms is well over the 100 ms a caller waits in the abandoned-call test, so that call
        // gives up while the lanes are still busy.
        if (action == 9) std::this_thread::sleep_for(400ms);
        return ks::SpaceValue::discrete(action + 100 * tag);
      };
    }
    auto lanes = LaneEnv::create(std::move(envs));
    ASSERT_TRUE(lanes.has_value());
    adapter = std::make_shared<WireLaneAdapter>(std::move(*lanes), ks::ValidationPolicy::Warn);

    // Port 0 lets the system pick a free port, which is why the client's address has to come from
    // the bound listener and not from this value.
    address::BindAddress bind{address::BindAddress::Tcp{"127.0.0.1", 0}};
    if (GetParam() == Transport::UnixRelative) {
      // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
      // It returns that same array, which dir then copies.
      char tmpl[] = "/tmp/kvx-rve-XXXXXX";
      dir = ::mkdtemp(tmpl);
      bind.value = address::BindAddress::Unix{dir + "/env.sock"};
    }
    auto listener = bound::BoundListener::bind(bind);
    ASSERT_TRUE(listener.has_value()) << text(listener.error());
    auto local = listener->local_addr();
    ASSERT_TRUE(local.has_value());
    if (GetParam() == Transport::Tcp) {
      connect_text = address::to_string(*local);
    } else {
      // The socket was bound by its absolute path; only the client uses the relative name. The
      // working directory belongs to the whole process, so the old one is kept for TearDown, and
      // an empty previous_cwd means it was not changed.
      previous_cwd = std::filesystem::current_path();
      std::filesystem::current_path(dir);
      connect_text = "unix://env.sock";
    }
    // release_fd gives the descriptor up to the server, so the listener is not used after this
    // point.
    auto started = korvex_grpc::env::GrpcEnvServer::start(
        adapter, korvex_grpc::ListeningSocket(listener->release_fd()), korvex_grpc::env::EnvServerConfig{});
    ASSERT_TRUE(started.has_value()) << korvex_grpc::error::to_string(started.error());
    server = std::move(*started);
  }

  // The server goes first because it still uses the socket in dir, and the working directory is
  // moved back before dir is deleted. The server pointer is null when SetUp stopped early or the
  // test already reset it.
  void TearDown() override {
    if (server) server->shutdown("test finished");
    if (!previous_cwd.empty()) std::filesystem::current_path(previous_cwd);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Failures are thrown because the fatal gtest assertions only work in functions returning void;
  // gtest reports the exception as a failure of the running test.
  RemoteVectorEnv connect() {
    auto parsed = address::ConnectAddress::parse(connect_text);
    if (!parsed) throw std::runtime_error(text(parsed.error()));
    auto env = rt.run([&]() { return RemoteVectorEnv::connect_to(*parsed); });
    if (!env) throw std::runtime_error(text(env.error()));
    return std::move(*env);
  }

  Result<types::StepResult> step(RemoteVectorEnv& env, std::vector<std::int64_t> a) {
    // The trailing 0 is the request's timeout in milliseconds. The lambda borrows env and a, which
    // is fine because run hands back the finished result before this function returns.
    return rt.run([&]() { return env.step(types::StepRequest{actions(a), 0}); });
  }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<WireLaneAdapter> adapter;
  std::unique_ptr<korvex_grpc::env::GrpcEnvServer> server;
  std::string dir;
  std::filesystem::path previous_cwd;
  std::string connect_text;
  // Being the last member it is destroyed first, by which time TearDown has already shut the
  // server down.
  AsyncRunner rt{3};
};

TEST_P(ServedLanes, HandshakeGivesTheLaneContract) {
  auto env = connect();
  EXPECT_EQ(env.num_envs(), kLanes);
  EXPECT_EQ(env.contract().num_envs, kLanes);
  EXPECT_EQ(env.contract().id, "TestEnv-v0");
  EXPECT_EQ(env.contract().autoreset_mode, ks::AutoresetMode::NEXT_STEP);
  EXPECT_EQ(*env.observation_space(), env_test::discrete(1000));
  EXPECT_EQ(*env.action_space(), env_test::discrete(1000));
  if (GetParam() == Transport::UnixRelative) {
    // The client was given only env.sock, yet reports the full path: the relative name is resolved
    // against the working directory at the time of connecting.
    EXPECT_EQ(env.client().address(), "unix://" + dir + "/env.sock");
  }
}

TEST_P(ServedLanes, ResetStepRenderAndCloseDriveEveryLane) {
  auto env = connect();
  // The request's fields are seeds, options, listed lanes and timeout; an empty lane list resets
  // the whole environment.
  auto reset = rt.run([&]() { return env.reset(types::ResetRequest{{10, 11, 12, 13}, {}, {}, 0}); });
  ASSERT_TRUE(reset) << text(reset);
  EXPECT_EQ(values_of(reset->observations), (std::vector<std::int64_t>{0, 1, 2, 3}));

  auto stepped = step(env, {1, 2, 3, 4});
  ASSERT_TRUE(stepped) << text(stepped);
  // With observation = action + 100 * lane, actions 1 to 4 give 1, 102, 203 and 304, while the
  // rewards repeat the bare action.
  EXPECT_EQ(values_of(stepped->observations), (std::vector<std::int64_t>{1, 102, 203, 304}));
  EXPECT_EQ(stepped->rewards, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(stepped->terminated, std::vector<bool>(kLanes, false));
  EXPECT_EQ(stepped->episode_ids, reset->episode_ids);

  auto frame = rt.run([&]() { return env.render(2u, 0); });
  ASSERT_TRUE(frame) << text(frame);
  ASSERT_TRUE(frame->frame);
  // The first byte of the frame carries the number of the lane that drew it, so 2 proves the
  // request reached the lane it named.
  EXPECT_EQ((*frame->frame)[0], 2);

  auto closed = rt.run([&]() { return env.close(); });
  ASSERT_TRUE(closed) << text(closed);
  // No episode ended by itself, so closing cuts off one open episode per lane, each with the
  // single step taken above.
  ASSERT_EQ(closed->size(), kLanes);
  std::vector<std::string> ids;
  for (const auto& e : *closed) {
    ids.push_back(e.episode_id);
    EXPECT_TRUE(e.truncated);
    EXPECT_EQ(e.step_count, 1);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, reset->episode_ids);  // minted in order, so already sorted
  EXPECT_EQ(env.client().state(), korvex_grpc::env::ClientState::Closed);
  EXPECT_EQ(journal->of_kind("step").size(), kLanes);
}

TEST_P(ServedLanes, NextStepRenewsTheIdOfALaneWhoseEpisodeEnded) {
  auto env = connect();
  auto reset = rt.run([&]() { return env.reset(types::ResetRequest{}); });
  ASSERT_TRUE(reset) << text(reset);
  // This is a copy, needed because the next step replaces the id held for lane 1.
  const auto first_ids = env.episode_ids();

  auto ended = step(env, {1, 7, 1, 1});  // lane 1 terminates
  ASSERT_TRUE(ended) << text(ended);
  EXPECT_EQ(ended->terminated, (std::vector<bool>{false, true, false, false}));
  // The completed episode is reported under the id it ran with; only afterwards does the
  // environment hold a fresh id for that lane.
  ASSERT_EQ(ended->completed_episodes.size(), 1u);
  EXPECT_EQ(ended->completed_episodes[0].env_index, 1);
  EXPECT_EQ(ended->completed_episodes[0].episode_id, first_ids[1]);
  EXPECT_TRUE(ended->completed_episodes[0].terminated);
  const auto renewed = env.episode_ids();
  EXPECT_NE(renewed[1], first_ids[1]);
  for (std::size_t lane : {0u, 2u, 3u}) EXPECT_EQ(renewed[lane], first_ids[lane]);

  // The autoreset step of lane 1 carries reward 0 and starts the new episode
  // under the renewed id.
  auto after = step(env, {1, 0, 1, 1});
  ASSERT_TRUE(after) << text(after);
  EXPECT_EQ(after->episode_ids, renewed);
  auto closed = rt.run([&]() { return env.close(); });
  ASSERT_TRUE(closed) << text(closed);
  // The server can list lane 1 under the renewed id only if that id reached it with the step after
  // the termination.
  bool found = false;
  for (const auto& e : *closed) found |= e.env_index == 1 && e.episode_id == renewed[1];
  EXPECT_TRUE(found);
}

TEST_P(ServedLanes, PartialResetGetsOneObservationPerListedLane) {
  auto env = connect();
  ASSERT_TRUE(rt.run([&]() { return env.reset(types::ResetRequest{}); }));
  const auto ids = env.episode_ids();
  // Observations follow the order of the list, so {2, 0} gives 2 and then 0. The episode ids in
  // the result still cover the four lanes in lane order.
  auto partial = rt.run([&]() { return env.reset(types::ResetRequest{{}, {}, {2, 0}, 0}); });
  ASSERT_TRUE(partial) << text(partial);
  EXPECT_EQ(values_of(partial->observations), (std::vector<std::int64_t>{2, 0}));
  EXPECT_NE(partial->episode_ids[0], ids[0]);
  EXPECT_EQ(partial->episode_ids[1], ids[1]);
  EXPECT_NE(partial->episode_ids[2], ids[2]);
  EXPECT_EQ(partial->episode_ids[3], ids[3]);
  ASSERT_TRUE(step(env, {1, 1, 1, 1}));
}

TEST_P(ServedLanes, CallAbandonedAtItsTimeoutIsFollowedByAWorkingCall) {
  auto env = connect();
  ASSERT_TRUE(rt.run([&]() { return env.reset(types::ResetRequest{}); }));
  const auto ids = env.episode_ids();
  // The wait ends after 100 ms while action 9 holds the lanes for 400 ms, so the request is
  // already out when its caller leaves.
  auto abandoned =
      rt.run([&]() { return with_timeout(env.step(types::StepRequest{actions({9, 9, 9, 9}), 0}), 100ms); });
  EXPECT_FALSE(abandoned.has_value());
  EXPECT_EQ(env.episode_ids(), ids);

  // The lanes finish the abandoned step first; its answer finds nobody
  // waiting, and this step gets its own.
  auto next = step(env, {2, 2, 2, 2});
  ASSERT_TRUE(next) << text(next);
  // Had the late answer to action 9 been handed to this call, the values would be 9, 109, 209 and
  // 309.
  EXPECT_EQ(values_of(next->observations), (std::vector<std::int64_t>{2, 102, 202, 302}));
  EXPECT_EQ(next->episode_ids, ids);
  EXPECT_EQ(env.client().state(), korvex_grpc::env::ClientState::Ready);
  // The abandoned call must also take its entry out of the table of waiting requests, or entries
  // would pile up with every timeout.
  EXPECT_EQ(env.client().shared()->stream()->pending->size(), 0u);
}

TEST_P(ServedLanes, TwoFirstOperationsAtOnceShareOneJoinStream) {
  auto env = connect();
  auto& client = env.client();
  // Both calls are started before either result is collected, so they can overlap while no stream
  // exists yet.
  auto a = rt.start([&]() { return client.ensure_join_stream(); });
  auto b = rt.start([&]() { return client.ensure_join_stream(); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // The endpoint admits one session: a second Join call would be refused.
  auto reset = rt.run([&]() { return env.reset(types::ResetRequest{}); });
  ASSERT_TRUE(reset) << text(reset);
  ASSERT_TRUE(step(env, {1, 1, 1, 1}));
}

TEST_P(ServedLanes, StreamEndingWithWaitersFailsEachOnceAndDoesNotReopen) {
  auto env = connect();
  ASSERT_TRUE(rt.run([&]() { return env.reset(types::ResetRequest{}); }));
  auto& client = env.client();
  // Three exchanges wait at the endpoint: each names one lane whose call is
  // slow, so they run side by side.
  std::vector<std::future<korvex_grpc::env::client::Result<korvex::env::v1::JoinResponse>>> waiters;
  for (std::uint32_t lane = 0; lane < 3; ++lane) {
    // lane is captured by value because the loop variable moves on while the request is still
    // being built on the runner.
    waiters.push_back(rt.start([&client, lane]() {
      korvex::env::v1::JoinRequest req;
      req.set_request_id(client.next_request_id());
      req.mutable_render()->add_env_indices(lane);
      req.mutable_render()->set_timeout_ms(0);
      return client.send_on_stream(std::move(req));
    }));
  }
  // Stop once the first render runs (renders run one at a time).
  for (int i = 0; i < 500 && journal->of_kind("render").empty(); ++i) std::this_thread::sleep_for(2ms);
  // Shutdown runs on its own thread so that this one can collect the waiters while the session is
  // ending.
  std::thread stopper([&] { server->shutdown("test ends the session"); });
  int answered = 0;
  std::vector<std::string> failures;
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto r = w.get();
    if (r) {
      ++answered;
    } else {
      failures.push_back(korvex_grpc::error::to_string(r.error()));
    }
  }
  stopper.join();
  // The running render is answered; the session ends before the others.
  EXPECT_EQ(answered, 1);
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures) {
    // Two texts are accepted because a waiter may learn of the end either from the server's status
    // or from the closed connection.
    EXPECT_TRUE(f.starts_with("transport error: server unavailable: ") || f == "transport error: connection closed")
        << f;
  }
  // The step has a valid action count, so the only thing that can fail it is the ended stream.
  auto next = step(env, {1, 1, 1, 1});
  ASSERT_FALSE(next);
  EXPECT_EQ(text(next), "connection error: connection closed") << "a new Join call was opened";
}

TEST_P(ServedLanes, DeadEndpointFailsWellWithinTheConnectTimeout) {
  auto parsed = address::ConnectAddress::parse(connect_text);
  ASSERT_TRUE(parsed);
  server->shutdown("gone before the client came");
  server.reset();
  // With the socket file removed, the client meets a path that does not exist, the Unix
  // counterpart of a port nobody listens on.
  if (GetParam() == Transport::UnixRelative) std::filesystem::remove(dir + "/env.sock");
  auto started = std::chrono::steady_clock::now();
  auto env = rt.run([&]() { return RemoteVectorEnv::connect_to(*parsed); });
  ASSERT_FALSE(env);
  EXPECT_TRUE(text(env.error()).find("failed to connect") != std::string::npos) << text(env.error());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The last argument names the instances, so a test runs as HandshakeGivesTheLaneContract/Tcp and
// HandshakeGivesTheLaneContract/UnixRelative.
INSTANTIATE_TEST_SUITE_P(Transports, ServedLanes, ::testing::Values(Transport::Tcp, Transport::UnixRelative),
                         [](const auto& info) { return info.param == Transport::Tcp ? "Tcp" : "UnixRelative"; });

}  // namespace
}  // namespace korvex::env
