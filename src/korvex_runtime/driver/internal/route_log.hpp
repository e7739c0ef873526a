// Logging from inside a route's loop: every event carries the route's span
// ("korvex.route"), entered only for the statement itself since a span guard
// must not live across a suspension.
#pragma once

#include "korvex_base/log.hpp"
#include "korvex_runtime/hooks/invoke.hpp"

#define KVX_ROUTE_LOG(route_, level_, ...)                                           \
  do {                                                                               \
    ::korvex_base::log::SpanGuard kvx_route_span_((route_).span);                    \
    KVX_LOG(::korvex_base::log::Level::level_, ::korvex_runtime::hooks::kDriverTarget, \
            __VA_ARGS__);                                                            \
  } while (0)
