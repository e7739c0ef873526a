/*
 * Puts the public stop and reap on top of the docker layer, turning its step errors into sandbox
 * errors of the DockerCommand kind.
 */
#include "korvex_sandbox/stop_env.hpp"

#include "korvex_sandbox/docker/stop.hpp"

namespace korvex_sandbox {

tl::expected<void, SandboxError> stop_container(std::string_view container_id) {
  auto id = docker::labelled_sandbox_container(container_id);
  if (!id) return tl::unexpected(SandboxError::from_docker_op(id.error(), SandboxErrorKind::DockerCommand));
  // Success with an empty id means no such container exists, so stopping one twice is not an
  // error.
  if (!*id) return {};
  // By the full id just read: a name could be taken over meanwhile.
  if (auto r = docker::stop_container(**id); !r)
    return tl::unexpected(SandboxError::from_docker_op(r.error(), SandboxErrorKind::DockerCommand));
  return {};
}

tl::expected<std::vector<std::string>, SandboxError> reap_orphaned_containers() {
  auto r = docker::reap_orphaned_containers();
  if (!r) return tl::unexpected(SandboxError::from_docker_op(r.error(), SandboxErrorKind::DockerCommand));
  return std::move(*r);
}

}  // namespace korvex_sandbox
