// The standard reason phrase of an HTTP status code (RFC 9110 and the IANA
// registry), kept here so messages do not depend on what a server sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvex_cli::helpers {

std::optional<std::string_view> reason_phrase(long status);

// "404 Not Found"; "599 <unknown status code>" for codes without a phrase.
std::string status_text(long status);

}  // namespace korvex_cli::helpers
