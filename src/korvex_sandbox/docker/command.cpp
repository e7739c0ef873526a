/*
 * Runs docker and words its output for error messages. run_docker turns a failed start or a
 * time-out into a StepError, but a nonzero exit comes back as a value, so callers must check
 * success themselves. For the text of a failure they use shown_stream for one stream or
 * command_output for both.
 */
#include "korvex_sandbox/docker/command.hpp"

#include <fmt/format.h>

#include "korvex_base/text.hpp"

namespace korvex_sandbox::docker {

tl::expected<internal::Finished, StepError> run_docker(const DockerCall& call) {
  internal::Command command("docker", call.args);
  command.cwd = call.cwd;
  command.time_limit = call.limit;
  auto r = internal::run(command);
  if (!r) return tl::unexpected(StepError::with_cause(call.cannot_start, StepError::os(r.error())));
  if (r->timed_out) {
    // Only the first argument is named, which keeps long ones such as the bootstrap payload out of
    // the message. The empty check is needed because front() on an empty vector is undefined.
    std::string_view sub = call.args.empty() ? std::string_view() : std::string_view(call.args.front());
    return tl::unexpected(StepError::msg(fmt::format("docker {} did not finish within {}", sub, call.limit)));
  }
  return std::move(*r);
}

std::string shown_stream(std::string_view text) {
  // The sequences go before the trim, which a trailing colour reset would
  // stop; the escapes come after it, so no white space is shown escaped.
  return korvex_base::shown_output(korvex_base::trim(korvex_base::without_terminal_sequences(text)));
}

std::string command_output(const internal::Finished& finished) {
  const std::string out = shown_stream(finished.out);
  const std::string err = shown_stream(finished.err);
  std::string text;
  if (!out.empty()) text = fmt::format("stdout:\n{}", out);
  if (!err.empty()) {
    if (!text.empty()) text += '\n';
    text += fmt::format("stderr:\n{}", err);
  }
  if (text.empty()) {
    // The exit code is preferred; the signal is shown only when there is no code.
    if (finished.exit_code) return fmt::format("exit status: {}", *finished.exit_code);
    if (finished.signal) return fmt::format("exit status: signal {}", *finished.signal);
    return "exit status: unknown";
  }
  return text;
}

bool says_no_such_container(std::string_view stderr_text) {
  // inspect_container_state relies on this match to tell a missing container from a failed
  // command.
  return stderr_text.find("No such container") != std::string_view::npos ||
         stderr_text.find("No such object") != std::string_view::npos;
}

}  // namespace korvex_sandbox::docker
