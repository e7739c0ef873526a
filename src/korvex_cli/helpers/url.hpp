// Which hosts count as the user's own machine, the normal form of a platform
// base URL, and the rule that keeps credentials off plain-HTTP endpoints the
// platform advertises unless they are loopback.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "korvex_cli/error.hpp"

namespace korvex_cli::helpers {

// The host of `authority` (a URL without its scheme): user information,
// port, path, query and fragment removed, IPv6 brackets dropped.
std::string_view url_host(std::string_view authority);

// localhost, *.localhost, 127.0.0.0/8 and ::1 (an IPv4-mapped ::1 form does not count).
bool is_loopback_host(std::string_view authority);

// Trimmed, trailing slashes removed, "http://" added for loopback hosts and
// "https://" for others when no http(s) scheme is given; empty for blank input.
std::string normalize_base_url(std::string_view text);

// https, or http to a loopback host; otherwise "the platform advertised a
// non-https {label} ({url}); refusing to send credentials to it".
tl::expected<void, Error> require_trusted_endpoint(std::string_view url, std::string_view label);

// A platform base URL that session tokens may be sent to: https, or http to
// a loopback host; otherwise "refusing to send credentials to the platform at
// {url}: use https or a loopback address".
tl::expected<void, Error> require_trusted_platform(std::string_view base_url);

// `text` starts with `prefix`, ASCII case ignored.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);

}  // namespace korvex_cli::helpers
