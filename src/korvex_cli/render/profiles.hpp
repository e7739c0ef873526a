// The profiles table: every configured profile with its platform and sign-in
// state, the default one marked, built as one text so a failed status read
// prints nothing.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "korvex_cli/config/config.hpp"
#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/render/style.hpp"

namespace korvex_cli::render {

tl::expected<std::string, Error> render_profiles(const config::Config& config, config::ProfileStore& store,
                                                 const Style& style);

}  // namespace korvex_cli::render
