/*
 * Prepares the start of a sandbox container and explains it when the start fails. The owner
 * identity and the bootstrap JSON feed docker_run_args; after the start, resolve_published_port
 * finds the host port. Running docker is kept apart from reading its output, so the parse
 * functions work on plain text. startup_failure_report combines the container's state and logs,
 * and puts an "unavailable" line in place of a part it cannot get. The functions share no state;
 * each docker query starts a new process.
 */
#include "korvex_sandbox/docker/container.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "korvex_base/json/writer.hpp"
#include "korvex_base/text.hpp"
#include "korvex_sandbox/docker/command.hpp"
#include "korvex_sandbox/internal/process.hpp"

namespace korvex_sandbox::docker {
namespace {

using korvex_base::trim;
using korvex_base::json::Array;
using korvex_base::json::Object;
using korvex_base::json::Value;

// Lines ending at "\n", a "\r" before it dropped; no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\n\nb\n" gives "a", "" and
  // "b": blank lines inside are kept, which matters where lines are read by position.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads at most the first 512 bytes. None means the file could not be opened; an empty file gives
// an empty string.
std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[512];
  in.read(buf, sizeof buf);
  // A file shorter than the buffer leaves the stream in a failed state, so the length comes from
  // gcount and not from the stream's state.
  text.assign(buf, static_cast<std::size_t>(in.gcount()));
  return text;
}

Value text_or_null(const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); }

}  // namespace

// Accepts 1 to 256 printable ASCII characters other than space, '|' and '"'. Anything else gives
// none and not a repaired text, so a label is either exact or left out.
std::optional<std::string> safe_label_value(std::string_view text) {
  if (text.empty() || text.size() > 256) return std::nullopt;
  for (char c : text) {
    // Bytes from 0x80 up fail either way: they are below 0x21 where char is signed and above 0x7e
    // where it is not.
    if (c < 0x21 || c > 0x7e || c == '|' || c == '"') return std::nullopt;
  }
  return std::string(text);
}

bool is_container_reference(std::string_view text) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The first character must be a letter or digit, so "web-1" passes while "-web", which docker
  // could read as an option, does not.
  if (text.empty() || text.size() > 255 || !alnum(text.front())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::optional<std::string> current_pid_namespace_id() {
  char buf[256];
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  // readlink does not terminate the text it writes, so the view takes its length from n.
  return safe_label_value(korvex_base::decode_utf8_lossy(std::string_view(buf, static_cast<std::size_t>(n))));
}

std::optional<std::string> current_host_id() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = read_small_file(path)) {
      // The trim removes the newline that ends such a file, which safe_label_value would refuse. A
      // file with an unusable value does not end the search: the next path is tried, then the host
      // name.
      if (auto id = safe_label_value(trim(*text))) return id;
    }
  }
  // The zeroed buffer and the size one below its length keep the name terminated even when
  // gethostname cuts it short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) return safe_label_value(name);
  return std::nullopt;
}

OwnerIdentity OwnerIdentity::current() {
  return {static_cast<std::uint32_t>(::getpid()), current_pid_namespace_id(), current_host_id()};
}

// Writes {"spec": {...}}, whose first keys depend on the source: "kind" and "env_id" for gym, or
// "kind", "source_subdir", "suite" and "task" for hf. The keys from "imports" on are common to
// both. The reader in the container depends on these names, so a change here has to be matched
// there.
tl::expected<std::string, StepError> render_bootstrap_json(const EffectiveSandboxSpec& spec) {
  Object body;
  if (const auto* gym = std::get_if<GymSource>(&spec.resolved.value)) {
    body.push_back({"kind", "gym"});
    body.push_back({"env_id", gym->env_id});
  } else {
    const auto& hf = std::get<ResolvedHfSource>(spec.resolved.value);
    body.push_back({"kind", "hf"});
    body.push_back({"source_subdir", "source"});
    // A missing suite or task is written as null, so both keys are present for every hf source.
    body.push_back({"suite", text_or_null(hf.suite)});
    body.push_back({"task", text_or_null(hf.task)});
  }
  Array imports;
  imports.reserve(spec.imports.size());
  for (const std::string& i : spec.imports) imports.emplace_back(i);
  body.push_back({"imports", std::move(imports)});
  Object kwargs;
  kwargs.reserve(spec.kwargs.size());
  for (const auto& [key, value] : spec.kwargs) kwargs.push_back({key, value});
  body.push_back({"kwargs", std::move(kwargs)});
  body.push_back({"num_envs", static_cast<std::uint64_t>(spec.num_envs)});
  body.push_back({"vectorization_mode", std::string(to_string(spec.vectorization_mode))});
  std::string text = korvex_base::json::to_compact(Value(Object{{"spec", Value(std::move(body))}}),
                                                   korvex_base::json::KeyOrder::AsHeld);
  // Texts reach here from callers; the payload must be a valid JSON text.
  if (auto valid = korvex_base::validate_utf8(text); !valid)
    return tl::unexpected(StepError::with_cause("failed to serialize sandbox bootstrap payload",
                                                StepError::msg(korvex_base::to_string(valid.error()))));
  return text;
}

