/*
 * Lists the user's organizations and switches the active one. Both commands resolve the profile,
 * renew its session through refresh_session_in, and use the renewed access token for the request
 * that follows. A switch asks for the new organization during that renewal, then compares the
 * identity the platform reports with the requested id before saving it to the profile.
 */
#include "korvex_cli/auth/org_commands.hpp"

#include <fmt/format.h>

#include "korvex_cli/auth/platform_records.hpp"
#include "korvex_cli/auth/sign_in.hpp"
#include "korvex_cli/helpers/json_response.hpp"

namespace korvex_cli::auth {

using render::terminal_safe;

tl::expected<void, Error> org_list(config::ProfileStore& store, const cli::ProfileArgs& args, Writer& out,
                                   const render::Style& style, const Interrupt* interrupt) {
  config::ResolvedProfile profile = store.resolve(args.profile);
  auto client = helpers::http_client();
  if (!client) return tl::unexpected(std::move(client.error()));
  client->set_interrupt(interrupt);
  // No organization is named here, in contrast to org_switch, which passes the wanted id.
  auto renewed = refresh_session_in(*client, store, profile, std::nullopt);
  if (!renewed) return tl::unexpected(std::move(renewed.error()));
  auto orgs = helpers::get_json(*client, fmt::format("{}/v1/me/organizations", profile.platform.value_or("")),
                                renewed->credentials.access_token, "listing organizations", parse_me_organizations);
  if (!orgs) return tl::unexpected(std::move(orgs.error()));

  // Output starts only after the list has arrived, so a failed request leaves no heading without
  // rows.
  if (auto w = render::write_heading(out, style, "Organizations"); !w) return w;
  for (const auto& org : orgs->organizations) {
    // The blank takes the place of the dot, so the names of inactive organizations stay aligned
    // with the active one.
    std::string marker = org.active ? style.green("\u25CF") : " ";
    std::string registry = org.registry_namespace.empty()
                               ? style.muted("not provisioned")
                               : style.muted("registry " + terminal_safe(org.registry_namespace));
    if (auto w = out.write_all(fmt::format("  {} {} {}  {}\n", marker, style.bold(terminal_safe(org.name)),
                                           terminal_safe(org.provider_id), registry));
        !w) {
      return w;
    }
  }
  return out.write_all("\n  Switch with " + style.bold("korvex org switch <org_id>") + ".\n");
}

tl::expected<void, Error> org_switch(config::ProfileStore& store, std::string_view id, const cli::ProfileArgs& args,
                                     Writer& out, const render::Style& style, const Interrupt* interrupt) {
  config::ResolvedProfile profile = store.resolve(args.profile);
  auto client = helpers::http_client();
  if (!client) return tl::unexpected(std::move(client.error()));
  client->set_interrupt(interrupt);
  auto renewed = refresh_session_in(*client, store, profile, std::string(id));
  if (!renewed) return tl::unexpected(std::move(renewed.error()));
  auto identity = fetch_identity(*client, profile.platform.value_or(""), renewed->credentials.access_token,
                                 renewed->identity);
  // Unlike in login, a failed fetch is an error: without the reported identity there is no telling
  // which organization is active.
  if (!identity) return tl::unexpected(std::move(identity.error()));
  // A successful renewal alone does not prove the switch. If org_b was requested and the identity
  // still says org_a, the command stops here, before update_identity and the success line.
  if (identity->organization_id != id) {
    return tl::unexpected(Error(fmt::format("the platform kept {} active; is {} an organization you belong to?",
                                            config::quoted_name(identity->organization_id), config::quoted_name(id))));
  }
  // Built before the identity is moved into the store below, since its name may not be read
  // afterwards. A name Lab with id org_7 gives "Lab (org_7)"; without a name the id stands alone.
  std::string label = identity->organization_name.empty()
                          ? std::string(id)
                          : fmt::format("{} ({})", identity->organization_name, id);
  // Success is reported only after the profile has been saved; a store failure is returned
  // instead.
  if (auto saved = store.update_identity(profile.name, std::move(*identity)); !saved) return saved;
  return out.write_all(
      style.success(fmt::format("Profile {} now uses {}", config::quoted_name(profile.name), terminal_safe(label))) +
      "\n");
}

}  // namespace korvex_cli::auth
