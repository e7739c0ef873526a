/*
 * Checks how waiting for a sandbox service ends when the service never becomes ready. A loopback
 * port plays a service that refuses connections or accepts them silently, while the fake docker
 * supplies the container state read between attempts. Together they decide between three errors:
 * container exited, deadline passed, or the client's own failure.
 */
#include "korvex_sandbox/docker/readiness.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "korvex_sandbox/docker/fake_docker.hpp"
#include "korvex_sandbox/docker/loopback.hpp"
#include "korvex_sandbox/docker/run_async.hpp"

namespace {

using namespace korvex_sandbox::docker;
using korvex_base::Duration;
using korvex_sandbox::testkit::FakeDocker;
using korvex_sandbox::testkit::Loopback;
using korvex_sandbox::testkit::run_async;

// The first bound is the whole wait, one second; the other two are short enough for several
// attempts to fit into it.
ReadinessBounds quick() {
  return {Duration::from_secs(1), Duration::from_millis(200), Duration::from_millis(50)};
}

TEST(Readiness, ExitedContainerEndsTheWaitAfterTheFirstFailedAttempt) {
  FakeDocker docker;
  docker.answer("inspect", "exited\n1\n\n");
  Loopback refused(false);
  auto start = std::chrono::steady_clock::now();
  auto r = run_async(wait_for_ready(refused.address(), "abc", ReadinessBounds{}));
  ASSERT_FALSE(r);
  // The third line of the answer is empty, so the message has no error part.
  EXPECT_EQ(r.error().outermost(), "sandbox container exited before ready (container state: status=exited, exit_code=1)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(Readiness, SilentServiceIsGivenUpAtTheDeadline) {
  FakeDocker docker;
  docker.answer("inspect", "running\n\n\n");
  Loopback silent(true);
  auto start = std::chrono::steady_clock::now();
  auto r = run_async(wait_for_ready(silent.address(), "abc", quick()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "sandbox container did not respond within 1 seconds");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(10));
  // One termination check per expired attempt.
  EXPECT_GE(docker.calls().size(), 2u);
}

// Same bounds and state as above, but each attempt fails at once, so the transport error replaces
// the timeout text.
TEST(Readiness, ClientErrorAtTheDeadlineIsReturnedAsItStands) {
  FakeDocker docker;
  docker.answer("inspect", "running\n\n\n");
  Loopback refused(false);
  auto r = run_async(wait_for_ready(refused.address(), "abc", quick()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().outermost().find("transport error"), std::string::npos) << r.error().outermost();
}

}  // namespace
