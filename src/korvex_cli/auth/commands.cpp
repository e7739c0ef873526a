/*
 * Runs sign-in, sign-out and the session report, with the profile store as the state they share.
 * Signing in goes from the resolved profile through the platform's auth configuration and a device
 * authorization to polling, and the store records the credentials only once polling has succeeded.
 * The report reads the stored status first and contacts the platform only for a signed-in profile.
 * Text from the profile, the platform or an error goes through terminal_safe before it is styled
 * and written, and a failed write ends the command with that error.
 */
#include "korvex_cli/auth/commands.hpp"

#include <fmt/format.h>

#include "korvex_cli/auth/browser.hpp"
#include "korvex_cli/auth/sign_in.hpp"
#include "korvex_cli/helpers/http_client.hpp"

namespace korvex_cli::auth {

using render::terminal_safe;

namespace {

// Writes each piece in turn; the first failure ends the line.
tl::expected<void, Error> write_pieces(Writer& out, std::initializer_list<std::string_view> pieces) {
  // The pieces may view temporaries built in the caller's argument list: those live until the call
  // returns, so nothing here may keep a view longer.
  for (std::string_view p : pieces) {
    if (auto w = out.write_all(p); !w) return w;
  }
  return {};
}

// Rounds up, so a code with seconds left never shows 0 minutes: 900 gives 15, 901 gives 16, and 0
// stays 0. Adding the remainder's minute after dividing cannot overflow, as adding 59 first could.
std::uint64_t whole_minutes(std::uint64_t seconds) { return seconds / 60 + (seconds % 60 != 0 ? 1 : 0); }

}  // namespace

// Leaves the enclosing coroutine with the error when expr fails. It uses co_return, so plain
// functions such as logout cannot use it; the do/while makes it one statement, which lets it
// follow an if without braces.
#define KORVEX_TRY(expr)                                             \
  do {                                                               \
    if (auto korvex_try_ = (expr); !korvex_try_)                     \
      co_return tl::unexpected(std::move(korvex_try_.error()));      \
  } while (false)

// The parameters taken by reference are not copied into the coroutine, so the caller keeps the
// store, arguments, writer, style, clock and interrupt alive until the awaitable finishes.
asio::awaitable<tl::expected<void, Error>> login(config::ProfileStore& store, const cli::LoginArgs& args, Writer& out,
                                                 const render::Style& style, const Clock& clock,
                                                 const Interrupt* interrupt) {
  auto resolved = store.resolve_login(args.profile.profile, args.platform);
  if (!resolved) co_return tl::unexpected(std::move(resolved.error()));
  // Refers into resolved, which therefore has to stay in place, unmoved, until the last use of
  // platform below.
  const std::string& platform = *resolved->platform;
  auto client = helpers::http_client();
  if (!client) co_return tl::unexpected(std::move(client.error()));
  // Set before the first request, because the calls below receive only the client and not the
  // interrupt itself.
  client->set_interrupt(interrupt);

  KORVEX_TRY(render::write_heading(out, style, "Sign in to Korvex"));
  KORVEX_TRY(render::write_key_value(out, style, "Profile", terminal_safe(resolved->name)));
  KORVEX_TRY(render::write_key_value(out, style, "Platform", terminal_safe(platform)));
  KORVEX_TRY(out.write_all("\n"));
  // Flushed here so the heading is visible while the requests below are under way.
  KORVEX_TRY(out.flush());

  auto config = fetch_auth_config(*client, platform);
  if (!config) co_return tl::unexpected(std::move(config.error()));
  auto device = request_device_authorization(*client, *config);
  if (!device) co_return tl::unexpected(std::move(device.error()));
  const std::string& url = verification_url(*device);

  // The terminal test comes first, so redirected output never starts a browser. A true result
  // means only that the opener started, not that a page appeared, which is why the URL is printed
  // in both cases.
  if (style.is_terminal && try_open_browser(url)) {
    KORVEX_TRY(write_pieces(out, {style.success("Browser opened"), "\n", "  If it did not open, visit:\n"}));
  } else {
    KORVEX_TRY(out.write_all("Open this URL in your browser:\n"));
  }
  KORVEX_TRY(write_pieces(out, {"  ", style.cyan(terminal_safe(url)), "\n", "\n"}));
  KORVEX_TRY(render::write_key_value(out, style, "Confirm code", style.bold(terminal_safe(device->user_code))));
  KORVEX_TRY(out.write_all("\n"));
  // Written without a line break, so the flush is what makes the waiting line appear; the break
  // follows once polling returns.
  KORVEX_TRY(write_pieces(out, {style.muted("\u25CC"),
                                fmt::format(" Waiting for approval (expires in {} min)", whole_minutes(device->expires_in))}));
  KORVEX_TRY(out.flush());

  auto polled = co_await poll_for_token(*client, *config, *device, out, style, clock);
  // The waiting line ends whatever polling came to.
  KORVEX_TRY(out.write_all("\n"));
  if (!polled) co_return tl::unexpected(std::move(polled.error()));

  // The identity that came with the tokens is the fallback. A failed fetch does not fail the
  // sign-in; a successful one replaces the fallback.
  std::optional<config::Identity> identity = polled->identity;
  if (auto fetched = fetch_identity(*client, platform, polled->credentials.access_token, polled->identity)) {
    identity = std::move(*fetched);
  }
  // Comes before the success line, so that line is printed only when the store has accepted the
  // login. The result holds a path when the credentials went to a file, and is empty otherwise.
  auto where = store.record_login(*resolved, std::move(identity), polled->credentials);
  if (!where) co_return tl::unexpected(std::move(where.error()));

  KORVEX_TRY(out.write_all("\n"));
  KORVEX_TRY(write_pieces(
      out, {style.success(fmt::format("Signed in as profile {}", terminal_safe(config::quoted_name(resolved->name)))), "\n"}));
  if (*where) {
    KORVEX_TRY(write_pieces(
        out, {"  ",
              style.muted(fmt::format("No usable OS keychain; credentials stored in {} (mode 0600)",
                                      terminal_safe((*where)->string()))),
              "\n"}));
  }
  KORVEX_TRY(write_pieces(out, {"  ", style.muted("Next: korvex registry login"), "\n"}));
  co_return tl::expected<void, Error>{};
}

tl::expected<void, Error> logout(config::ProfileStore& store, const cli::ProfileArgs& args, Writer& out,
                                 const render::Style& style) {
  config::ResolvedProfile resolved = store.resolve(args.profile);
  auto deleted = store.logout(resolved.name);
  if (!deleted) return tl::unexpected(std::move(deleted.error()));
  std::string name = terminal_safe(config::quoted_name(resolved.name));
  // A profile with nothing to delete is a success too, only worded differently, so signing out
  // twice does no harm.
  std::string line = *deleted ? style.success(fmt::format("Signed out of profile {}", name))
                              : style.muted(fmt::format("Profile {} is already signed out.", name));
  return write_pieces(out, {line, "\n"});
}

asio::awaitable<tl::expected<int, Error>> whoami(config::ProfileStore& store, const cli::ProfileArgs& args,
                                                 Writer& out, const render::Style& style,
                                                 const Interrupt* interrupt) {
  config::ResolvedProfile resolved = store.resolve(args.profile);
  auto status = store.credential_status(resolved.name);
  if (!status) co_return tl::unexpected(std::move(status.error()));
  std::optional<config::Identity> identity = resolved.identity;
  bool signed_in = *status == config::CredentialStatus::SignedIn;
  // Three outcomes: empty when no check was made because the profile is not signed in, an error
  // when the check failed, a value when it passed. The tests below look at the optional first,
  // then at the result inside it.
  std::optional<tl::expected<void, Error>> verified;
  if (signed_in) verified = verify_session(store, resolved, identity, interrupt);
  // Stopped by the user: no report on a verification that was cut short.
  if (interrupt != nullptr && interrupt->raised()) co_return tl::unexpected(Error("interrupted"));

  KORVEX_TRY(render::write_heading(out, style, "Authentication"));
  std::string profile_cell = terminal_safe(resolved.name);
  if (resolved.is_default) profile_cell += " " + style.muted("(default)");
  KORVEX_TRY(render::write_key_value(out, style, "Profile", profile_cell));
  KORVEX_TRY(render::write_key_value(out, style, "Platform",
                                     resolved.platform ? terminal_safe(*resolved.platform) : "not configured"));
  KORVEX_TRY(render::write_key_value(out, style, "Status", style.status(*status)));
  // An identity can remain on a profile that is not signed in; it is left out then, so the report
  // does not suggest a live session.
  if (signed_in && identity) {
    if (!identity->email.empty()) KORVEX_TRY(render::write_key_value(out, style, "Account", terminal_safe(identity->email)));
    if (!identity->user_id.empty()) KORVEX_TRY(render::write_key_value(out, style, "User", terminal_safe(identity->user_id)));
    KORVEX_TRY(render::write_key_value(out, style, "Organization", terminal_safe(identity->organization_id)));
  }
  if (verified) {
    if (*verified) {
      KORVEX_TRY(render::write_key_value(out, style, "Session", style.green("\u2713 verified")));
      co_return 0;
    }
    // A failed check is part of the report, not an error of the command: the reason goes in the
    // Session row and the result is 1.
    KORVEX_TRY(render::write_key_value(
        out, style, "Session", style.yellow("not verified \u2014 " + terminal_safe(to_string(verified->error())))));
    co_return 1;
  }
  // Reached only when no check was made, so the sign-in hint does not appear beside a failed
  // verification.
  KORVEX_TRY(write_pieces(out, {"\n", "  Run ", style.bold(resolved.login_hint()), " to sign in.\n"}));
  co_return 1;
}

}  // namespace korvex_cli::auth
