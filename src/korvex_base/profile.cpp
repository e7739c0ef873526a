// Phase profiling collectors, their guards and the endpoints' logging set-up.
#include "korvex_base/profile.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "korvex_base/log.hpp"

namespace korvex_base {

namespace {

constexpr std::string_view kTarget = "_korvex::telemetry";

// For example, 1'234'567'890 ns splits into 1 s and 234'567'890 ns, giving 1234.56789 ms.
double millis(std::chrono::nanoseconds d) {
  // Seconds and the nanosecond remainder separately, so long totals keep
  // their sub-millisecond digits.
  const std::int64_t ns = d.count();
  const std::int64_t secs = ns / 1'000'000'000;
  const std::int64_t nanos = ns % 1'000'000'000;
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

}  // namespace

bool env_flag_value(const char* value) {
  if (value == nullptr) return false;
  static constexpr const char* kTrue[] = {"1", "on", "ON", "yes", "YES", "true", "TRUE"};
  for (const char* t : kTrue) {
    if (std::strcmp(value, t) == 0) return true;
  }
  return false;
}

bool env_flag(const char* name) { return env_flag_value(std::getenv(name)); }

bool profiling_enabled_from_env() { return env_flag("KORVEX_PROFILE_PHASES") || env_flag("KORVEX_PROFILE"); }

void init_tracing(std::string_view process_role) {
  log::init_logging();
  // The environment is read afresh here, so a collector created with an explicit `enabled` has no
  // bearing on this event.
  if (profiling_enabled_from_env()) {
    KVX_INFO(kTarget, "Korvex profiling enabled", log::field("process_role", process_role));
  }
}

// ---------------------------------------------------------------------------

ProfileCollector::ProfileCollector(std::string_view process_role, bool enabled)
    : process_role_(process_role), enabled_(enabled) {}

std::shared_ptr<ProfileCollector> ProfileCollector::create(std::string_view process_role) {
  return create(process_role, profiling_enabled_from_env());
}

std::shared_ptr<ProfileCollector> ProfileCollector::create(std::string_view process_role, bool enabled) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new. Handing
  // out only shared_ptrs is also what lets start() call shared_from_this().
  return std::shared_ptr<ProfileCollector>(new ProfileCollector(process_role, enabled));
}

// Runs once the last reference is gone, including those held by guards, so a guard that outlives
// the other owners still gets its sample into the summary.
ProfileCollector::~ProfileCollector() { log_summary_once(); }

PhaseGuard ProfileCollector::start(std::string_view phase) {
  return PhaseGuard(enabled_ ? shared_from_this() : nullptr, phase);
}

void ProfileCollector::record(std::string_view phase, std::chrono::nanoseconds elapsed, std::uint64_t bytes) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  // The map's std::less<> compares string_view keys directly, so a std::string is built only for a
  // phase's first sample.
  auto it = phases_.find(phase);
  if (it == phases_.end()) {
    // PhaseGuard's destructor calls this too, and an exception leaving a destructor would
    // terminate the process.
    try {
      it = phases_.emplace(std::string(phase), PhaseSummary{}).first;
    } catch (const std::bad_alloc&) {
      return;  // a lost sample is better than a failed request
    }
  }
  PhaseSummary& s = it->second;
  s.count += 1;
  s.total += elapsed;
  // An empty min marks "no sample yet"; starting it at zero would keep it at zero. Samples of 5 ms
  // and then 3 ms leave count 2, total 8 ms, min 3 ms and max 5 ms.
  if (!s.min || elapsed < *s.min) s.min = elapsed;
  if (elapsed > s.max) s.max = elapsed;
  s.total_bytes += bytes;
}

void ProfileCollector::log_summary_once() {
  if (!enabled_) return;
  // The exchange lets exactly one caller through, even when an explicit call races with another.
  // Samples recorded after the report still reach phases() but are not logged.
  if (logged_.exchange(true, std::memory_order_acq_rel)) return;
  // The collector counts as reported even when the filter hides the events.
  if (!log::enabled(log::Level::Info, kTarget)) return;

  // Held across the whole loop, so record() waits while the events are written. The mutex is not
  // recursive: nothing the logging reaches may call back into this collector's record() or
  // phases().
  std::lock_guard lock(mutex_);
  for (const auto& [phase, s] : phases_) {
    const double total_ms = millis(s.total);
    const double avg_ms = s.count == 0 ? 0.0 : total_ms / static_cast<double>(s.count);
    const double min_ms = s.min ? millis(*s.min) : 0.0;
    const double max_ms = millis(s.max);
    const double avg_bytes = s.count == 0 ? 0.0 : static_cast<double>(s.total_bytes) / static_cast<double>(s.count);
    KVX_INFO(kTarget, "profiling summary", log::field("process_role", process_role_), log::field("phase", phase),
             log::field("count", s.count), log::field("total_ms", total_ms), log::field("avg_ms", avg_ms),
             log::field("min_ms", min_ms), log::field("max_ms", max_ms), log::field("total_bytes", s.total_bytes),
             log::field("avg_bytes", avg_bytes));
  }
}

std::map<std::string, PhaseSummary, std::less<>> ProfileCollector::phases() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so the caller's map does not change with later
  // samples.
  return phases_;
}

// ---------------------------------------------------------------------------

PhaseGuard::PhaseGuard(std::shared_ptr<ProfileCollector> collector, std::string_view phase)
    : start_(std::chrono::steady_clock::now()), collector_(std::move(collector)), phase_(phase) {}

PhaseGuard::PhaseGuard(PhaseGuard&& other) noexcept
    : start_(other.start_),
      collector_(std::move(other.collector_)),
      phase_(other.phase_),
      bytes_(other.bytes_),
      finished_(other.finished_),
      elapsed_(other.elapsed_) {
  // Keeps the moved-from guard from recording; the sample now belongs to the new guard. Calling
  // finish() on the old one returns the elapsed_ it held, zero if it was still running.
  other.finished_ = true;
}

PhaseGuard::~PhaseGuard() {
  if (!finished_ && collector_ != nullptr) {
    collector_->record(phase_, std::chrono::steady_clock::now() - start_, bytes_);
  }
}

std::chrono::nanoseconds PhaseGuard::finish(std::uint64_t bytes) {
  // A repeated call ignores its `bytes` argument as well.
  if (finished_) return elapsed_;
  bytes_ = bytes;
  // Set before record() so that the destructor does not add the same sample a second time.
  finished_ = true;
  elapsed_ = std::chrono::steady_clock::now() - start_;
  if (collector_ != nullptr) collector_->record(phase_, elapsed_, bytes_);
  return elapsed_;
}

}  // namespace korvex_base
