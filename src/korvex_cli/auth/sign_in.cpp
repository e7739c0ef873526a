/*
 * Obtains session tokens in two ways and keeps a profile's identity current. A first sign-in runs
 * fetch_auth_config, request_device_authorization and poll_for_token in that order, each using the
 * result of the one before; polling returns the tokens without storing them, so that is left to
 * its caller. A renewal fetches the same configuration, then trades the stored refresh token under
 * a lock shared between processes and saves the result itself. verify_session joins the parts: it
 * asks the platform who is signed in, renews once if that fails, and asks again. The lasting state
 * is the profile store, with the caller's identity slot kept alongside it.
 */
#include "korvex_cli/auth/sign_in.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_cli/config/credentials_lock.hpp"
#include "korvex_cli/helpers/form.hpp"
#include "korvex_cli/helpers/json_response.hpp"
#include "korvex_cli/helpers/reason_phrase.hpp"
#include "korvex_cli/helpers/url.hpp"

namespace korvex_cli::auth {
namespace json = korvex_base::json;
using config::Identity;

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Counted in code points, not bytes; see detail.
constexpr std::size_t kDetailChars = 300;
// Seconds between polls when the device authorization reply gives no interval.
constexpr std::uint64_t kDefaultInterval = 5;
constexpr std::uint64_t kSlowDownStep = 5;

Error json_error(const json::Error& e) { return Error(json::to_string(e)); }

// Leaves `interruptible` as the request type sets it; refresh_session_in changes it afterwards for
// its own request.
helpers::HttpRequest form_post(const std::string& url, std::span<const helpers::FormField> fields) {
  helpers::HttpRequest req;
  req.method = helpers::HttpRequest::Method::Post;
  req.url = url;
  req.content_type = std::string(kFormType);
  req.body = helpers::encode_form(fields);
  return req;
}

// Seconds as a steady-clock duration, saturating far beyond any real wait.
Clock::duration seconds(std::uint64_t s) {
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;  // about 35,000 years
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, kMax)));
}

// Shared by the local deadline checks and the server's "expired_token" reply, so the user sees one
// message whichever side notices first.
Error expired() { return Error("the sign-in code expired; run `korvex login` again"); }

// Takes a name that has already been through config::quoted_name, so it adds no quotes of its own.
Error no_platform(std::string_view quoted) { return Error(fmt::format("profile {} has no configured platform", quoted)); }

}  // namespace

// An identity needs both the user and the organization id; with either missing the result carries
// tokens only. The organization name is left empty because the token reply has none, and
// refresh_session_in fills it in when it can.
LoginResult into_login_result(TokenResponse response) {
  LoginResult result{{std::move(response.access_token), std::move(response.refresh_token)}, std::nullopt};
  if (response.user && response.organization_id) {
    result.identity = Identity{std::move(response.user->id),         std::move(response.user->email),
                               std::move(response.user->first_name), std::move(response.user->last_name),
                               std::move(*response.organization_id), std::string()};
  }
  return result;
}

std::string detail(const TokenDenial& denial) {
  // Trimming only decides whether the description counts as blank; the text itself is appended as
  // it came.
  std::string full = korvex_base::trim(denial.error_description).empty()
                         ? denial.error
                         : denial.error + ": " + denial.error_description;
  // Decoding comes before counting so that the loop steps over well-formed code points. `i` is a
  // byte offset, so the cut falls between characters: 301 two-byte characters (602 bytes) stop at
  // i = 600, leaving 300. A shorter text runs to its end and is unchanged.
  std::string valid = korvex_base::decode_utf8_lossy(full);
  std::size_t i = 0;
  for (std::size_t chars = 0; i < valid.size() && chars < kDetailChars; ++chars) korvex_base::next_code_point(valid, i);
  valid.resize(i);
  return valid;
}

tl::expected<AuthConfig, Error> fetch_auth_config(const helpers::HttpClient& client, std::string_view base) {
  // Checked before the first request, because the reply decides where the sign-in requests are
  // sent.
  if (auto trusted = helpers::require_trusted_platform(base); !trusted) return tl::unexpected(trusted.error());
  auto info = helpers::get_json(client, fmt::format("{}/v1/info", base), std::nullopt,
                                "fetching sign-in configuration", parse_platform_info);
  if (!info) return tl::unexpected(std::move(info.error()));
  AuthConfig config = std::move(info->auth);
  // By now an absent endpoint has been replaced by its fallback, so the check covers whichever
  // address will be used. Both must pass before the configuration is returned, since device codes
  // and refresh tokens are posted to them.
  if (auto t = helpers::require_trusted_endpoint(config.device_authorization_endpoint, "device authorization endpoint");
      !t) {
    return tl::unexpected(std::move(t.error()));
  }
  if (auto t = helpers::require_trusted_endpoint(config.token_endpoint, "token endpoint"); !t) {
    return tl::unexpected(std::move(t.error()));
  }
  return config;
}

