// The sandbox's public stop and reap: one container this system labelled
// stopped and removed, and the containers of dead owners reaped, their
// failures as the docker-command kind of the sandbox error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_sandbox/sandbox_error.hpp"

namespace korvex_sandbox {

// Refuses a text that is not a container id or name, and a container
// without the sandbox label; an unknown container is already stopped.
tl::expected<void, SandboxError> stop_container(std::string_view container_id);

// The ids of the containers removed, in listing order.
tl::expected<std::vector<std::string>, SandboxError> reap_orphaned_containers();

}  // namespace korvex_sandbox
