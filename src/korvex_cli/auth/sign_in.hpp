// Signing a profile in with the OAuth 2.0 device authorization grant,
// renewing its session with the refresh-token grant, and keeping its stored
// identity in step with what the platform reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "korvex_cli/auth/clock.hpp"
#include "korvex_cli/auth/platform_records.hpp"
#include "korvex_cli/config/config.hpp"
#include "korvex_cli/config/credentials.hpp"
#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/error.hpp"
#include "korvex_cli/interrupt.hpp"
#include "korvex_cli/helpers/http_client.hpp"
#include "korvex_cli/render/style.hpp"
#include "korvex_cli/writer.hpp"

namespace korvex_cli::auth {

struct LoginResult {
  config::Credentials credentials;
  std::optional<config::Identity> identity;
};

LoginResult into_login_result(TokenResponse response);

// "{error}: {description}" (the code alone when the description is blank), at most 300 characters.
std::string detail(const TokenDenial& denial);

// The platform's sign-in configuration from {base}/v1/info, its two endpoints checked as trusted.
tl::expected<AuthConfig, Error> fetch_auth_config(const helpers::HttpClient& client, std::string_view base);

// The device authorization request.
tl::expected<DeviceAuthorization, Error> request_device_authorization(const helpers::HttpClient& client,
                                                                      const AuthConfig& config);

// The page the user confirms the code on.
const std::string& verification_url(const DeviceAuthorization& device);

// Polls the token endpoint until the user approves, declines or the code
// expires; writes a "." per pending reply when `style` is a terminal's.
asio::awaitable<tl::expected<LoginResult, Error>> poll_for_token(const helpers::HttpClient& client,
                                                                 const AuthConfig& config,
                                                                 const DeviceAuthorization& device, Writer& out,
                                                                 const render::Style& style, const Clock& clock);

tl::expected<config::Identity, Error> fetch_identity(const helpers::HttpClient& client, std::string_view base,
                                                     const std::optional<std::string>& token,
                                                     const std::optional<config::Identity>& previous);

// A new session for `profile` from its stored refresh token, saved (tokens
// first, then the identity when it changed).
tl::expected<LoginResult, Error> refresh_session_in(const helpers::HttpClient& client, config::ProfileStore& store,
                                                    const config::ResolvedProfile& profile,
                                                    const std::optional<std::string>& organization);

tl::expected<void, Error> record_identity(config::ProfileStore& store, const config::ResolvedProfile& profile,
                                          std::optional<config::Identity>& slot, config::Identity fresh);

// The stored session checked against /v1/me, renewed once when it is refused.
// Its requests end early once `interrupt` (when given) is raised.
tl::expected<void, Error> verify_session(config::ProfileStore& store, const config::ResolvedProfile& profile,
                                         std::optional<config::Identity>& slot, const Interrupt* interrupt = nullptr);

}  // namespace korvex_cli::auth