tl::expected<DeviceAuthorization, Error> request_device_authorization(const helpers::HttpClient& client,
                                                                      const AuthConfig& config) {
  const std::array fields{helpers::FormField{"client_id", config.cli.client_id}};
  auto response = client.send(form_post(config.device_authorization_endpoint, fields));
  if (!response) return tl::unexpected(std::move(response.error()).context("requesting device authorization"));
  return helpers::expect_json(*response, "requesting device authorization", parse_device_authorization);
}

// The result refers into `device`, so `device` must outlive it. The complete address is preferred
// whenever the reply included one.
const std::string& verification_url(const DeviceAuthorization& device) {
  return device.verification_uri_complete ? *device.verification_uri_complete : device.verification_uri;
}

// A coroutine taking its arguments by reference: the client, configuration, device record, writer,
// style and clock must all stay alive until it finishes. It suspends only in the sleep; the
// requests are sent without co_await.
asio::awaitable<tl::expected<LoginResult, Error>> poll_for_token(const helpers::HttpClient& client,
                                                                 const AuthConfig& config,
                                                                 const DeviceAuthorization& device, Writer& out,
                                                                 const render::Style& style, const Clock& clock) {
  const Clock::time_point start = clock.now();
  // The countdown starts when this function begins running, not when the code was issued.
  const Clock::time_point deadline = start + seconds(device.expires_in);
  // An explicit 0 is raised to 1 so that the loop cannot poll without a pause; 3 stays 3, and an
  // absent interval becomes 5.
  std::uint64_t interval = device.interval ? std::max<std::uint64_t>(*device.interval, 1) : kDefaultInterval;
  const std::array fields{helpers::FormField{"grant_type", kDeviceGrant},
                          helpers::FormField{"device_code", device.device_code},
                          helpers::FormField{"client_id", config.cli.client_id}};
  for (;;) {
    Clock::time_point now = clock.now();
    if (now >= deadline) co_return tl::unexpected(expired());
    // The wait comes before the first request and is cut to the time left. With expires_in 12 and
    // interval 5, requests go out at about 5 and 10 seconds; the next sleep lasts 2, and the check
    // after it ends the loop without a third request. The check before the sleep keeps the
    // remaining time positive even after a slow request.
    co_await clock.sleep(std::min(seconds(interval), deadline - now));
    if (clock.now() >= deadline) co_return tl::unexpected(expired());

    auto response = client.send(form_post(config.token_endpoint, fields));
    // A failed send ends the sign-in; only replies that did arrive can lead to another round.
    if (!response) co_return tl::unexpected(std::move(response.error()).context("polling for sign-in approval"));
    std::string body = korvex_base::decode_utf8_lossy(response->body);
    // A 2xx reply is final either way: one that does not parse is an error, unlike an unreadable
    // refusal below, which is polled again.
    if (response->status >= 200 && response->status <= 299) {
      auto token = parse_token_response(body);
      if (!token) co_return tl::unexpected(json_error(token.error()).context("parsing token response"));
      co_return into_login_result(std::move(*token));
    }
    auto denial = parse_token_denial(body);
    if (!denial) continue;  // not the identity service's answer (a proxy page, say): keep waiting
    const std::string& code = denial->error;
    // An empty code comes from a JSON object without "error" and counts as pending.
    if (code == "authorization_pending" || code.empty()) {
      if (style.is_terminal) {
        if (auto w = out.write_all("."); !w) co_return tl::unexpected(std::move(w.error()));
        // The dot has no newline after it, so it is flushed to show up while the wait goes on.
        if (auto f = out.flush(); !f) co_return tl::unexpected(std::move(f.error()));
      }
    } else if (code == "slow_down") {
      // The longer interval lasts for the rest of the loop: 5 becomes 10, then 15 on a second
      // "slow_down". Comparing against the maximum minus the step avoids doing the addition that
      // could wrap round to a tiny interval.
      interval = interval > std::numeric_limits<std::uint64_t>::max() - kSlowDownStep
                     ? std::numeric_limits<std::uint64_t>::max()
                     : interval + kSlowDownStep;
    } else if (code == "access_denied") {
      co_return tl::unexpected(Error("sign-in was declined"));
    } else if (code == "expired_token") {
      co_return tl::unexpected(expired());
    } else {
      co_return tl::unexpected(Error("the token endpoint rejected the sign-in: " + detail(*denial)));
    }
  }
}

