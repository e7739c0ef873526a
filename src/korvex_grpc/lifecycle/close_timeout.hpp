// Bounded waits at the end of a server's life: the close hook under its time
// limit, and the drain of a stopping gRPC server under its grace period.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_base/duration.hpp"

namespace grpc {
class Server;
}

namespace korvex_grpc::lifecycle {

// Given the text of a close that outran its limit, the text to report: a
// hook that closes several parts says which of them were still closing.
using LateCloseText = std::function<std::string(std::string timeout_text)>;

// The close hook's outcome: success or its error's display text. With a limit
// the hook runs as its own task; when it is late the wait ends with "close
// timed out after {}ms" (passed through `late`, when given, at that moment)
// and the hook's eventual outcome is discarded.
asio::awaitable<tl::expected<void, std::string>> await_close_with_timeout(
    std::optional<korvex_base::Duration> timeout, asio::awaitable<tl::expected<void, std::string>> close,
    LateCloseText late = {});

// Stops the server and waits for its calls to finish: without a grace for as
// long as they take, with one at most that long (a grace beyond the clock's
// range is no limit), after which the remaining calls are cancelled.
// Blocks the calling thread, so it belongs on a blocking pool.
void shutdown_with_grace(grpc::Server& server, std::optional<korvex_base::Duration> grace);

}  // namespace korvex_grpc::lifecycle
