// Phase profiling for endpoints: a shared collector of named phase timings
// ("server.step.total", "client.connect") that reports one "profiling
// summary" event per phase, once, when its owner closes or drops it; plus the
// once-per-process logging set-up that endpoints call when they are created.
//
//   auto profile = korvex_base::ProfileCollector::create("env_server");
//   {
//     auto phase = profile->start("server.step.total");   // timed until finish or scope end
//     ...
//     std::chrono::nanoseconds took = phase.finish(obs_bytes);
//   }
//   profile->log_summary_once();   // or let the last holder drop it
//
// Profiling is on when KORVEX_PROFILE_PHASES or KORVEX_PROFILE is exactly one
// of "1", "on", "ON", "yes", "YES", "true", "TRUE". A disabled collector takes
// no lock and no reference per phase; a guard still measures the time so that
// finish() returns it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvex_base {

// Whether the environment variable holds one of the accepted true values,
// compared exactly (no trimming, no case folding).
bool env_flag(const char* name);
// The same test on a value already read; nullptr means unset.
bool env_flag_value(const char* value);

// env_flag("KORVEX_PROFILE_PHASES") || env_flag("KORVEX_PROFILE").
bool profiling_enabled_from_env();

// Installs the log output if this process has none yet (log::init_logging),
// then, while profiling is switched on, announces it with an INFO event
// "Korvex profiling enabled" naming the role: once per call, so once per
// endpoint created.
void init_tracing(std::string_view process_role);

struct PhaseSummary {
  std::uint64_t count = 0;
  std::chrono::nanoseconds total{0};
  std::optional<std::chrono::nanoseconds> min;
  std::chrono::nanoseconds max{0};
  std::uint64_t total_bytes = 0;
};

class PhaseGuard;

class ProfileCollector : public std::enable_shared_from_this<ProfileCollector> {
 public:
  // Enabled as the environment says at this moment.
  static std::shared_ptr<ProfileCollector> create(std::string_view process_role);
  static std::shared_ptr<ProfileCollector> create(std::string_view process_role, bool enabled);

  // Reports, if nothing has reported yet.
  ~ProfileCollector();
  ProfileCollector(const ProfileCollector&) = delete;
  ProfileCollector& operator=(const ProfileCollector&) = delete;

  bool enabled() const { return enabled_; }
  std::string_view process_role() const { return process_role_; }

  // Starts timing a phase. The guard keeps the collector alive while it runs.
  // The phase name must outlive the guard (use a literal).
  PhaseGuard start(std::string_view phase);

  // Adds one sample; does nothing when disabled.
  void record(std::string_view phase, std::chrono::nanoseconds elapsed, std::uint64_t bytes);

  // One INFO "profiling summary" event per recorded phase, in name order, the
  // first time it is called on an enabled collector; later calls do nothing.
  // The statistics are kept.
  void log_summary_once();

  bool reported() const { return logged_.load(std::memory_order_acquire); }
  std::map<std::string, PhaseSummary, std::less<>> phases() const;

 private:
  ProfileCollector(std::string_view process_role, bool enabled);

  const std::string process_role_;
  const bool enabled_;
  std::atomic<bool> logged_{false};
  mutable std::mutex mutex_;
  std::map<std::string, PhaseSummary, std::less<>> phases_;
};

// A running measurement of one phase. Destroying it unfinished records the
// time with the byte count set so far (0 unless set_bytes was called).
class PhaseGuard {
 public:
  // A null collector measures without recording.
  PhaseGuard(std::shared_ptr<ProfileCollector> collector, std::string_view phase);
  PhaseGuard(PhaseGuard&& other) noexcept;
  PhaseGuard& operator=(PhaseGuard&&) = delete;
  PhaseGuard(const PhaseGuard&) = delete;
  PhaseGuard& operator=(const PhaseGuard&) = delete;
  ~PhaseGuard();

  void set_bytes(std::uint64_t bytes) { bytes_ = bytes; }

  // Records the elapsed time with `bytes` and returns it. Only the first
  // call records; later calls return the same duration.
  std::chrono::nanoseconds finish(std::uint64_t bytes = 0);

 private:
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<ProfileCollector> collector_;  // null when not recording
  std::string_view phase_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
  std::chrono::nanoseconds elapsed_{0};
};

}  // namespace korvex_base