// Builds the identity from two sources: ids and organization from /v1/me, email and personal names
// from `previous`, because the reply record has no such fields. Without `previous` those stay
// empty.
tl::expected<Identity, Error> fetch_identity(const helpers::HttpClient& client, std::string_view base,
                                             const std::optional<std::string>& token,
                                             const std::optional<Identity>& previous) {
  // The address is checked here only when a token would be sent to it.
  if (token) {
    if (auto trusted = helpers::require_trusted_platform(base); !trusted) return tl::unexpected(trusted.error());
  }
  auto me = helpers::get_json(client, fmt::format("{}/v1/me", base), token, "fetching identity", parse_me_response);
  if (!me) return tl::unexpected(std::move(me.error()));
  Identity id;
  id.user_id = std::move(me->subject.id);
  if (previous) {
    id.email = previous->email;
    id.first_name = previous->first_name;
    id.last_name = previous->last_name;
  }
  if (me->organization) {
    // Presence decides, not content. The provider id stands in when the id is absent, and may
    // itself be empty if the reply lacked it too.
    if (me->organization->id) {
      id.organization_id = std::move(*me->organization->id);
    } else {
      id.organization_id = std::move(me->organization->provider_id);
    }
    id.organization_name = std::move(me->organization->name);
  }
  return id;
}

// Reads the credentials twice: once to fail early when there is nothing to renew, and again under
// the lock to learn whether another process got there first. Passing an organization always leads
// to a token request; without one, a session renewed elsewhere is accepted as it is.
tl::expected<LoginResult, Error> refresh_session_in(const helpers::HttpClient& client, config::ProfileStore& store,
                                                    const config::ResolvedProfile& profile,
                                                    const std::optional<std::string>& organization) {
  std::string name = config::quoted_name(profile.name);
  if (!profile.platform) return tl::unexpected(no_platform(name));
  // Past this command's cache: another process may have renewed the session
  // since, and only its refresh token is still good.
  auto stored = store.current_credentials(profile.name);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (!*stored) {
    return tl::unexpected(
        Error(fmt::format("profile {} is not signed in; run `{}`", name, profile.login_hint())));
  }
  if (korvex_base::trim((*stored)->refresh_token).empty()) {
    return tl::unexpected(
        Error(fmt::format("profile {} has no refresh token; run `{}`", name, profile.login_hint())));
  }
  // Fetched before the lock is taken, so other processes do not wait on this request.
  auto config = fetch_auth_config(client, *profile.platform);
  if (!config) return tl::unexpected(std::move(config.error()));

  // Renewals of one session queue here across processes, from reading the
  // refresh token to storing its successor.
  config::CredentialsLock lock;
  // Must be read after the lock is held: the earlier copy may be out of date by now, and the
  // profile may even have been signed out, so the same checks are repeated.
  auto current = store.current_credentials(profile.name);
  if (!current) return tl::unexpected(std::move(current.error()));
  if (!*current) {
    return tl::unexpected(
        Error(fmt::format("profile {} is not signed in; run `{}`", name, profile.login_hint())));
  }
  // Does not apply when an organization was asked for, because the other process's session may
  // belong to a different one. The request below then uses the newer refresh token.
  if (**current != **stored && !organization) {
    // Renewed by another process while this one waited: its tokens are as fresh as a renewal's.
    return LoginResult{std::move(**current), profile.identity};
  }
  if (korvex_base::trim((*current)->refresh_token).empty()) {
    return tl::unexpected(
        Error(fmt::format("profile {} has no refresh token; run `{}`", name, profile.login_hint())));
  }

  const std::array fields{helpers::FormField{"client_id", config->cli.client_id},
                          helpers::FormField{"grant_type", "refresh_token"},
                          helpers::FormField{"refresh_token", (*current)->refresh_token},
                          helpers::FormField{"organization_id", organization ? std::optional<std::string_view>(*organization)
                                                                             : std::nullopt}};
  helpers::HttpRequest request = form_post(config->token_endpoint, fields);
  // Once this request is sent the server may already have replaced the refresh token. Giving up
  // before the reply is stored could leave the profile with a token that no longer works.
  request.interruptible = false;
  auto response = client.send(request);
  if (!response) return tl::unexpected(std::move(response.error()).context("refreshing session"));
  std::string body = korvex_base::decode_utf8_lossy(response->body);
  if (response->status < 200 || response->status > 299) {
    auto denial = parse_token_denial(body);
    // A readable denial gives its reason and the login command. Otherwise the HTTP status is
    // reported along with why the body could not be read.
    if (denial) {
      return tl::unexpected(Error(
          fmt::format("session refresh was rejected: {}; run `{}`", detail(*denial), profile.login_hint())));
    }
    return tl::unexpected(json_error(denial.error())
                              .context(fmt::format("session refresh returned HTTP {} with an invalid response",
                                                   helpers::status_text(response->status))));
  }
  auto token = parse_token_response(body);
  if (!token) return tl::unexpected(json_error(token.error()).context("parsing session refresh response"));
  LoginResult result = into_login_result(std::move(*token));

  // The token reply has no organization name, so the known one is kept, but only when the
  // organization id is unchanged; after a switch the old name would be wrong.
  if (result.identity && result.identity->organization_name.empty() && profile.identity &&
      profile.identity->organization_id == result.identity->organization_id) {
    result.identity->organization_name = profile.identity->organization_name;
  }
  // Tokens are saved before the identity, so a failure in the identity update below cannot lose
  // the new refresh token. The lock is still held here and is released on return.
  if (auto saved = store.replace_credentials(profile.name, result.credentials); !saved) {
    return tl::unexpected(std::move(saved.error()).context("saving refreshed credentials"));
  }
  // Without an identity in the reply the profile's own is returned and nothing is written;
  // otherwise the store is updated only if something changed.
  if (!result.identity) {
    result.identity = profile.identity;
  } else if (!profile.identity || *profile.identity != *result.identity) {
    if (auto u = store.update_identity(profile.name, *result.identity); !u) return tl::unexpected(std::move(u.error()));
  }
  return result;
}

