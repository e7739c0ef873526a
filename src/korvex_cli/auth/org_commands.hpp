// `korvex org list` and `korvex org switch`: the organisations of the
// signed-in account, and renewing a profile's session for another one.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/cli/command.hpp"
#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/interrupt.hpp"
#include "korvex_cli/render/style.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::auth {

// Each body's requests end early once `interrupt` (when given) is raised.
tl::expected<void, Error> org_list(config::ProfileStore& store, const cli::ProfileArgs& args, Writer& out,
                                   const render::Style& style, const Interrupt* interrupt = nullptr);
tl::expected<void, Error> org_switch(config::ProfileStore& store, std::string_view id, const cli::ProfileArgs& args,
                                     Writer& out, const render::Style& style, const Interrupt* interrupt = nullptr);

}  // namespace korvex_cli::auth
