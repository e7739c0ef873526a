// The one error of the sandbox's public operations: eight kinds by the stage
// that failed, each shown behind a fixed prefix so a caller can tell a bad
// argument from a refused source, a failed build or a missing docker program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox {

enum class SandboxErrorKind : std::uint8_t {
  InvalidSource,
  InvalidOption,
  HuggingfacePolicy,
  SourceResolution,
  Wheel,
  ImageBuild,
  ContainerStart,
  DockerCommand,
};

// "invalid sandbox source: ", "invalid sandbox option: ", ...
std::string_view prefix(SandboxErrorKind kind);

struct SandboxError {
  SandboxErrorKind kind;
  std::string message;

  // These keep the step's outermost message only: the operating-system
  // error behind a failed read or git run is not part of the text.
  static SandboxError invalid_source(const StepError& e);
  static SandboxError invalid_option(const StepError& e);
  static SandboxError huggingface_policy(const StepError& e);
  static SandboxError source_resolution(const StepError& e);
  static SandboxError wheel(const StepError& e);

  // A Docker step's error with its full text under `kind` (ImageBuild,
  // ContainerStart or DockerCommand); when the first operating-system error
  // of its chain says the program was not found, DockerCommand with
  // "docker CLI not found: {full text}" whatever stage hit it.
  static SandboxError from_docker_op(const StepError& e, SandboxErrorKind kind);

  friend bool operator==(const SandboxError&, const SandboxError&) = default;
};

// The kind's prefix followed by the message.
std::string to_string(const SandboxError& e);

}  // namespace korvex_sandbox