// Brings the store and the caller's slot to the same identity, skipping the store when the slot
// already equals the fresh one.
tl::expected<void, Error> record_identity(config::ProfileStore& store, const config::ResolvedProfile& profile,
                                          std::optional<Identity>& slot, Identity fresh) {
  if (slot && *slot == fresh) {
    slot = std::move(fresh);
    return {};
  }
  // The store is written first, so if that fails the slot keeps its old value and does not claim
  // an identity that was not saved.
  if (auto u = store.update_identity(profile.name, fresh); !u) return u;
  slot = std::move(fresh);
  return {};
}

tl::expected<void, Error> verify_session(config::ProfileStore& store, const config::ResolvedProfile& profile,
                                         std::optional<Identity>& slot, const Interrupt* interrupt) {
  std::string name = config::quoted_name(profile.name);
  if (!profile.platform) return tl::unexpected(no_platform(name));
  auto stored = store.credentials(profile.name);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (!*stored) {
    return tl::unexpected(Error(fmt::format("profile {} is not signed in; run `{}`", name, profile.login_hint())));
  }
  auto client = helpers::http_client();
  if (!client) return tl::unexpected(std::move(client.error()));
  // Set before the first request, so the identity checks and the renewal all go through a client
  // that knows the interrupt.
  client->set_interrupt(interrupt);
  // The error from this first attempt is not reported; if the renewal or the second attempt fails,
  // that later error is returned instead.
  auto first = fetch_identity(*client, *profile.platform, (*stored)->access_token, slot);
  if (first) return record_identity(store, profile, slot, std::move(*first));

  // The access token may simply have expired: renew once and ask again.
  auto renewed = refresh_session_in(*client, store, profile, std::nullopt);
  if (!renewed) return tl::unexpected(std::move(renewed.error()));
  // The renewal may have brought a newer email or name. Putting them in the slot first lets
  // fetch_identity carry them over as `previous`, so the second answer does not revert to the old
  // ones.
  slot = renewed->identity;
  auto second = fetch_identity(*client, *profile.platform, renewed->credentials.access_token, slot);
  if (!second) return tl::unexpected(std::move(second.error()));
  return record_identity(store, profile, slot, std::move(*second));
}

}  // namespace korvex_cli::auth
