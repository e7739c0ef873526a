/*
 * Supplies the plain-function side of request deadlines: the errors, the arithmetic that turns a
 * start and a timeout into an instant, and the WARN events. The header's coroutine asks
 * deadline_from first, and no instant means the operation runs unwatched. An instant already past
 * is logged as passed before start; otherwise the watch may log the overrun while the operation
 * runs, and one of the two late events follows once it ends. Each log function enters the
 * request's span before it writes.
 */
#include "korvex_grpc/env/deadline.hpp"

namespace korvex_grpc::env {

namespace log = korvex_base::log;

error::EnvError deadline_error(std::string_view operation, std::uint64_t timeout_ms) {
  return error::EnvError::make(error::EnvErrorCode::Timeout, fmt::format("{} timed out after {}ms", operation, timeout_ms));
}

error::EnvError operation_exception_error(std::string_view operation, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    // Rethrowing is the only way to read the text behind an exception_ptr. A null pointer, or a
    // thrown object not derived from std::exception, keeps the "unknown exception" text.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  return error::EnvError::make(error::EnvErrorCode::Internal, fmt::format("{} raised an exception: {}", operation, what));
}

std::optional<std::chrono::steady_clock::time_point> deadline_from(std::chrono::steady_clock::time_point start,
                                                                   std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  if (timeout_ms == 0) return std::nullopt;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start).count();
  // Compared in whole milliseconds before anything is added, so the sum below cannot overflow.
  // With 5000 ms of room, a timeout of 4999 gives an instant and 5000 gives none.
  if (room < 0 || timeout_ms >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return start + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

namespace detail {

void log_deadline_exceeded(const log::Span& span, std::string_view operation, std::uint64_t timeout_ms) {
  log::SpanGuard in(span);
  KVX_WARN(kServerLogTarget,
           "{} exceeded {}ms deadline; draining the in-flight operation to completion before serving the next "
           "request to avoid concurrent access to the environment",
           operation, timeout_ms, log::field("operation", operation), log::field("timeout_ms", timeout_ms));
}

void log_late_success(const log::Span& span, std::string_view operation) {
  log::SpanGuard in(span);
  KVX_WARN(kServerLogTarget, "{} completed after its deadline; result discarded (client already received a timeout error)",
           operation, log::field("operation", operation));
}

void log_late_failure(const log::Span& span, std::string_view operation, const error::EnvError& e) {
  log::SpanGuard in(span);
  KVX_WARN(kServerLogTarget, "{} failed after its deadline; error discarded (client already received a timeout error)",
           operation, log::field("operation", operation), log::field("error", error::to_string(e)));
}

void log_passed_before_start(const log::Span& span, std::string_view operation, std::uint64_t timeout_ms) {
  log::SpanGuard in(span);
  KVX_WARN(kServerLogTarget,
           "{} deadline of {}ms passed while the request waited for earlier work; not run (answered as timed out)",
           operation, timeout_ms, log::field("operation", operation), log::field("timeout_ms", timeout_ms));
}

}  // namespace detail

}  // namespace korvex_grpc::env
