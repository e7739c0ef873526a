// Request deadlines of the environment server. A late environment operation is
// never abandoned: the environment may be inside user code that cannot be
// interrupted, and a second operation must not start beside it. So the late
// operation is drained to its end, its outcome discarded, and only then is the
// request answered with a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "korvex_base/duration.hpp"
#include "korvex_base/log.hpp"
#include "korvex_grpc/env/internal/deadline_watch.hpp"
#include "korvex_grpc/env/environment.hpp"

namespace korvex_grpc::env {

inline constexpr std::string_view kServerLogTarget = "korvex_grpc::env::server";

// "{operation} timed out after {timeout_ms}ms", recoverable.
error::EnvError deadline_error(std::string_view operation, std::uint64_t timeout_ms);

// An operation that ended by throwing instead of returning an error.
error::EnvError operation_exception_error(std::string_view operation, std::exception_ptr e);

namespace detail {
void log_deadline_exceeded(const korvex_base::log::Span& span, std::string_view operation, std::uint64_t timeout_ms);
void log_late_success(const korvex_base::log::Span& span, std::string_view operation);
void log_late_failure(const korvex_base::log::Span& span, std::string_view operation, const error::EnvError& e);
void log_passed_before_start(const korvex_base::log::Span& span, std::string_view operation, std::uint64_t timeout_ms);

template <typename Response>
asio::awaitable<EnvResult<Response>> await_guarded(std::string_view operation, EnvOperation<Response> op) {
  std::exception_ptr thrown;
  try {
    co_return co_await std::move(op);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return tl::unexpected(operation_exception_error(operation, thrown));
}
}  // namespace detail

// `timeout_ms` after `start`; none for 0 or an instant the clock cannot
// represent.
std::optional<std::chrono::steady_clock::time_point> deadline_from(std::chrono::steady_clock::time_point start,
                                                                   std::uint64_t timeout_ms);

// Awaits `op` (created by the caller before this starts, not yet started)
// under a deadline of `timeout_ms` milliseconds from `start` (the request's
// arrival); 0, or a deadline the clock cannot represent, means none. A
// deadline already passed when this begins yields the timeout error at once
// and `op` never runs. Yields the operation's own outcome when it ends in
// time, otherwise the timeout error, but only after the operation has ended.
// The span is the request's, for the WARN events of a late operation.
//
// The operation runs inside this coroutine; the deadline is kept by the
// process-wide deadline watch, which logs the first WARN when it passes
// while the operation is still running.
template <typename Response>
asio::awaitable<EnvResult<Response>> run_env_op_with_deadline(std::string_view operation, std::uint64_t timeout_ms,
                                                              EnvOperation<Response> op,
                                                              korvex_base::log::Span span = {},
                                                              std::chrono::steady_clock::time_point start =
                                                                  std::chrono::steady_clock::now()) {
  const auto deadline = deadline_from(start, timeout_ms);
  if (!deadline) co_return co_await detail::await_guarded(operation, std::move(op));
  if (*deadline <= std::chrono::steady_clock::now()) {
    detail::log_passed_before_start(span, operation, timeout_ms);
    co_return tl::unexpected(deadline_error(operation, timeout_ms));
  }

  // Dropped with this coroutine, the ticket withdraws the deadline.
  auto ticket = DeadlineWatch::instance().watch(
      *deadline, [span, operation, timeout_ms] { detail::log_deadline_exceeded(span, operation, timeout_ms); });
  auto result = co_await detail::await_guarded(operation, std::move(op));
  if (!ticket.finish()) co_return result;

  if (result) {
    detail::log_late_success(span, operation);
  } else {
    detail::log_late_failure(span, operation, result.error());
  }
  co_return tl::unexpected(deadline_error(operation, timeout_ms));
}

}  // namespace korvex_grpc::env
