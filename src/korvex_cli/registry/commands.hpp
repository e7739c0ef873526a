// `korvex registry login`, which binds the platform's container registry to
// a profile and makes this client Docker's credential helper for it, and the
// hidden `registry credential-helper` that answers Docker's requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/interrupt.hpp"
#include "korvex_cli/render/style.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::registry {

// Its requests end early once `interrupt` (when given) is raised.
tl::expected<void, Error> registry_login(config::ProfileStore& store, const std::optional<std::string>& profile,
                                         Writer& out, const render::Style& style,
                                         const Interrupt* interrupt = nullptr);

// Reads all of `stdin_fd` first; 1 without an error when `get` finds no
// session to answer with (the answer is on `out`).
tl::expected<int, Error> credential_helper(config::ProfileStore& store, std::string_view operation, Writer& out,
                                           int stdin_fd);

tl::expected<int, Error> credential_get(config::ProfileStore& store, std::string_view server, Writer& out);

}  // namespace korvex_cli::registry
