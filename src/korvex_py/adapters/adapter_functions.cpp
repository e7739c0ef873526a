/*
 * Exposes four adapter operations to Python as functions that take raw handles and check the
 * arguments themselves. Each turns its text arguments into C++ strings, parses what documents and
 * spaces it was given, calls the adapter library, and gives back a plan, a list of advisories or
 * JSON text. Library failures come back as values, and or_value_error, gate or a direct raise
 * turns them into ValueError. de_env_tags and de_model_spec are the shared way from JSON text to a
 * spec.
 */
#include "korvex_py/adapters/adapter_functions.hpp"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex_adapters/envelope/build.hpp"
#include "korvex_adapters/join.hpp"
#include "korvex_adapters/resolver/resolve.hpp"
#include "korvex_adapters/space_view.hpp"
#include "korvex_adapters/spec/canonical.hpp"
#include "korvex_adapters/spec/gates.hpp"
#include "korvex_adapters/spec/spec_text.hpp"
#include "korvex_base/text.hpp"
#include "korvex_py/adapters/adapter_plan.hpp"
#include "korvex_py/spaces/gym_spaces.hpp"
#include "korvex_py/support/args.hpp"
#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace ka = korvex_adapters;
namespace spec = korvex_adapters::spec;

namespace {

// A gate's failure under the document's name.
void gate(const spec::GateResult& result, std::string_view kind) {
  // Passes silently when the result holds; otherwise the document kind goes in front of the error
  // text, as in "invalid <kind>: <error>". The raise does not return, so code after a gate can
  // count on the check.
  if (!result) raise_value_error(fmt::format("invalid {}: {}", kind, result.error()));
}

ka::SpaceView space_view(nb::handle space) { return ka::SpaceView::from(parse_space(space)); }

bool arg_bool(nb::handle obj, const char* name) {
  return with_param_note(name, [&] { return extract_bool(obj); });
}

// Matching is exact and case-sensitive: "strict" is accepted, while "Strict" raises with the
// offending text quoted in the message.
spec::RolePolicy role_policy_from(const std::string& text) {
  if (text == "passthrough") return spec::RolePolicy::Passthrough;
  if (text == "strict") return spec::RolePolicy::Strict;
  if (text == "forbid") return spec::RolePolicy::Forbid;
  raise_value_error(fmt::format("unknown role_policy {}; expected \"passthrough\", \"strict\", or \"forbid\"",
                                korvex_base::quoted(text)));
}

// Both documents are read before either space, so when a document and a space are both bad, the
// document's error is the one raised.
nb::object adapters_resolve(nb::handle env_tags_json, nb::handle observation_space, nb::handle action_space,
                            nb::handle model_spec_json) {
  spec::EnvTags tags = de_env_tags(arg_str(env_tags_json, "env_tags_json"));
  spec::ModelSpec model = de_model_spec(arg_str(model_spec_json, "model_spec_json"));
  ka::SpaceView observation = space_view(observation_space);
  ka::SpaceView action = space_view(action_space);
  // Custom inputs are admitted as holes the host fills with callables it
  // passes in itself; their entrypoint names are only ever handed back as
  // text, never imported or called here.
  return make_adapter_plan(or_value_error(ka::resolver::resolve(tags, observation, action, model, true)));
}

nb::list adapters_join_check(nb::handle env_tags_json, nb::handle observation_space, nb::handle action_space) {
  spec::EnvTags tags = de_env_tags(arg_str(env_tags_json, "env_tags_json"));
  // Gated before the spaces are parsed, so unknown parts of the tags are reported ahead of a bad
  // space.
  gate(spec::reject_unknowns_env(tags), spec::kEnvTagsKind);
  ka::SpaceView observation = space_view(observation_space);
  ka::SpaceView action = space_view(action_space);
  // A misfit raises, while a join that succeeds with remarks returns them, so a caller must read
  // the list as well as catch the error.
  auto features = ka::join(tags, observation, action);
  if (!features) raise_value_error(to_string(features.error()));
  return advisories_to_py(features->advisories);
}

// Arguments are read in signature order, then the policy is matched, then the side, and the first
// fault wins: a bad role_policy is reported even when side is bad too. On either side the document
// is parsed, gated and written back from its parsed form, so the text returned is the writer's and
// not the input's.
std::string adapters_spec_normalize(nb::handle side_obj, nb::handle spec_json_obj, nb::handle allow_custom_obj,
                                    nb::handle role_policy_obj, nb::handle require_frames_obj) {
  const std::string side = arg_str(side_obj, "side");
  const std::string spec_json = arg_str(spec_json_obj, "spec_json");
  const bool allow_custom = arg_bool(allow_custom_obj, "allow_custom");
  const std::string role_policy_text = arg_str(role_policy_obj, "role_policy");
  const bool require_frames = arg_bool(require_frames_obj, "require_frames");
  const spec::RolePolicy policy = role_policy_from(role_policy_text);
  // Passthrough skips the sanctioned-role gate entirely; the other two policies are handed to that
  // gate to tell apart.
  const bool check_roles = policy != spec::RolePolicy::Passthrough;
  if (side == "env") {
    spec::EnvTags tags = de_env_tags(spec_json);
    gate(spec::reject_unknowns_env(tags), spec::kEnvTagsKind);
    if (check_roles) gate(spec::reject_unsanctioned_roles_env(tags, policy), spec::kEnvTagsKind);
    // Runs under each policy; require_frames is handed to the gate, which decides what it means
    // for unframed roles.
    gate(spec::reject_unframed_roles_env(tags, require_frames), spec::kEnvTagsKind);
    return spec::write_env_tags(tags);
  }
  if (side == "model") {
    spec::ModelSpec model = de_model_spec(spec_json);
    gate(spec::reject_unknowns_model(model), spec::kModelSpecKind);
    if (check_roles) gate(spec::reject_unsanctioned_roles_model(model, policy), spec::kModelSpecKind);
    gate(spec::reject_unframed_roles_model(model, require_frames), spec::kModelSpecKind);
    // Applies to the model side only: for "env" the flag is read and then has no effect. This
    // error is raised as it stands, without the "invalid ..." prefix that the gates add.
    if (!allow_custom) {
      if (auto published = spec::reject_custom_leaves(model.input); !published) raise_value_error(published.error());
    }
    return spec::write_model_spec(model);
  }
  raise_value_error(
      fmt::format("unknown spec side {}; expected \"env\" or \"model\"", korvex_base::quoted(side)));
}

std::string describe_envelope_normalize(nb::handle kind_obj, nb::handle pieces_json_obj, nb::handle generated_at_obj) {
  const std::string kind = arg_str(kind_obj, "kind");
  const std::string pieces_json = arg_str(pieces_json_obj, "pieces_json");
  const std::optional<std::string> generated_at = arg_opt_str(generated_at_obj, "generated_at");
  // The view points into generated_at, which lives until this function returns, so it stays valid
  // through the call. An absent time is passed on as nullopt, which is not the same as an empty
  // string.
  auto envelope = ka::envelope::build_describe_envelope(
      kind, pieces_json, generated_at ? std::optional<std::string_view>(*generated_at) : std::nullopt);
  if (!envelope) raise_value_error(fmt::format("invalid describe envelope: {}", envelope.error()));
  // *envelope is not a plain local variable, so without std::move the string would be copied out.
  return std::move(*envelope);
}

}  // namespace

