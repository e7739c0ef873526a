/*
 * Connects Docker to the platform's container registry in two halves. registry_login renews the
 * session, looks up the registry host, binds it to the profile and registers the credential helper
 * in Docker's configuration. Docker later runs the helper: credential_helper picks the operation,
 * and credential_get finds the profile through that binding and answers with a newly renewed
 * token. Both halves form the host key with registry_host_key, and must keep doing so for the
 * lookup to match what login stored.
 */
#include "korvex_cli/registry/commands.hpp"

#include <fmt/format.h>

#include "korvex_base/text.hpp"
#include "korvex_cli/auth/sign_in.hpp"
#include "korvex_cli/helpers/json_response.hpp"
#include "korvex_cli/internal/file_descriptor.hpp"
#include "korvex_cli/registry/docker_config.hpp"
#include "korvex_cli/registry/registry_info.hpp"

namespace korvex_cli::registry {

namespace {

// Flattens an error and its contexts into one line: the messages "a" and "b" become "a: b".
std::string chain_text(const Error& e) {
  std::string text;
  for (const auto& m : e.chain()) {
    if (!text.empty()) text += ": ";
    text += m;
  }
  return text;
}

}  // namespace

tl::expected<void, Error> registry_login(config::ProfileStore& store, const std::optional<std::string>& profile_name,
                                         Writer& out, const render::Style& style, const Interrupt* interrupt) {
  config::ResolvedProfile profile = store.resolve(profile_name);
  // Checked before anything is printed, because the heading and the lookup URL below both
  // dereference the platform.
  if (!profile.platform) {
    return tl::unexpected(Error(fmt::format("profile {} has no configured platform; run `{}`",
                                            config::quoted_name(profile.name), profile.login_hint())));
  }
  if (auto w = render::write_heading(out, style, "Container registry"); !w) return w;
  if (auto w = render::write_key_value(out, style, "Profile", render::terminal_safe(profile.name)); !w) return w;
  if (auto w = render::write_key_value(out, style, "Platform", render::terminal_safe(*profile.platform)); !w) return w;
  if (auto w = out.write_all("\n" + style.muted("\u25CC") + " Refreshing session\u2026\n"); !w) return w;
  // Flushed so the progress line is visible while the network request runs.
  if (auto f = out.flush(); !f) return f;

  auto client = helpers::http_client();
  if (!client) return tl::unexpected(std::move(client.error()));
  // The same client serves the renewal and the registry lookup, so one interrupt covers both.
  client->set_interrupt(interrupt);
  auto renewed = auth::refresh_session_in(*client, store, profile, std::nullopt);
  if (!renewed) return tl::unexpected(std::move(renewed.error()));

  if (auto w = out.write_all(style.muted("\u25CC") + " Looking up registry\u2026\n"); !w) return w;
  if (auto f = out.flush(); !f) return f;
  auto info = helpers::get_json(*client, *profile.platform + "/v1/registry/info", renewed->credentials.access_token,
                                "fetching registry info", parse_registry_info);
  if (!info) return tl::unexpected(std::move(info.error()));

  std::string key = registry_host_key(info->host);
  // The host is bound before Docker's configuration is touched, so the helper can already find the
  // profile when Docker first calls it. If a later step fails, the binding stays in the store.
  if (auto bound = store.set_registry_host(profile.name, key); !bound) return bound;
  auto path = docker_config_path();
  if (!path) return tl::unexpected(std::move(path.error()));
  if (auto registered = register_credential_helper(*path, key); !registered) return registered;

  std::string shown_key = render::terminal_safe(key);
  std::string text = style.success(fmt::format("Docker will authenticate to {} with the korvex credential helper",
                                               shown_key)) +
                     "\n  " + style.muted("Registered in " + path->string()) + "\n";
  // A helper that is not on PATH gives a warning only: the registration stands and the command
  // still succeeds.
  if (!helper_on_path()) {
    text += "  " +
            style.yellow(fmt::format("Warning: {} is not on PATH; docker cannot invoke it. Install it alongside the "
                                     "korvex binary.",
                                     kHelperName)) +
            "\n";
  }
  if (!info->namespaces.empty()) {
    text += "\n" + style.bold("Push targets") + "\n";
    for (const auto& ns : info->namespaces) text += fmt::format("  \u2022 {}/{}\n", shown_key, render::terminal_safe(ns));
  }
  return out.write_all(text);
}

tl::expected<int, Error> credential_helper(config::ProfileStore& store, std::string_view operation, Writer& out,
                                           int stdin_fd) {
  // Input is read to its end before the operation is looked at, so a read error fails even the
  // operations that ignore it.
  auto input = internal::read_utf8_to_end(stdin_fd);
  if (!input) return tl::unexpected(std::move(input.error()).context("reading credential-helper input"));
  // Trimming drops the line ending that may follow the server name, which would otherwise become
  // part of the lookup and of the reply.
  if (operation == "get") return credential_get(store, korvex_base::trim(*input), out);
  if (operation == "list") return credential_list(store, out);
  // Accepted without doing anything: tokens come from renewing the profile's session, so there is
  // nothing of Docker's to save or delete.
  if (operation == "store" || operation == "erase") return 0;
  return tl::unexpected(
      Error(fmt::format("unknown credential-helper operation {}", config::quoted_name(operation))));
}

tl::expected<int, Error> credential_get(config::ProfileStore& store, std::string_view server, Writer& out) {
  auto profile = store.resolve_registry(registry_host_key(server));
  if (!profile) {
    // Docker's client recognises this exact text as meaning that no credentials exist, so the
    // wording must not change. It goes to standard output with status 1, as the helper protocol
    // expects.
    if (auto w = out.write_all("credentials not found in native keychain\n"); !w) return tl::unexpected(w.error());
    return 1;
  }
  auto client = helpers::http_client();
  if (!client) return tl::unexpected(std::move(client.error()));
  // Docker asks for credentials from several helper processes at once; the
  // renewal queues with theirs (and every other command's) on the credentials lock.
  auto renewed = auth::refresh_session_in(*client, store, *profile, std::nullopt);
  if (!renewed) {
    // A failed renewal is printed to `out` and not returned as an Error, because Docker reads a
    // failing helper's message from its standard output.
    if (auto w = out.write_all(render::terminal_safe(chain_text(renewed.error())) + "\n"); !w) {
      return tl::unexpected(w.error());
    }
    return 1;
  }
  // The reply repeats the server as Docker named it, not the host key used for the lookup.
  HelperCredentials reply{std::string(server), registry_username(renewed->identity),
                          std::move(renewed->credentials.access_token)};
  if (auto w = out.write_all(to_json(reply) + "\n"); !w) return tl::unexpected(w.error());
  return 0;
}

}  // namespace korvex_cli::registry
