// The `login`, `logout` and `whoami` commands: the device sign-in with its
// progress lines, deleting a profile's tokens, and the report on a profile's
// session.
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

namespace korvex_cli::auth {

// Its requests end early once `interrupt` (when given) is raised.
asio::awaitable<tl::expected<void, Error>> login(config::ProfileStore& store, const cli::LoginArgs& args, Writer& out,
                                                 const render::Style& style, const Clock& clock,
                                                 const Interrupt* interrupt = nullptr);

tl::expected<void, Error> logout(config::ProfileStore& store, const cli::ProfileArgs& args, Writer& out,
                                 const render::Style& style);

// 0 when the session was verified, 1 otherwise (the report says why).
asio::awaitable<tl::expected<int, Error>> whoami(config::ProfileStore& store, const cli::ProfileArgs& args,
                                                 Writer& out, const render::Style& style,
                                                 const Interrupt* interrupt = nullptr);

}  // namespace korvex_cli::auth