std::vector<std::string> docker_run_args(std::string_view name, std::string_view image, std::string_view payload,
                                         const OwnerIdentity& owner) {
  std::vector<std::string> args = {"run",
                                   "-d",
                                   "--cap-drop",
                                   "ALL",
                                   "--security-opt",
                                   "no-new-privileges",
                                   "--label",
                                   fmt::format("{}=1", kSandboxLabel),
                                   "--label",
                                   fmt::format("{}={}", kOwnerPidLabel, owner.pid)};
  // An unknown namespace or host leaves its label out, so a reader of the labels can tell unknown
  // from a value.
  if (owner.pid_ns) {
    args.emplace_back("--label");
    args.push_back(fmt::format("{}={}", kOwnerPidNsLabel, *owner.pid_ns));
  }
  if (owner.host) {
    args.emplace_back("--label");
    args.push_back(fmt::format("{}={}", kOwnerHostLabel, *owner.host));
  }
  args.emplace_back("--env");
  // The payload is part of a single argument and no shell is involved, so its quotes and spaces
  // need no escaping.
  args.push_back(fmt::format("{}={}", kBootstrapVariable, payload));
  args.emplace_back("--name");
  args.emplace_back(name);
  args.emplace_back("-p");
  args.emplace_back(kPublishSpec);
  // The image must come last: docker takes whatever follows it as the command for the container,
  // not as options.
  args.emplace_back(image);
  return args;
}

tl::expected<std::uint16_t, StepError> parse_published_port(std::string_view output) {
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    // Searching from the right passes over the colons inside an IPv6 address such as "[::]:49153".
    std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto port = korvex_base::parse_int<std::uint16_t>(trim(line.substr(colon + 1)))) return *port;
  }
  return tl::unexpected(StepError::msg(
      fmt::format("could not parse published port from docker port output: {}", korvex_base::quoted(output))));
}

tl::expected<std::uint16_t, StepError> resolve_published_port(std::string_view container_id) {
  auto r = run_docker({{"port", std::string(container_id), std::to_string(kContainerPort)},
                       "failed to read published docker port"});
  if (!r) return tl::unexpected(std::move(r.error()));
  if (!r->success) return tl::unexpected(StepError::msg(fmt::format("docker port failed: {}", shown_stream(r->err))));
  return parse_published_port(r->out);
}

std::string ContainerState::summary() const {
  // A missing exit code is shown as "unknown", so it cannot be mistaken for 0.
  std::string code = exit_code ? std::to_string(*exit_code) : std::string("unknown");
  std::string_view err = trim(error);
  if (err.empty()) return fmt::format("container state: status={}, exit_code={}", status, code);
  return fmt::format("container state: status={}, exit_code={}, error={}", status, code, err);
}

// Reads lines by position: status, exit code, then error text. The order must match the format
// string in inspect_container_state. The status is required; a blank or absent exit code leaves
// the field unset, while one that is not a number is an error.
tl::expected<ContainerState, StepError> parse_container_state(std::string_view output) {
  std::vector<std::string_view> lines = split_lines(output);
  ContainerState state;
  if (!lines.empty()) state.status = std::string(trim(lines[0]));
  if (state.status.empty()) return tl::unexpected(StepError::msg("docker inspect did not report container status"));
  if (lines.size() > 1) {
    std::string_view code = trim(lines[1]);
    if (!code.empty()) {
      auto n = korvex_base::parse_int<std::int32_t>(code);
      if (!n)
        return tl::unexpected(StepError::with_cause("docker inspect reported invalid container exit code",
                                                    StepError::msg(korvex_base::to_string(n.error()))));
      state.exit_code = *n;
    }
  }
  std::string rest;
  // The error text may itself hold line breaks, so everything from the third line on is joined
  // again.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (i > 2) rest += '\n';
    rest += lines[i];
  }
  state.error = std::string(trim(rest));
  return state;
}

