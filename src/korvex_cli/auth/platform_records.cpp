/*
 * Turns JSON reply bodies into the typed records, one reader function per record. Each reader
 * describes its record as a table of keys, each with a presence rule, a callback that stores the
 * value and, for defaulted keys, a callback that fills the slot when the key is absent. Nested
 * records are read by a lambda that calls the inner reader, so an error inside one travels
 * outwards through every level. The public parse functions pair a record type with its reader and
 * share one template, which hands back the filled record or the error. No state is kept between
 * calls.
 */
#include "korvex_cli/auth/platform_records.hpp"

#include "korvex_cli/internal/json_record.hpp"

namespace korvex_cli::auth {
namespace json = korvex_base::json;
using internal::Field;
using internal::Presence;
using internal::Read;
using internal::read_record;
using internal::read_text;
using internal::read_u64;

namespace {

// The identity service's API host, used only for the fallback endpoints.
constexpr std::string_view kIdentityServiceBase = "https://api.workos.com";

// The callback holds a reference to the slot, so it must not outlive the record. The readers below
// keep to this by building their tables as locals and using them before they return.
template <typename T>
auto text_into(T& slot) {
  return [&slot](json::Reader& r) { return read_text(r, slot); };
}

// Reads into a local string first, so a failed read leaves the optional as it was. A key sent as
// "" still gives an engaged optional, which differs from an absent key.
auto optional_text_into(std::optional<std::string>& slot) {
  return [&slot](json::Reader& r) -> Read {
    std::string s;
    if (auto v = read_text(r, s); !v) return v;
    slot = std::move(s);
    return {};
  };
}

// The default action for text keys: an absent key ends up as an empty string, the same as one sent
// as "". Use an optional slot where that difference matters.
auto clear(std::string& slot) {
  return [&slot] { slot.clear(); };
}

Read read_app_auth(json::Reader& r, AppAuth& out) {
  const Field fields[] = {{"clientId", Presence::Required, text_into(out.client_id)}};
  return read_record(r, "AppAuth", fields);
}

// The two endpoints default separately: a reply naming just "tokenEndpoint" keeps that one and
// gets the fallback for device authorization. The client id has no fallback, so a reply without it
// fails.
Read read_auth_config(json::Reader& r, AuthConfig& out) {
  const Field fields[] = {
      {"cli", Presence::Required, [&](json::Reader& rr) { return read_app_auth(rr, out.cli); }},
      {"deviceAuthorizationEndpoint", Presence::Defaulted, text_into(out.device_authorization_endpoint),
       [&] { out.device_authorization_endpoint = fallback_device_authorization_endpoint(); }},
      {"tokenEndpoint", Presence::Defaulted, text_into(out.token_endpoint),
       [&] { out.token_endpoint = fallback_token_endpoint(); }},
  };
  return read_record(r, "AuthConfig", fields);
}

Read read_platform_info(json::Reader& r, PlatformInfo& out) {
  const Field fields[] = {
      {"auth", Presence::Required, [&](json::Reader& rr) { return read_auth_config(rr, out.auth); }}};
  return read_record(r, "PlatformInfo", fields);
}

Read read_me_subject(json::Reader& r, MeSubject& out) {
  const Field fields[] = {{"id", Presence::Required, text_into(out.id)}};
  return read_record(r, "MeSubject", fields);
}

// The id stays an optional because fetch_identity chooses by its presence: it takes the id when
// there is one and the provider id otherwise.
Read read_me_organization(json::Reader& r, MeOrganization& out) {
  const Field fields[] = {
      {"id", Presence::Optional, optional_text_into(out.id)},
      {"name", Presence::Defaulted, text_into(out.name), clear(out.name)},
      {"providerId", Presence::Defaulted, text_into(out.provider_id), clear(out.provider_id)},
  };
  return read_record(r, "MeOrganization", fields);
}

Read read_me_response(json::Reader& r, MeResponse& out) {
  const Field fields[] = {
      {"subject", Presence::Required, [&](json::Reader& rr) { return read_me_subject(rr, out.subject); }},
      {"organization", Presence::Optional,
       [&](json::Reader& rr) -> Read {
         // Filled as a local and moved over once complete, so an engaged organization is a whole
         // one. A malformed organization fails the reply instead of passing for an absent one.
         MeOrganization org;
         if (auto v = read_me_organization(rr, org); !v) return v;
         out.organization = std::move(org);
         return {};
       }},
  };
  return read_record(r, "MeResponse", fields);
}

// The provider id and the active flag have no default, so a membership lacking either is an error,
// while a missing name or namespace just reads as empty.
Read read_me_membership(json::Reader& r, MeMembership& out) {
  const Field fields[] = {
      {"name", Presence::Defaulted, text_into(out.name), clear(out.name)},
      {"providerId", Presence::Required, text_into(out.provider_id)},
      {"registryNamespace", Presence::Defaulted, text_into(out.registry_namespace), clear(out.registry_namespace)},
      {"active", Presence::Required, [&](json::Reader& rr) { return internal::read_bool(rr, out.active); }},
  };
  return read_record(r, "MeMembership", fields);
}

Read read_me_organizations(json::Reader& r, MeOrganizationsResponse& out) {
  const Field fields[] = {
      {"organizations", Presence::Required,
       [&](json::Reader& rr) {
         // Each element gets its own local record and is appended after its read succeeds, so no
         // partly read membership enters the vector.
         return internal::read_list(rr, [&](json::Reader& e) -> Read {
           MeMembership m;
           if (auto v = read_me_membership(e, m); !v) return v;
           out.organizations.push_back(std::move(m));
           return {};
         });
       }},
  };
  return read_record(r, "MeOrganizationsResponse", fields);
}

// The expiry is required because poll_for_token derives its deadline from it.
Read read_device_authorization(json::Reader& r, DeviceAuthorization& out) {
  const Field fields[] = {
      {"device_code", Presence::Required, text_into(out.device_code)},
      {"user_code", Presence::Required, text_into(out.user_code)},
      {"verification_uri", Presence::Required, text_into(out.verification_uri)},
      {"verification_uri_complete", Presence::Optional, optional_text_into(out.verification_uri_complete)},
      {"expires_in", Presence::Required, [&](json::Reader& rr) { return read_u64(rr, out.expires_in); }},
      {"interval", Presence::Optional,
       [&](json::Reader& rr) -> Read {
         // An absent interval and an interval of 0 stay distinct here: poll_for_token turns the
         // first into 5 seconds and the second into 1.
         std::uint64_t n = 0;
         if (auto v = read_u64(rr, n); !v) return v;
         out.interval = n;
         return {};
       }},
  };
  return read_record(r, "DeviceAuthorization", fields);
}

Read read_auth_user(json::Reader& r, AuthUser& out) {
  const Field fields[] = {
      {"id", Presence::Required, text_into(out.id)},
      {"email", Presence::Defaulted, text_into(out.email), clear(out.email)},
      {"first_name", Presence::Defaulted, text_into(out.first_name), clear(out.first_name)},
      {"last_name", Presence::Defaulted, text_into(out.last_name), clear(out.last_name)},
  };
  return read_record(r, "AuthUser", fields);
}

// Only the access token is required. The refresh token may come back empty, and refresh_session_in
// refuses to renew from a blank one. User and organization id are separate optionals, and
// into_login_result builds an identity only when both are present.
Read read_token_response(json::Reader& r, TokenResponse& out) {
  const Field fields[] = {
      {"access_token", Presence::Required, text_into(out.access_token)},
      {"refresh_token", Presence::Defaulted, text_into(out.refresh_token), clear(out.refresh_token)},
      {"organization_id", Presence::Optional, optional_text_into(out.organization_id)},
      {"user", Presence::Optional,
       [&](json::Reader& rr) -> Read {
         AuthUser u;
         if (auto v = read_auth_user(rr, u); !v) return v;
         out.user = std::move(u);
         return {};
       }},
  };
  return read_record(r, "TokenResponse", fields);
}

// Both keys are defaulted, so an object with neither still parses, with an empty error code.
// poll_for_token counts on this and treats the empty code like a pending reply.
Read read_token_denial(json::Reader& r, TokenDenial& out) {
  const Field fields[] = {
      {"error", Presence::Defaulted, text_into(out.error), clear(out.error)},
      {"error_description", Presence::Defaulted, text_into(out.error_description), clear(out.error_description)},
  };
  return read_record(r, "TokenDenial", fields);
}

// A complete record or the error; nothing half-read escapes.
template <typename T, typename ReadFn>
tl::expected<T, json::Error> parse(std::string_view body, ReadFn read) {
  // Value-initialised, so a member that no callback writes has a defined value: an empty string, a
  // disengaged optional, zero or false.
  T out{};
  auto v = internal::read_document(body, [&](json::Reader& r) { return read(r, out); });
  if (!v) return tl::unexpected(std::move(v.error()));
  return out;
}

}  // namespace

std::string fallback_device_authorization_endpoint() {
  return std::string(kIdentityServiceBase) + "/user_management/authorize/device";
}

std::string fallback_token_endpoint() { return std::string(kIdentityServiceBase) + "/user_management/authenticate"; }

// The record type is spelled out here and below because it appears only in the template's return
// type and body, where it cannot be deduced from the arguments.
tl::expected<PlatformInfo, json::Error> parse_platform_info(std::string_view body) {
  return parse<PlatformInfo>(body, read_platform_info);
}
tl::expected<MeResponse, json::Error> parse_me_response(std::string_view body) {
  return parse<MeResponse>(body, read_me_response);
}
tl::expected<MeOrganizationsResponse, json::Error> parse_me_organizations(std::string_view body) {
  return parse<MeOrganizationsResponse>(body, read_me_organizations);
}
tl::expected<DeviceAuthorization, json::Error> parse_device_authorization(std::string_view body) {
  return parse<DeviceAuthorization>(body, read_device_authorization);
}
tl::expected<TokenResponse, json::Error> parse_token_response(std::string_view body) {
  return parse<TokenResponse>(body, read_token_response);
}
// Meant for replies outside the 2xx range. An error from it means the body is not a denial record
// at all: poll_for_token then keeps waiting, while refresh_session_in reports the HTTP status.
tl::expected<TokenDenial, json::Error> parse_token_denial(std::string_view body) {
  return parse<TokenDenial>(body, read_token_denial);
}

}  // namespace korvex_cli::auth
