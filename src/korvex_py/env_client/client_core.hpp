// The engine behind PyEnvClient and PyVectorEnvClient: one connected remote
// vector environment and the Python-facing discipline around its calls
// (timeouts, the blocking wait with signal checks, exceptions, the close that
// detaches when the endpoint stays busy, logging spans and profiling phases).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/env/remote_vector_env.hpp"
#include "korvex/env/types/vector_records.hpp"
#include "korvex_base/log.hpp"
#include "korvex_base/profile.hpp"
#include "korvex_py/env_client/blocking_call.hpp"
#include "korvex_py/support/fork_guard.hpp"
#include "korvex_spaces/meta.hpp"
#include "korvex_spaces/render.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/value.hpp"

namespace korvex_py {

inline constexpr std::string_view kClientLogTarget = "_korvex::client";

class ClientCore {
 public:
  // Connects and handshakes, then checks the lane count for the role
  // ("env_client": exactly 1, "vector_env_client": at least 2). Every failure
  // is raised as a Python exception; nothing is left behind.
  static std::unique_ptr<ClientCore> connect(std::string_view role, std::string_view address,
                                             std::optional<double> connect_timeout_seconds,
                                             std::optional<double> request_timeout_seconds);

  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // The per-call timeout argument if given, else the request timeout.
  std::optional<Duration> resolve_timeout(std::optional<double> timeout_seconds) const;

  // Entered for the whole Python method while profiling is on; empty otherwise.
  std::unique_ptr<korvex_base::log::SpanGuard> span(std::string_view op) const;

  // Each releases the interpreter lock while it waits, and raises on failure.
  korvex::env::types::StepResult step_rpc(std::vector<korvex_spaces::SpaceValue> actions,
                                          std::optional<Duration> timeout);
  korvex::env::types::ResetResult reset_rpc(std::vector<std::int64_t> seeds,
                                            std::optional<korvex_spaces::MetaMap> options,
                                            std::optional<Duration> timeout);
  std::optional<korvex_spaces::Bytes> render_message(std::uint32_t env_index, std::optional<Duration> timeout);
  void close_rpc();
  bool shutdown_rpc(std::string reason);

  // Reply slots of the Join stream still waiting; for tests.
  std::size_t pending_replies() const;

  const std::string& address() const { return address_; }
  const korvex_spaces::SpaceSpec& observation_space() const { return observation_space_; }
  const korvex_spaces::SpaceSpec& action_space() const { return action_space_; }
  std::uint64_t num_envs() const { return num_envs_; }
  const std::shared_ptr<korvex_base::ProfileCollector>& profiler() const { return profiler_; }
  const korvex_spaces::EnvContract& contract() const { return contract_; }
  const std::string& env_id() const { return env_id_; }
  // True in a child forked after the connect: the connection is the parent's.
  bool inherited() const { return owner_.inherited(); }

 private:
  ClientCore() = default;

  // Runs one operation of the remote environment under the blocking
  // discipline and returns its value, or raises.
  template <typename T, typename F>
  T call(F&& operation, const std::optional<Duration>& timeout);

  // Drops the reply slots of requests issued by an abandoned operation.
  void forget_abandoned(std::uint64_t issued_before);

  // Dropped by a close: a closed client holds no connection, so gRPC can
  // end once nothing else uses it (and a process forked afterwards may use
  // it afresh).
  std::unique_ptr<korvex::env::RemoteVectorEnv> remote_;
  // Until the close has let go of the connection.
  std::unique_ptr<TransportUse> use_;
  korvex_spaces::EnvContract contract_;
  std::string env_id_;
  std::string address_;
  korvex_spaces::SpaceSpec observation_space_;
  korvex_spaces::SpaceSpec action_space_;
  std::optional<Duration> request_timeout_;
  std::shared_ptr<korvex_base::ProfileCollector> profiler_;
  std::uint64_t num_envs_ = 0;
  ProcessBound owner_;
};

}  // namespace korvex_py
