/*
 * Starts a sandbox container and hands back its address once the service inside is ready. The
 * blocking entry point builds a private runtime, spawns the coroutine on a strand and waits on a
 * future that the completion handler fulfils. The coroutine resolves the spec, reaps orphans,
 * ensures the image, then runs the container and awaits readiness. Each stage needs the result of
 * the one before, except the reap, whose failure is only logged. Errors travel as StepError inside
 * and become a SandboxError with the kind of the stage that failed.
 */
#include "korvex_sandbox/start_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "korvex_base/async/runtime.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/text.hpp"
#include "korvex_base/uuid.hpp"
#include "korvex_sandbox/docker/command.hpp"
#include "korvex_sandbox/docker/container.hpp"
#include "korvex_sandbox/docker/image.hpp"
#include "korvex_sandbox/docker/stop.hpp"
#include "korvex_sandbox/effective_spec.hpp"

namespace korvex_sandbox {
namespace {

constexpr std::string_view kTarget = "korvex_sandbox";

// Filled in only after the readiness wait has succeeded, so holding one means the service answered
// at this address.
struct StartedContainer {
  std::string container_id;
  std::string address;
};

// A fresh UUID lets several sandboxes of one source run side by side. Without its dashes it is 32
// hex digits, so slug "cartpole-v1" gives "korvex-sandbox-cartpole-v1-" followed by those digits.
std::string container_name(const EffectiveSandboxSpec& spec) {
  std::string uuid = korvex_base::to_string(korvex_base::Uuid::new_v4());
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return fmt::format("korvex-sandbox-{}-{}", spec.resolved.slug(), uuid);
}

// Only a package installed by pip gets a hint; for other package choices the report goes out
// without one.
std::optional<std::string> failure_hint(const EffectiveSandboxSpec& spec) {
  const auto* pip = std::get_if<PipPackage>(&spec.korvex_package.value);
  if (pip == nullptr) return std::nullopt;
  return fmt::format(
      "the container installed {} from PyPI; if your host korvex is a source/editable build, pass "
      "korvex_package=\"local\" so the container uses your wheel",
      pip->spec);
}

// Looks along the whole chain, since the system error is usually a cause behind a general message:
// with_cause("failed to start", os(ec)) has no io in its first link but has it in its second. A
// match is read as docker never having started, so there is no container to remove.
bool failed_to_spawn(const StepError& e) {
  return std::any_of(e.chain().begin(), e.chain().end(), [](const StepError::Link& l) { return l.io.has_value(); });
}

// The spec and image are references into the caller's coroutine frame, which stays suspended until
// this one finishes. Do not spawn it detached with temporaries. From the docker run onwards, a
// failure that may leave a container behind removes or stops it before returning.
asio::awaitable<tl::expected<StartedContainer, StepError>> run_container_async(const EffectiveSandboxSpec& spec,
                                                                              const std::string& image,
                                                                              docker::ReadinessBounds readiness) {
  std::string name = container_name(spec);
  // Rendered before docker is called, so a failure here has no container to clean up.
  auto payload = docker::render_bootstrap_json(spec);
  if (!payload) co_return tl::unexpected(std::move(payload.error()));

  docker::OwnerIdentity owner = docker::OwnerIdentity::current();
  auto run = docker::run_docker(
      {docker::docker_run_args(name, image, *payload, owner), "failed to start docker container", docker::kRunLimit});
  // Two failures are kept apart: here the command gave no result at all, while below it ran and
  // reported failure. Cleanup in both goes by the name chosen above, because no id is known yet.
  if (!run) {
    // A run that timed out may have created the container.
    if (!failed_to_spawn(run.error())) (void)docker::remove_container(name);
    co_return tl::unexpected(std::move(run.error()));
  }
  if (!run->success) {
    (void)docker::remove_container(name);
    co_return tl::unexpected(StepError::msg(fmt::format("docker run failed:\n{}", docker::command_output(*run))));
  }
  // Docker's output ends in a newline, which would otherwise become part of the id.
  std::string container_id(korvex_base::trim(run->out));
  // The id goes back to docker in every later command.
  if (!docker::is_container_reference(container_id)) {
    (void)docker::remove_container(name);
    co_return tl::unexpected(StepError::msg(
        fmt::format("docker run did not print a container id: {}", korvex_base::quoted(container_id))));
  }

  // From here on the container is addressed by its checked id instead of its name.
  auto port = docker::resolve_published_port(container_id);
  if (!port) {
    (void)docker::stop_container(container_id);
    co_return tl::unexpected(std::move(port.error()));
  }
  std::string address = fmt::format("tcp://127.0.0.1:{}", *port);

  auto ready = co_await docker::wait_for_ready(address, container_id, readiness);
  if (ready) co_return StartedContainer{std::move(container_id), std::move(address)};

  // The report reads the container's state and logs, so it comes before the stop.
  StepError report = docker::startup_failure_report(container_id, name, ready.error().outermost(), failure_hint(spec));
  (void)docker::stop_container(container_id);
  co_return tl::unexpected(std::move(report));
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine frame, whatever the caller
// does with its own copies across suspensions.
asio::awaitable<tl::expected<RunResult, SandboxError>> start_env_async(EnvironmentSourceRef source,
                                                                       SandboxOptions options,
                                                                       docker::ReadinessBounds readiness) {
  auto spec = EffectiveSandboxSpec::resolve(std::move(source), std::move(options));
  if (!spec) co_return tl::unexpected(std::move(spec.error()));

  if (auto reaped = docker::reap_orphaned_containers(); !reaped)
    KVX_DEBUG(kTarget, "orphan reap before sandbox start failed: {}", reaped.error().full_text());

  auto image = docker::ensure_image(*spec);
  // An image failure is given a different kind from a container failure below, so callers can tell
  // which stage broke.
  if (!image) co_return tl::unexpected(SandboxError::from_docker_op(image.error(), SandboxErrorKind::ImageBuild));

  auto started = co_await run_container_async(*spec, *image, readiness);
  if (!started)
    co_return tl::unexpected(SandboxError::from_docker_op(started.error(), SandboxErrorKind::ContainerStart));

  // Both texts are read from the spec because the source argument was moved into it.
  co_return RunResult{to_string(spec->source), to_string(spec->resolved), std::move(started->address),
                      std::move(started->container_id)};
}

// Must not be awaited or called where blocking is unacceptable: the calling thread sleeps until
// the start has succeeded or failed. Exceptions from creating the runtime and from inside the
// coroutine are turned into ContainerStart errors.
tl::expected<RunResult, SandboxError> start_env(EnvironmentSourceRef source, SandboxOptions options,
                                                docker::ReadinessBounds readiness) {
  using Result = tl::expected<RunResult, SandboxError>;
  auto container_start = [](std::string message) {
    return tl::unexpected(SandboxError{SandboxErrorKind::ContainerStart, std::move(message)});
  };
  std::unique_ptr<korvex_base::async::Runtime> runtime;
  try {
    runtime = std::make_unique<korvex_base::async::Runtime>(
        korvex_base::async::Runtime::Options{"korvex-sandbox", 2, 1});
  } catch (const std::exception& e) {
    return container_start(fmt::format("failed to create runtime: {}", e.what()));
  }
  // Shared because a promise cannot be copied, while the handler capturing it may need to be; the
  // handler also keeps it alive until the value is set.
  auto done = std::make_shared<std::promise<Result>>();
  std::future<Result> result = done->get_future();
  // One strand: the readiness attempt races its timer, and the docker
  // commands between attempts run on whichever worker holds the strand.
  asio::co_spawn(asio::make_strand(runtime->executor()),
                 start_env_async(std::move(source), std::move(options), readiness),
                 [done](std::exception_ptr e, Result r) {
                   // With an exception, r carries no meaningful result, so it is replaced by an
                   // error. Either way the promise must be set, or the waiting thread would never
                   // wake.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       r = tl::unexpected(SandboxError{SandboxErrorKind::ContainerStart,
                                                       fmt::format("sandbox start failed: {}", ex.what())});
                     } catch (...) {
                       r = tl::unexpected(
                           SandboxError{SandboxErrorKind::ContainerStart, "sandbox start failed: unknown error"});
                     }
                   }
                   done->set_value(std::move(r));
                 });
  Result r = result.get();
  runtime->join();
  return r;
}

}  // namespace korvex_sandbox
