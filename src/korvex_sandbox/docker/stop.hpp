// Stopping and removing sandbox containers, and reaping the ones whose owning
// process is gone: the listing of labelled containers, the decision per
// container, and the removal that tolerates a container already gone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_sandbox/docker/container.hpp"
#include "korvex_sandbox/step_error.hpp"

namespace korvex_sandbox::docker {

// `docker rm -f`: a paused or restarting container is removed as well. A
// container docker does not know counts as removed.
tl::expected<void, StepError> remove_container(std::string_view container);

// Stops a running container (docker's own grace period), then removes it;
// an unknown container succeeds with nothing run.
tl::expected<void, StepError> stop_container(std::string_view container_id);

// One line of the labelled-container listing.
struct OwnedContainer {
  std::string id;
  std::optional<std::uint32_t> owner_pid;
  std::optional<std::string> owner_pid_ns;
  std::string state;
  std::optional<std::string> owner_host;

  friend bool operator==(const OwnedContainer&, const OwnedContainer&) = default;
};

// The --format argument of the listing: id, owner pid, owner namespace,
// state and owner host, separated by '|'.
std::string_view listing_format();

// None for a line with fewer than three fields, an empty id or an empty state.
std::optional<OwnedContainer> parse_listing_line(std::string_view line);

// What signalling the owner with signal 0 said. Only "no such process" means
// gone: a process of another user answers "not permitted" and is alive.
enum class OwnerLiveness : std::uint8_t { Alive, Gone, Unknown };
OwnerLiveness liveness_from_kill(int result, int error_number);
// kill(pid, 0); a pid that is not a single process's id is Unknown.
OwnerLiveness probe_owner(std::uint32_t pid);

using OwnerProbe = std::function<OwnerLiveness(std::uint32_t)>;

enum class ReapDecision : std::uint8_t { Keep, Remove };

// The owner's own containers stay; unowned ones go unless running; another
// owner's go only when its host and PID namespace are this process's and
// the probe says it is gone.
ReapDecision decide(const OwnedContainer& container, const OwnerIdentity& self, const OwnerProbe& probe);

// Stops and removes every orphan; the ids removed, in listing order.
tl::expected<std::vector<std::string>, StepError> reap_orphaned_containers(
    const OwnerIdentity& self = OwnerIdentity::current(), const OwnerProbe& probe = probe_owner);

}  // namespace korvex_sandbox::docker

namespace korvex_sandbox::docker {

// The full id of the container `reference` names when it is one this system
// labelled; none when docker does not know it. A reference that is not a
// container id or name, or a container without the sandbox label, is refused.
tl::expected<std::optional<std::string>, StepError> labelled_sandbox_container(std::string_view reference);

}  // namespace korvex_sandbox::docker