tl::expected<std::optional<ContainerState>, StepError> inspect_container_state(std::string_view container_id) {
  // The "\n" in this literal is a real line break in docker's template, which puts the three
  // fields on lines of their own.
  auto r = run_docker({{"inspect", "--format", "{{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}}",
                        std::string(container_id)},
                       "failed to inspect docker container"});
  if (!r) return tl::unexpected(std::move(r.error()));
  if (!r->success) {
    // A missing container is a successful answer with an empty optional, so callers can tell it
    // from an inspect that failed.
    if (says_no_such_container(r->err)) return std::optional<ContainerState>();
    return tl::unexpected(StepError::msg(fmt::format("docker inspect failed: {}", shown_stream(r->err))));
  }
  auto state = parse_container_state(r->out);
  if (!state) return tl::unexpected(std::move(state.error()));
  return std::optional<ContainerState>(std::move(*state));
}

// None does not prove that the container runs: a failed inspect and a missing container give none
// too. Only the states "exited" and "dead" count as terminated.
std::optional<std::string> container_terminated(std::string_view container_id) {
  auto state = inspect_container_state(container_id);
  if (!state || !*state) return std::nullopt;
  const ContainerState& s = **state;
  if (s.status == "exited" || s.status == "dead") return s.summary();
  return std::nullopt;
}

std::string logs_line(std::string_view stdout_text, std::string_view stderr_text) {
  std::string joined(stdout_text);
  if (!stderr_text.empty()) {
    if (!joined.empty()) joined += '\n';
    joined += stderr_text;
  }
  // The sequences go before the cut, so that none is cut in two; what
  // would still act on a terminal is escaped after it, so the escapes are
  // not counted and never cut.
  const std::string text = korvex_base::without_terminal_sequences(joined);
  // Logs of nothing but white space count as empty.
  if (trim(text).empty()) return "container logs: <empty>";
  if (text.size() <= kLogTailBytes) return "container logs:\n" + korvex_base::shown_output(text);
  // The cut may fall inside a UTF-8 character. If it lands on the second byte of a three-byte one,
  // the loop moves start on by two, so the tail can be slightly shorter than the limit.
  std::size_t start = text.size() - kLogTailBytes;
  // Continuation bytes (10xxxxxx) never start a character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  std::string_view tail = korvex_base::trim_start(std::string_view(text).substr(start));
  return fmt::format("container logs:\n[truncated to last {} bytes]\n{}", kLogTailBytes,
                     korvex_base::shown_output(tail));
}

// Failures of the docker calls made here become part of the text, so the original cause is
// reported in any case. Both calls use the default limit of 120 seconds, so with a hung daemon the
// report can take about 240 seconds.
StepError startup_failure_report(std::string_view container_id, std::string_view container_name,
                                 std::string_view cause, const std::optional<std::string>& hint) {
  std::string state_line;
  auto state = inspect_container_state(container_id);
  if (!state)
    state_line = fmt::format("container state: unavailable ({})", state.error().outermost());
  else if (!*state)
    state_line = "container state: unavailable (container not found)";
  else
    state_line = (*state)->summary();

  std::string logs;
  auto r = run_docker({{"logs", std::string(container_id)}, "failed to read docker logs"});
  if (!r)
    logs = fmt::format("container logs: unavailable ({})", r.error().outermost());
  else
    logs = logs_line(r->out, r->err);

  std::string report = fmt::format(
      "sandbox container did not become ready: {}\ncontainer id: {}\ncontainer name: {}\n{}\n{}", cause,
      container_id, container_name, state_line, logs);
  if (hint) report += fmt::format("\nhint: {}", *hint);
  return StepError::msg(std::move(report));
}

}  // namespace korvex_sandbox::docker
