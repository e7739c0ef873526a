// Running a built sandbox image as a container and reading it back: the
// bootstrap payload, the `docker run` arguments with the owner labels, the
// host port docker published, the container's state, and the report written
// when a container does not become ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_sandbox/effective_spec.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox::docker {

inline constexpr std::uint16_t kContainerPort = 50051;
inline constexpr std::string_view kPublishSpec = "127.0.0.1:0:50051";
inline constexpr std::string_view kSandboxLabel = "korvex.sandbox";
inline constexpr std::string_view kOwnerPidLabel = "korvex.sandbox.owner-pid";
inline constexpr std::string_view kOwnerPidNsLabel = "korvex.sandbox.owner-pid-ns";
// Hosts that share one docker daemon also share the initial PID namespace's
// id, so the namespace alone cannot tell whose process a pid names.
inline constexpr std::string_view kOwnerHostLabel = "korvex.sandbox.owner-host";
inline constexpr std::string_view kBootstrapVariable = "KORVEX_BOOTSTRAP_JSON";
inline constexpr std::size_t kLogTailBytes = 65536;

// Who starts a container, as its labels record it. The texts are present
// only in a form that is safe as a label value and as a listing field.
struct OwnerIdentity {
  std::uint32_t pid = 0;
  std::optional<std::string> pid_ns;
  std::optional<std::string> host;

  static OwnerIdentity current();
};

// The target of /proc/self/ns/pid ("pid:[4026531836]"), when readable.
std::optional<std::string> current_pid_namespace_id();
// /etc/machine-id, else the host name, when readable.
std::optional<std::string> current_host_id();
// The text when it is 1 to 256 printable ASCII characters other than blanks,
// '|' (the listing's separator) and '"'; none otherwise.
std::optional<std::string> safe_label_value(std::string_view text);

// A container id or name as docker forms them: an ASCII letter or digit,
// then letters, digits, '_', '.' and '-', at most 255 characters. Anything
// else (a leading '-' would reach docker as an option) is refused.
bool is_container_reference(std::string_view text);

// {"spec":{...}}: compact JSON, keys in their fixed order, kwargs sorted.
tl::expected<std::string, StepError> render_bootstrap_json(const EffectiveSandboxSpec& spec);

// run -d --cap-drop ALL --security-opt no-new-privileges, the labels, the
// payload variable, the name, the loopback publish spec and the image.
std::vector<std::string> docker_run_args(std::string_view name, std::string_view image, std::string_view payload,
                                         const OwnerIdentity& owner);

// The port of the first line of `docker port` output whose text after its
// last ':' is an unsigned 16-bit decimal number.
tl::expected<std::uint16_t, StepError> parse_published_port(std::string_view output);
tl::expected<std::uint16_t, StepError> resolve_published_port(std::string_view container_id);

struct ContainerState {
  std::string status;  // never empty
  std::optional<std::int32_t> exit_code;
  std::string error;

  // "container state: status={status}, exit_code={code|unknown}[, error={error}]"
  std::string summary() const;

  friend bool operator==(const ContainerState&, const ContainerState&) = default;
};

// The three lines the inspect template prints: status, exit code, error.
tl::expected<ContainerState, StepError> parse_container_state(std::string_view output);
// None when docker does not know the container.
tl::expected<std::optional<ContainerState>, StepError> inspect_container_state(std::string_view container_id);
// The state's summary when the container has exited or is dead; none in every
// other case, inspect errors included.
std::optional<std::string> container_terminated(std::string_view container_id);

// "container logs: <empty>", or "container logs:\n" and the text, cut to its
// last 64 KiB on a character boundary under a truncation line, shown as
// korvex_base::shown_output shows a program's output.
std::string logs_line(std::string_view stdout_text, std::string_view stderr_text);

// The report around `cause` with the container's state and log tail, and the
// hint when given.
StepError startup_failure_report(std::string_view container_id, std::string_view container_name,
                                 std::string_view cause, const std::optional<std::string>& hint);

}  // namespace korvex_sandbox::docker
