// How the sandbox runs docker: the program from the search path with a fixed
// argument list and no shell, both streams captured, under a time limit so a
// hung daemon ends a start or a stop instead of holding it forever; and the
// summary of a failed command that error texts show.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/duration.hpp"
#include "korvex_sandbox/internal/process.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox::docker {

// Queries (inspect, port, logs, ps, rm) answer at once on a healthy daemon.
inline constexpr korvex_base::Duration kQueryLimit = korvex_base::Duration::from_secs(120);
// `docker stop` waits out the container's grace period before killing it.
inline constexpr korvex_base::Duration kStopLimit = korvex_base::Duration::from_secs(300);
// `docker run -d` returns once the container is created and started.
inline constexpr korvex_base::Duration kRunLimit = korvex_base::Duration::from_secs(600);
// An image build installs packages from the network.
inline constexpr korvex_base::Duration kBuildLimit = korvex_base::Duration::from_secs(2 * 60 * 60);

struct DockerCall {
  DockerCall(std::vector<std::string> arguments, std::string cannot_start_text,
             korvex_base::Duration time_limit = kQueryLimit, std::optional<std::filesystem::path> folder = {})
      : args(std::move(arguments)),
        cannot_start(std::move(cannot_start_text)),
        limit(time_limit),
        cwd(std::move(folder)) {}

  std::vector<std::string> args;  // without the program name
  std::string cannot_start;       // the message when docker cannot be started
  korvex_base::Duration limit = kQueryLimit;
  std::optional<std::filesystem::path> cwd;
};

// The finished process whatever its exit status. Fails with `cannot_start`
// (the system error as its cause) or, at the time limit, with
// "docker {subcommand} did not finish within {limit}".
tl::expected<internal::Finished, StepError> run_docker(const DockerCall& call);

// One stream of a docker command as error texts show it: without the
// terminal sequences a build's output carries (the legacy builder colours a
// step's stderr red) and trimmed, with anything else that would act on a
// terminal escaped (korvex_base::shown_output).
std::string shown_stream(std::string_view text);

// "stdout:\n{out}" and "stderr:\n{err}" for the streams that are not blank
// (each shown_stream, joined by "\n"); "exit status: {code}" when both are
// blank.
std::string command_output(const internal::Finished& finished);

// Docker's texts for a container or object that does not exist.
bool says_no_such_container(std::string_view stderr_text);

}  // namespace korvex_sandbox::docker
