/*
 * Runs ModelWorker in process on real TCP and Unix sockets with a FakeHandler behind it. The tests
 * that talk to a server bind first, take the address and any trigger from the bound worker, then
 * run the blocking serve() on a second thread, because serve() consumes the bound object. The test
 * thread acts as the client and ends the server by a remote shutdown or a trigger; elsewhere an
 * idle timeout or a broken listener ends it. The serve result is read only after that thread is
 * joined, and the handler's close counter tells whether the close hook ran.
 */
#include "korvex_runtime/model/worker.hpp"

#include <filesystem>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "korvex_grpc/model/health_service.hpp"
#include "korvex_grpc/model/model_server_support.hpp"
#include "korvex_runtime/model/serving_fakes.hpp"

namespace korvex_runtime::model {
namespace {

using namespace std::chrono_literals;
using korvex::address::BindAddress;
using korvex_grpc::model::testing::JoinClient;
using korvex_grpc::model::testing::TempDir;
using testing::FakeHandler;
using testing::RecordingSetup;

std::shared_ptr<korvex_base::async::Runtime> make_runtime() {
  return std::make_shared<korvex_base::async::Runtime>(korvex_base::async::Runtime::Options{.name = "test-worker"});
}

std::string target_of(const BindAddress& address) {
  if (const auto* unix = std::get_if<BindAddress::Unix>(&address.value)) return "unix:" + unix->path;
  const auto& tcp = std::get<BindAddress::Tcp>(address.value);
  return tcp.host + ":" + std::to_string(tcp.port);
}

class WorkerTest : public ::testing::TestWithParam<korvex_grpc::model::testing::Transport> {
 protected:
  // Port 0 lets the system pick a free port, so clients must connect to local_addr() and not to
  // this address. The Unix path lies in the fixture's own temporary directory, which keeps tests
  // from colliding.
  BindAddress address() {
    if (GetParam() == korvex_grpc::model::testing::Transport::Unix) {
      return BindAddress{BindAddress::Unix{(dir_.path() / "model.sock").string()}};
    }
    return BindAddress{BindAddress::Tcp{"127.0.0.1", 0}};
  }
  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Transports, WorkerTest,
                         ::testing::Values(korvex_grpc::model::testing::Transport::Tcp,
                                           korvex_grpc::model::testing::Transport::Unix),
                         korvex_grpc::model::testing::transport_name);

TEST_P(WorkerTest, ServesRoutesUntilARemoteShutdownThenClosesTheHandlerOnce) {
  auto runtime = make_runtime();
  auto handler = std::make_shared<FakeHandler>();
  handler->setup = std::make_shared<RecordingSetup>();
  korvex::serve_options::ServeOptions options;
  options.allow_remote_shutdown = true;
  auto bound = ModelWorker(handler, runtime).bind(ServeModelOptions(address()).serve_options(options));
  ASSERT_TRUE(bound) << korvex::error::to_string(bound.error());
  // Copied out now because the serving thread moves from *bound.
  const BindAddress local = bound->local_addr();
  if (const auto* tcp = std::get_if<BindAddress::Tcp>(&local.value)) EXPECT_NE(tcp->port, 0);
  Result<void> served;
  // served is written on this thread without a lock; the join below is what makes reading it
  // valid.
  std::thread serving([&] { served = std::move(*bound).serve(); });

  auto channel = grpc::CreateChannel(target_of(local), grpc::InsecureChannelCredentials());
  auto stub = korvex::model::v1::ModelService::NewStub(channel);
  {
    // The stream is finished inside this scope, before the shutdown call, so the drain has no open
    // join stream to wait for.
    JoinClient join(*stub);
    // The route is resolved and its reply awaited before the predict that names the same env id.
    ASSERT_TRUE(join.send(testing::resolve_request("r", "a")));
    auto resolved = join.receive();
    ASSERT_TRUE(resolved && resolved->has_resolve_adapter());
    ASSERT_TRUE(join.send(testing::predict_request("p", "a", 2)));
    auto predicted = join.receive();
    ASSERT_TRUE(predicted && predicted->has_predict()) << (predicted ? predicted->DebugString() : "");
    join.done_writing();
    EXPECT_TRUE(join.finish().ok());
  }
  grpc::ClientContext context;
  korvex::model::v1::ShutdownRequest request;
  request.mutable_base()->set_reason("test over");
  korvex::model::v1::ShutdownResponse response;
  ASSERT_TRUE(stub->Shutdown(&context, request, &response).ok());
  EXPECT_EQ(response.base().message(), "shutdown accepted: test over");
  serving.join();
  EXPECT_TRUE(served) << korvex::error::to_string(served.error());
  EXPECT_EQ(handler->closes.load(), 1);
  // For the Unix transport, the socket file must be gone once serving has ended.
  if (const auto* unix = std::get_if<BindAddress::Unix>(&local.value)) {
    EXPECT_FALSE(std::filesystem::exists(unix->path));
  }
}

TEST(Worker, TheIdleWatchdogStopsAnUnusedServer) {
  korvex::serve_options::ServeOptions options;
  options.idle_timeout = korvex_base::Duration::from_millis(200);
  auto handler = std::make_shared<FakeHandler>();
  const auto start = std::chrono::steady_clock::now();
  auto served = ModelWorker(handler, make_runtime())
                    .serve(ServeModelOptions(BindAddress{BindAddress::Tcp{"127.0.0.1", 0}}).serve_options(options));
  EXPECT_TRUE(served);
  // The bound sits below the 200 ms idle timeout to leave slack for timing, yet still catches a
  // server that stops at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(handler->closes.load(), 1);
}

// The client neither finishes writing nor closes its stream, so the drain cannot complete by
// itself and only the 300 ms limit ends it.
TEST(Worker, TheDrainTimeoutEndsAJoinStreamLeftOpen) {
  korvex::serve_options::ServeOptions options;
  options.drain_timeout = korvex_base::Duration::from_millis(300);
  auto handler = std::make_shared<FakeHandler>();
  auto bound = ModelWorker(handler, make_runtime())
                   .bind(ServeModelOptions(BindAddress{BindAddress::Tcp{"127.0.0.1", 0}}).serve_options(options));
  ASSERT_TRUE(bound);
  auto trigger = bound->trigger();
  auto channel = grpc::CreateChannel(target_of(bound->local_addr()), grpc::InsecureChannelCredentials());
  auto stub = korvex::model::v1::ModelService::NewStub(channel);
  Result<void> served;
  std::thread serving([&] { served = std::move(*bound).serve(); });
  JoinClient join(*stub);
  ASSERT_TRUE(join.send(testing::resolve_request("r", "a")));
  // Some reply, whatever it says, proves that the stream is live on the server before the trigger
  // fires.
  ASSERT_TRUE(join.receive());
  const auto fired = std::chrono::steady_clock::now();
  trigger.trigger("test");
  serving.join();
  const auto took = std::chrono::steady_clock::now() - fired;
  EXPECT_TRUE(served);
  // At least 250 ms shows that the drain really waited for the stream; under 3 s shows that the
  // limit then cut it off.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(join.finish().ok());  // cut off by the end of the drain
}

TEST(Worker, ALiveUnixSocketIsRefusedAndItsHandlerNeverClosed) {
  TempDir dir;
  const std::string path = (dir.path() / "live.sock").string();
  auto runtime = make_runtime();
  auto first = std::make_shared<FakeHandler>();
  auto bound = ModelWorker(first, runtime).bind(ServeModelOptions(BindAddress{BindAddress::Unix{path}}));
  ASSERT_TRUE(bound);
  auto trigger = bound->trigger();
  Result<void> served;
  std::thread serving([&] { served = std::move(*bound).serve(); });

  auto second = std::make_shared<FakeHandler>();
  // serve() binds and then blocks, so it returns here only because the bind is refused. The second
  // handler never went into service, so its close hook must not run.
  auto refused = ModelWorker(second, runtime).serve(ServeModelOptions(BindAddress{BindAddress::Unix{path}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(korvex::error::to_string(refused.error()),
            "server error: address already in use: a server is already listening on " + path);
  EXPECT_EQ(second->closes.load(), 0);
  // The first server must have survived the refused attempt: it still reacts to its trigger and
  // ends without an error.
  trigger.trigger("test");
  serving.join();
  EXPECT_TRUE(served);
}

TEST(Worker, AStaleUnixSocketIsRemovedBeforeBinding) {
  TempDir dir;
  const std::string path = (dir.path() / "stale.sock").string();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroing the struct supplies the terminator after the path, which std::copy does not write.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    // bind creates the socket file, and closing the descriptor does not remove it, which leaves
    // just what a dead server would.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  auto bound = ModelWorker(std::make_shared<FakeHandler>(), make_runtime())
                   .bind(ServeModelOptions(BindAddress{BindAddress::Unix{path}}));
  ASSERT_TRUE(bound) << korvex::error::to_string(bound.error());
}

TEST(Worker, AServeFailureAndALateCloseGiveOneJoinedError) {
  auto runtime = make_runtime();
  auto handler = std::make_shared<FakeHandler>();
  // Longer than the 2 s close timeout set below, so the close hook is bound to time out.
  handler->close_delay = 3s;
  korvex::serve_options::ServeOptions options;
  options.close_timeout = korvex_base::Duration::from_secs(2);
  auto bound = ModelWorker(handler, runtime)
                   .bind(ServeModelOptions(BindAddress{BindAddress::Tcp{"127.0.0.1", 0}}).serve_options(options));
  ASSERT_TRUE(bound);
  // The listener is replaced by a socket that does not listen: serving fails.
  int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
  // dup2 closes the old listener and puts the new socket under the same descriptor number, so the
  // worker goes on using its descriptor without noticing the swap until it serves.
  ASSERT_GE(::dup2(fresh, bound->listener_fd()), 0);
  ::close(fresh);
  const auto start = std::chrono::steady_clock::now();
  auto served = std::move(*bound).serve();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind(), korvex::error::Error::Kind::Internal);
  // Both failures must survive in one error, the serve failure first and the close failure after
  // it.
  EXPECT_EQ(korvex::error::to_string(served.error()),
            "internal error: model server failed: server error: the socket is not listening; close hook failed: "
            "timeout after 2s");
  // The range lies around the 2 s timeout and below the 3 s delay, so serve() waited for the
  // timeout but not for the hook.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2900ms);
  // The close may still be pending, about a second short of its delay, so the runtime is joined
  // before the test ends.
  runtime->join();
}

TEST(Worker, ACloseWithoutTimeoutWaitsForTheHandler) {
  auto runtime = make_runtime();
  auto handler = std::make_shared<FakeHandler>();
  handler->close_delay = 300ms;
  auto cell = std::make_shared<korvex_base::async::AsyncMutexed<std::shared_ptr<ModelHandler>>>(handler);
  // nullopt sets no limit, so the 300 ms close ends in success rather than in a timeout.
  EXPECT_TRUE(close_model(*runtime, cell, std::nullopt));
  EXPECT_EQ(handler->closes.load(), 1);
}

TEST(WorkerOptions, SettersReplaceAndHorizonZeroIsOne) {
  korvex::serve_options::ServeOptions first;
  first.token = "a";
  korvex::serve_options::ServeOptions second;
  second.allow_remote_shutdown = true;
  ServeModelOptions serve(BindAddress{BindAddress::Tcp{"127.0.0.1", 0}});
  // The second call replaces the whole options value instead of merging, so the token "a" from the
  // first is gone.
  serve.serve_options(first).serve_options(second);
  EXPECT_EQ(serve.serve_options(), second);
  EXPECT_TRUE(serve.token.empty());

  auto address = korvex::address::ConnectAddress::parse("tcp://127.0.0.1:1");
  ASSERT_TRUE(address);
  RunLocalOptions local(*address);
  EXPECT_EQ(local.execution_horizon(), 1u);
  // A horizon of 0 must not get through; it reads back as 1, the same as the default.
  local.execution_horizon(0);
  EXPECT_EQ(local.execution_horizon(), 1u);
  local.episode_seeds({1, 2}).episode_seeds({3});
  EXPECT_EQ(local.episode_seeds(), std::vector<std::int64_t>{3});
}

}  // namespace
}  // namespace korvex_runtime::model