spec::EnvTags de_env_tags(std::string_view json_text) { return or_value_error(spec::env_tags_from_text(json_text)); }

spec::ModelSpec de_model_spec(std::string_view json_text) {
  return or_value_error(spec::model_spec_from_text(json_text));
}

void register_adapter_functions(nb::module_& m) {
  // none() lets a None through to the function, where the argument readers can answer for it by
  // name; without it nanobind would refuse the call as a signature mismatch.
  auto any = [](const char* name) { return nb::arg(name).none(); };
  m.def("adapters_resolve", &adapters_resolve, any("env_tags_json"), any("observation_space"), any("action_space"),
        any("model_spec_json"),
        nb::sig("def adapters_resolve(env_tags_json, observation_space, action_space, model_spec_json)"),
        "Resolve an environment's tags and spaces and a model's spec into an `AdapterPlan`.\n\n"
        "Both JSON documents name what values mean by roles: korvex's constants\n"
        "(JOINT_POS is \"proprio/joint_pos\", IMAGE_PRIMARY \"image/primary\", ...), or\n"
        "names of your own starting with \"x/\".\n"
        "env_tags_json: {\"observation\": tree, \"action\": layout}. The tree is shaped like\n"
        "the observation (dict keys, tuple positions, or one leaf for all of it); its\n"
        "leaves tag each part: {\"type\": \"state\", \"role\": ...}, or \"image\" or \"text\".\n"
        "The layout is the flat action vector's parts in order:\n"
        "{\"components\": [{\"role\": ..., \"dim\": n}, ...]}.\n"
        "observation_space, action_space: the environment's, as Gymnasium spaces or\n"
        "`SpaceSpec`s (an `EnvContract`'s).\n"
        "model_spec_json: {\"input\": tree, \"output\": layout}. The tree is what the policy\n"
        "is given in place of the observation (dict keys and tuple positions of the\n"
        "model's own); its leaves ask for values by role: {\"type\": \"state\",\n"
        "\"components\": [roles]} concatenates them, and \"image\", \"text\" and \"custom\"\n"
        "leaves. The layout is the policy's flat action vector, in the tags' form.\n\n"
        "Raises ValueError naming what does not fit (a role the environment lacks, a\n"
        "width that differs). Custom inputs stay holes the caller fills; their\n"
        "entrypoints must already have been vetted by the caller.");
  m.def("adapters_join_check", &adapters_join_check, any("env_tags_json"), any("observation_space"),
        any("action_space"), nb::sig("def adapters_join_check(env_tags_json, observation_space, action_space)"),
        "Validate env tags against the env's observation/action spaces.\n\n"
        "Returns the join's advisories; an empty list means the tags fit without remarks.");
  // Only the last two parameters have defaults, so a caller must state allow_custom. With both
  // left out, the sanctioned-role gate is skipped and require_frames is false.
  m.def("adapters_spec_normalize", &adapters_spec_normalize, any("side"), any("spec_json"), any("allow_custom"),
        nb::arg("role_policy").none() = "passthrough", nb::arg("require_frames").none() = false,
        nb::sig("def adapters_spec_normalize(side, spec_json, allow_custom, role_policy=\"passthrough\", "
                "require_frames=False)"),
        "Validate one spec document and return its canonical JSON.\n\n"
        "side is \"env\" or \"model\"; role_policy \"passthrough\", \"strict\" or \"forbid\";\n"
        "allow_custom False refuses custom inputs (the publish boundary).");
  m.def("describe_envelope_normalize", &describe_envelope_normalize, any("kind"), any("pieces_json"),
        nb::arg("generated_at").none() = nb::none(),
        nb::sig("def describe_envelope_normalize(kind, pieces_json, generated_at=None)"),
        "Build the canonical describe-envelope JSON string from gathered pieces.\n\n"
        "Store the result verbatim; generated_at is an RFC 3339 time or None.");
}

}  // namespace korvex_py
