// Showing the sign-in page in the user's browser through the desktop's
// opener, started with a fixed argument list and no shell, never waited for.
#pragma once

#include <string_view>

namespace korvex_cli::auth {

// True when the opener process was started. Only https URLs and http URLs on
// a loopback host, without blanks or control characters, are handed over, so
// the URL can never be read as an option or a second argument.
bool try_open_browser(std::string_view url);

// The check try_open_browser applies.
bool is_openable_url(std::string_view url);

}  // namespace korvex_cli::auth
