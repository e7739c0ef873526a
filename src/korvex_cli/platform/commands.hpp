// The `korvex eval` commands: submit a request (or preview it), list recent
// evaluations, print one, follow one until it ends, and cancel one.
#pragma once

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_cli/auth/clock.hpp"
#include "korvex_cli/cli/command.hpp"
#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/interrupt.hpp"
#include "korvex_cli/render/style.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::platform {

// Exit status 0, or 1 when `--wait` saw the evaluation fail or be cancelled.
// Each body's requests end early once `interrupt` (when given) is raised.
asio::awaitable<tl::expected<int, Error>> submit(config::ProfileStore& store, const cli::EvalSubmitArgs& args,
                                                 Writer& out, const render::Style& style, const auth::Clock& clock,
                                                 const Interrupt* interrupt = nullptr);
tl::expected<int, Error> list(config::ProfileStore& store, const cli::EvalListArgs& args, Writer& out,
                              const render::Style& style, const Interrupt* interrupt = nullptr);
tl::expected<int, Error> get(config::ProfileStore& store, const cli::EvalIdArgs& args, Writer& out,
                             const Interrupt* interrupt = nullptr);
asio::awaitable<tl::expected<int, Error>> wait(config::ProfileStore& store, const cli::EvalIdArgs& args,
                                               Writer& out, const render::Style& style, const auth::Clock& clock,
                                               const Interrupt* interrupt = nullptr);
tl::expected<int, Error> cancel(config::ProfileStore& store, const cli::EvalIdArgs& args, Writer& out,
                                const render::Style& style, const Interrupt* interrupt = nullptr);

}  // namespace korvex_cli::platform
