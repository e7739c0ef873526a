// `korvex profile list|use|remove`, which show and edit the named profiles,
// and `korvex token`, which prints a newly issued access token for scripts.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/cli/command.hpp"
#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/interrupt.hpp"
#include "korvex_cli/render/style.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::profile {

tl::expected<void, Error> profile_list(config::ProfileStore& store, Writer& out, const render::Style& style);
tl::expected<void, Error> profile_use(config::ProfileStore& store, std::string_view name, Writer& out,
                                      const render::Style& style);
tl::expected<void, Error> profile_remove(config::ProfileStore& store, std::string_view name, Writer& out,
                                         const render::Style& style);
// The token alone on a line, or {"platform":…,"token":…} with `--json`.
// Its requests end early once `interrupt` (when given) is raised.
tl::expected<void, Error> token(config::ProfileStore& store, const cli::TokenArgs& args, Writer& out,
                                const Interrupt* interrupt = nullptr);

}  // namespace korvex_cli::profile
