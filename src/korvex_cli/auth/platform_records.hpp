// The typed replies of the platform API (/v1/info, /v1/me,
// /v1/me/organizations) and of the identity service's device-authorization
// and token endpoints, read strictly: a read yields the whole record or an
// error with its line and column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "korvex_base/json/error.hpp"

namespace korvex_cli::auth {

struct AppAuth {
  std::string client_id;  // "clientId"
};

struct AuthConfig {
  AppAuth cli;
  std::string device_authorization_endpoint;  // the fallback when absent
  std::string token_endpoint;                 // the fallback when absent
};

struct PlatformInfo {
  AuthConfig auth;
};

struct MeSubject {
  std::string id;
};

struct MeOrganization {
  std::optional<std::string> id;
  std::string name;
  std::string provider_id;  // "providerId"
};

struct MeResponse {
  MeSubject subject;
  std::optional<MeOrganization> organization;
};

struct MeMembership {
  std::string name;
  std::string provider_id;         // "providerId"
  std::string registry_namespace;  // "registryNamespace"
  bool active = false;
};

struct MeOrganizationsResponse {
  std::vector<MeMembership> organizations;
};

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::optional<std::uint64_t> interval;
};

struct AuthUser {
  std::string id;
  std::string email;
  std::string first_name;
  std::string last_name;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> organization_id;
  std::optional<AuthUser> user;
};

struct TokenDenial {
  std::string error;
  std::string error_description;
};

// Where the identity service takes device authorizations and token requests
// when the platform's sign-in configuration names none.
std::string fallback_device_authorization_endpoint();
std::string fallback_token_endpoint();

tl::expected<PlatformInfo, korvex_base::json::Error> parse_platform_info(std::string_view body);
tl::expected<MeResponse, korvex_base::json::Error> parse_me_response(std::string_view body);
tl::expected<MeOrganizationsResponse, korvex_base::json::Error> parse_me_organizations(std::string_view body);
tl::expected<DeviceAuthorization, korvex_base::json::Error> parse_device_authorization(std::string_view body);
tl::expected<TokenResponse, korvex_base::json::Error> parse_token_response(std::string_view body);
tl::expected<TokenDenial, korvex_base::json::Error> parse_token_denial(std::string_view body);

}  // namespace korvex_cli::auth
