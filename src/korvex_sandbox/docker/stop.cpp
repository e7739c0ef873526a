/*
 * Stops and removes sandbox containers, and finds those whose owning process is gone.
 * reap_orphaned_containers lists the labelled containers, parses each line, lets decide judge it
 * by its owner labels and a process probe, and hands the orphans to stop_container. When ownership
 * cannot be settled for a container that records an owner pid, it is kept.
 * labelled_sandbox_container resolves a caller's reference to an id and refuses containers without
 * the sandbox label.
 */
#include "korvex_sandbox/docker/stop.hpp"

#include <signal.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_sandbox/docker/command.hpp"

namespace korvex_sandbox::docker {
namespace {

using korvex_base::trim;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Docker prints a missing label as an empty field; turning that into none keeps two missing values
// from comparing as equal in decide.
std::optional<std::string> non_empty(std::string_view t) {
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

tl::expected<void, StepError> remove_container(std::string_view container) {
  auto r = run_docker({{"rm", "-f", std::string(container)}, "failed to remove docker container"});
  if (!r) return tl::unexpected(std::move(r.error()));
  // A container that is already gone counts as removed, so the call can be repeated.
  if (r->success || says_no_such_container(r->err)) return {};
  return tl::unexpected(StepError::msg(fmt::format("docker rm failed: {}", shown_stream(r->err))));
}

tl::expected<void, StepError> stop_container(std::string_view container_id) {
  auto state = inspect_container_state(container_id);
  if (!state) return tl::unexpected(std::move(state.error()));
  if (!*state) return {};
  // Only a running container gets the orderly stop; one in another state goes straight to the
  // forced removal.
  if ((*state)->status == "running") {
    auto r = run_docker({{"stop", std::string(container_id)}, "failed to stop docker container", kStopLimit});
    if (!r) return tl::unexpected(std::move(r.error()));
    // The container may vanish between the inspect and the stop. That is no failure, and the
    // removal below accepts it too.
    if (!r->success && r->err.find("No such container") == std::string::npos)
      return tl::unexpected(StepError::msg(fmt::format("docker stop failed: {}", shown_stream(r->err))));
  }
  return remove_container(container_id);
}

std::string_view listing_format() {
  // parse_listing_line reads these fields by position, so the order must change in both places.
  // The label names must match the ones the containers are started with.
  return "{{.ID}}|{{.Label \"korvex.sandbox.owner-pid\"}}|{{.Label \"korvex.sandbox.owner-pid-ns\"}}|{{.State}}"
         "|{{.Label \"korvex.sandbox.owner-host\"}}";
}

std::optional<OwnedContainer> parse_listing_line(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t bar = line.find('|');
    fields.push_back(trim(line.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  // Three fields are id, pid and state; four add the namespace before the state; a fifth is the
  // host. "ab12|4242|running" thus has its state third, and "ab12|4242|pid:[1]|running|h" fourth.
  if (fields.size() < 3) return std::nullopt;
  OwnedContainer c;
  c.id = std::string(fields[0]);
  // A pid that does not parse stays unset, and decide then treats the container as having no
  // recorded owner.
  if (auto pid = korvex_base::parse_int<std::uint32_t>(fields[1])) c.owner_pid = *pid;
  if (fields.size() >= 4) {
    c.owner_pid_ns = non_empty(fields[2]);
    c.state = std::string(fields[3]);
  } else {
    c.state = std::string(fields[2]);
  }
  if (fields.size() >= 5) c.owner_host = non_empty(fields[4]);
  if (c.id.empty() || c.state.empty()) return std::nullopt;
  return c;
}

OwnerLiveness liveness_from_kill(int result, int error_number) {
  if (result == 0) return OwnerLiveness::Alive;
  if (error_number == ESRCH) return OwnerLiveness::Gone;
  // EPERM means the process exists but may not be signalled by this user, so it is alive.
  if (error_number == EPERM) return OwnerLiveness::Alive;
  return OwnerLiveness::Unknown;
}

OwnerLiveness probe_owner(std::uint32_t pid) {
  // 0 and values beyond pid_t would address process groups, not one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return OwnerLiveness::Unknown;
  // Signal 0 delivers nothing; the kernel only checks that the process exists and may be
  // signalled.
  int rc = ::kill(static_cast<pid_t>(pid), 0);
  return liveness_from_kill(rc, rc == 0 ? 0 : errno);
}

ReapDecision decide(const OwnedContainer& container, const OwnerIdentity& self, const OwnerProbe& probe) {
  // An unset owner pid never equals self.pid, so such containers fall through to the next test.
  if (container.owner_pid == self.pid) return ReapDecision::Keep;
  if (!container.owner_pid)
    return equals_ignoring_ascii_case(container.state, "running") ? ReapDecision::Keep : ReapDecision::Remove;
  // A pid names the same process only within one namespace on one host. Both values must be known
  // on both sides and match, or the container is kept without probing.
  bool same_namespace = container.owner_pid_ns && self.pid_ns && *container.owner_pid_ns == *self.pid_ns;
  bool same_host = container.owner_host && self.host && *container.owner_host == *self.host;
  if (!same_namespace || !same_host) return ReapDecision::Keep;
  // An Unknown probe result keeps the container; only a definite Gone removes it.
  return probe(*container.owner_pid) == OwnerLiveness::Gone ? ReapDecision::Remove : ReapDecision::Keep;
}

tl::expected<std::vector<std::string>, StepError> reap_orphaned_containers(const OwnerIdentity& self,
                                                                           const OwnerProbe& probe) {
  auto r = run_docker({{"ps", "--all", "--no-trunc", "--filter", "label=korvex.sandbox=1", "--format",
                        std::string(listing_format())},
                       "failed to list korvex sandbox containers"});
  if (!r) return tl::unexpected(std::move(r.error()));
  if (!r->success) return tl::unexpected(StepError::msg(fmt::format("docker ps failed: {}", shown_stream(r->err))));

  std::vector<std::string> removed;
  // This view points into r->out, so r has to stay alive and unchanged through the loop.
  std::string_view rest = r->out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto container = parse_listing_line(line);
    if (!container || !is_container_reference(container->id) || decide(*container, self, probe) != ReapDecision::Remove) continue;
    // A container that fails to stop is left out of the result and does not end the sweep, so the
    // list holds only those actually removed.
    if (stop_container(container->id)) removed.push_back(std::move(container->id));
  }
  return removed;
}

}  // namespace korvex_sandbox::docker

namespace korvex_sandbox::docker {

tl::expected<std::optional<std::string>, StepError> labelled_sandbox_container(std::string_view reference) {
  if (!is_container_reference(reference))
    return tl::unexpected(StepError::msg(
        fmt::format("refusing to stop {}: not a docker container id or name", korvex_base::quoted(reference))));
  // Restricting the type to container keeps an image of the same name from answering.
  auto r = run_docker({{"inspect", "--type", "container", "--format",
                        "{{.Id}}|{{index .Config.Labels \"korvex.sandbox\"}}", std::string(reference)},
                       "failed to inspect docker container"});
  if (!r) return tl::unexpected(std::move(r.error()));
  if (!r->success) {
    if (says_no_such_container(r->err)) return std::optional<std::string>();
    return tl::unexpected(StepError::msg(fmt::format("docker inspect failed: {}", shown_stream(r->err))));
  }
  std::string_view out = trim(r->out);
  std::size_t bar = out.find('|');
  std::string_view id = trim(out.substr(0, bar));
  std::string_view label = bar == std::string_view::npos ? std::string_view() : trim(out.substr(bar + 1));
  // The value "1" is the one the reaper's listing filters on. A container without the label yields
  // an empty text and is refused.
  if (label != "1" || !is_container_reference(id))
    return tl::unexpected(StepError::msg(
        fmt::format("refusing to stop {}: not a korvex sandbox container", korvex_base::quoted(reference))));
  // Returns docker's own id instead of the given name, so a later stop acts on the container
  // checked here even if the name has moved to another.
  return std::optional<std::string>(std::string(id));
}

}  // namespace korvex_sandbox::docker
