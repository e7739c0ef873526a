/*
 * Turns the error of a single step into the public error, which pairs a kind with a message. Most
 * factories fix the kind and keep the outermost message, while from_docker_op keeps the full text
 * and may replace the kind it was given. The prefix is not stored in the message; to_string adds
 * it, so putting it into a message as well would show it twice.
 */
#include "korvex_sandbox/sandbox_error.hpp"

namespace korvex_sandbox {

std::string_view prefix(SandboxErrorKind kind) {
  switch (kind) {
    case SandboxErrorKind::InvalidSource: return "invalid sandbox source: ";
    case SandboxErrorKind::InvalidOption: return "invalid sandbox option: ";
    case SandboxErrorKind::HuggingfacePolicy: return "hugging face source policy violation: ";
    case SandboxErrorKind::SourceResolution: return "failed to resolve hugging face source: ";
    case SandboxErrorKind::Wheel: return "korvex wheel resolution failed: ";
    case SandboxErrorKind::ImageBuild: return "sandbox image build failed: ";
    case SandboxErrorKind::ContainerStart: return "sandbox container failed to start: ";
    case SandboxErrorKind::DockerCommand: return "docker command failed: ";
  }
  // Reached only for a value outside the enumerators; the switch has no default.
  return "";
}

SandboxError SandboxError::invalid_source(const StepError& e) {
  return {SandboxErrorKind::InvalidSource, e.outermost()};
}
SandboxError SandboxError::invalid_option(const StepError& e) {
  return {SandboxErrorKind::InvalidOption, e.outermost()};
}
SandboxError SandboxError::huggingface_policy(const StepError& e) {
  return {SandboxErrorKind::HuggingfacePolicy, e.outermost()};
}
SandboxError SandboxError::source_resolution(const StepError& e) {
  return {SandboxErrorKind::SourceResolution, e.outermost()};
}
SandboxError SandboxError::wheel(const StepError& e) { return {SandboxErrorKind::Wheel, e.outermost()}; }

// Links without an operating-system error are skipped. If the first one that has such an error
// says permission denied, `kind` stands, even when a later link says not found. A chain with none
// also keeps `kind`.
SandboxError SandboxError::from_docker_op(const StepError& e, SandboxErrorKind kind) {
  for (const StepError::Link& link : e.chain()) {
    if (!link.io) continue;
    // Only the first operating-system error decides: a not-found error behind
    // another one is about something else than starting docker.
    if (*link.io == std::errc::no_such_file_or_directory)
      return {SandboxErrorKind::DockerCommand, "docker CLI not found: " + e.full_text()};
    break;
  }
  return {kind, e.full_text()};
}

std::string to_string(const SandboxError& e) {
  std::string out(prefix(e.kind));
  out += e.message;
  return out;
}

}  // namespace korvex_sandbox
