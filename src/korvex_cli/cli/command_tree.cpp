#include "korvex_cli/cli/command_tree.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "korvex_base/text.hpp"
#include "korvex_base/version.hpp"

namespace korvex_cli::cli {

namespace {

constexpr std::string_view kProfileHelp = "Profile name (defaults to the configured default profile)";
constexpr std::string_view kRawResponseHelp = "Print the raw API response";
constexpr std::string_view kEvalIdHelp = "Evaluation id (eval_...)";

// What the parser writes into while it parses; turned into a Cli afterwards.
struct Values {
  std::optional<std::string> profile;
  std::optional<std::string> platform;
  std::optional<std::string> status;
  std::optional<std::string> q;
  std::vector<std::string> tags;
  std::string positional;
  bool json = false;
  bool preview = false;
  bool wait = false;
  bool both = false;
  bool no_frames = false;
  std::uint32_t limit = 25;
  std::uint32_t fps = 30;
  std::uint32_t frames = 900;
  std::optional<std::uint16_t> http;
};

constexpr std::string_view kProfileVariable = "KORVEX_PROFILE";
constexpr std::string_view kPlatformVariable = "KORVEX_PLATFORM_URL";

// The options whose value is a text, which may be empty.
constexpr std::array<std::string_view, 5> kTextOptions = {"--profile", "--platform", "--status", "--q", "--tag"};

// The parser ignores a variable that is set to the empty text; it is a value all the same.
std::optional<std::string> variable(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  return std::nullopt;
}

// Every command that has subcommands needs one: the parser is told they are
// optional only so that a command given none can show its help instead of
// the parser's own message. Usage lines say they are required.
class Formatter final : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    constexpr std::string_view kOptional = " [SUBCOMMAND]";
    if (auto at = usage.find(kOptional); at != std::string::npos) usage.replace(at, kOptional.size(), " SUBCOMMAND");
    return usage;
  }
};

// Every option takes exactly one value per occurrence and, but for --tag,
// occurs at most once.
CLI::Option* once(CLI::Option* o) { return o->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

void add_flag(CLI::App* app, const std::string& name, bool& into, std::string_view help) {
  once(app->add_flag(name, into, std::string(help)));
}

// Not bound to a variable: the parser applies environment fallbacks to the
// options of commands that were not selected too, which would overwrite a
// value shared between commands. The selected command's option is read after
// the parse. The variable is named here for help to show it.
void add_profile(CLI::App* app, Values&) {
  once(app->add_option("--profile")
           ->description(std::string(kProfileHelp))
           ->type_name("NAME")
           ->expected(1)
           ->envname(std::string(kProfileVariable)));
}

void add_positional(CLI::App* app, const std::string& name, Values& v, std::string_view help) {
  once(app->add_option(name, v.positional, std::string(help))->required());
}

// The help subcommand every holder keeps: `help [COMMAND]...`.
// The words after it are names, never commands of their own: they are
// taken as they come and looked up afterwards.
void add_help_command(CLI::App* holder) {
  CLI::App* help = holder->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->prefix_command();
}

CLI::App* add_command(CLI::App* parent, const std::string& name, std::string_view about, bool hidden = false) {
  // One command per level: a second command word is an unexpected argument.
  parent->require_subcommand(0, 1);
  CLI::App* c = parent->add_subcommand(name, std::string(about));
  if (hidden) c->group("");
  return c;
}

std::string platform_help() {
  return "Platform base URL, e.g. https://platform.example.com (required at a profile's first sign-in; "
         "remembered per profile afterwards)";
}

void build_tree(CLI::App& root, Values& v) {
  // Before any subcommand is added: each takes its parent's formatter.
  root.formatter(std::make_shared<Formatter>());
  root.set_version_flag("-V,--version", "korvex " + std::string(korvex_base::kPackageVersion), "Print version");
  root.set_help_flag("-h,--help", "Print help");

  add_command(&root, "version", "Print Korvex CLI version and distribution details");

  CLI::App* login = add_command(&root, "login", "Sign in to a Korvex managed platform (OAuth device flow)");
  add_profile(login, v);
  once(login->add_option("--platform", v.platform, platform_help())
           ->type_name("URL")
           ->envname(std::string(kPlatformVariable)));

  add_profile(add_command(&root, "logout", "Delete the stored credential for a profile"), v);
  add_profile(add_command(&root, "whoami",
                          "Show the active profile, its platform, and sign-in state (exits nonzero unless signed in "
                          "with a verified session)"),
              v);

  CLI::App* registry =
      add_command(&root, "registry", "Authenticate container tooling with the platform's image registry");
  add_profile(add_command(registry, "login", "Log Docker in to the platform's image registry using the current session"),
              v);
  CLI::App* helper = add_command(registry, "credential-helper",
                                 "Docker credential-helper protocol endpoint (invoked by docker as "
                                 "docker-credential-korvex, not by hand)",
                                 true);
  add_positional(helper, "OPERATION", v, "");
  add_help_command(registry);

  CLI::App* profile = add_command(&root, "profile", "Manage named platform profiles");
  add_command(profile, "list", "List profiles, marking the default and each profile's sign-in state");
  add_positional(add_command(profile, "use", "Set the default profile used when --profile/KORVEX_PROFILE is absent"),
                 "NAME", v, "");
  add_positional(add_command(profile, "remove", "Delete a profile: its stored credential and its config entry"),
                 "NAME", v, "");
  add_help_command(profile);

  CLI::App* org = add_command(&root, "org", "List the organizations you belong to, or switch the active one");
  add_profile(add_command(org, "list", "List the organizations the signed-in user belongs to"), v);
  CLI::App* sw = add_command(org, "switch", "Make an organization the profile's active one (WorkOS org id, org_...)");
  add_positional(sw, "ID", v, "");
  add_profile(sw, v);
  add_help_command(org);

  CLI::App* token =
      add_command(&root, "token", "Print a fresh access token for scripts: `Authorization: Bearer $(korvex token)`");
  add_profile(token, v);
  add_flag(token, "--json", v.json, "Print `{\"platform\", \"token\"}` instead of the bare token");

  CLI::App* eval =
      add_command(&root, "eval", "Submit, list, watch, and cancel evaluations on the signed-in platform");
  CLI::App* submit = add_command(eval, "submit", "Submit an evaluation request (JSON file, or `-` for stdin)");
  add_positional(submit, "REQUEST", v, "Path to the request JSON (`-` reads stdin)");
  add_flag(submit, "--preview", v.preview, "Validate and size the request without launching it");
  add_flag(submit, "--wait", v.wait, "Block until the evaluation finishes");
  add_profile(submit, v);
  add_flag(submit, "--json", v.json, kRawResponseHelp);
  CLI::App* list = add_command(eval, "list", "List evaluations, newest first");
  once(list->add_option("--status", v.status, "Filter by status (queued, running, completed, failed, cancelled, ...)")
           ->type_name("STATUS"));
  list->add_option("--tag", v.tags, "Filter by tag as key:value; repeatable, every pair must match")
      ->type_name("KEY:VALUE")
      ->type_size(1)
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  once(list->add_option("--q", v.q, "Case-insensitive substring match on the evaluation name")->type_name("Q"));
  once(list->add_option("--limit", v.limit)->type_name("LIMIT")->default_str("25"));
  add_profile(list, v);
  add_flag(list, "--json", v.json, kRawResponseHelp);
  for (auto [name, about] : {std::pair<const char*, const char*>{"get", "Print one evaluation as JSON"},
                             {"wait", "Poll an evaluation until it finishes; exits nonzero unless it completed"},
                             {"cancel", "Cancel a running evaluation"}}) {
    CLI::App* c = add_command(eval, name, about);
    add_positional(c, "ID", v, kEvalIdHelp);
    add_profile(c, v);
  }
  add_help_command(eval);

  CLI::App* viewtest = add_command(
      &root, "viewtest", "Smoke-test the terminal/HTTP renderer with synthetic frames (diagnostic)", true);
  once(viewtest->add_option("--http", v.http, "Serve a full-res browser view on this port instead of the terminal")
           ->type_name("PORT"));
  add_flag(viewtest, "--both", v.both, "Drive the terminal AND the browser at once (use with --http)");
  once(viewtest->add_option("--fps", v.fps, "Target frames per second")->type_name("FPS")->default_str("30"));
  once(viewtest->add_option("--frames", v.frames, "Stop after this many frames")->type_name("FRAMES")->default_str("900"));
  add_flag(viewtest, "--no-frames", v.no_frames, "Feed only the HUD, never an image (mimics an env with no camera frames)");

  add_help_command(&root);
}

// The deepest command the parse selected, with the names leading to it.
CLI::App* selected(CLI::App& root, std::vector<std::string>& path) {
  CLI::App* at = &root;
  path = {"korvex"};
  for (;;) {
    auto subs = at->get_subcommands();
    if (subs.empty()) return at;
    at = subs.front();
    path.push_back(at->get_name());
  }
}

std::string join(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string help_of(CLI::App* app, const std::vector<std::string>& path) {
  return app->get_formatter()->make_help(app, join(path), CLI::AppFormatMode::Normal);
}

ParseOutcome usage_error(std::string message) {
  ParseOutcome o;
  o.kind = ParseOutcome::Kind::UsageError;
  o.message = std::move(message);
  return o;
}

std::string failure_text(std::string_view message) {
  return "error: " + std::string(message) + "\n\nFor more information, try '--help'.\n";
}

std::string failure_text(const CLI::Error& e) { return failure_text(e.what()); }

// The parser's report of unexpected words joins them back to front; they are
// listed here in the order given, from the first command along the parsed
// path that was left some (the one the parser reports).
std::string unexpected_words_text(CLI::App& root) {
  for (CLI::App* at = &root; at != nullptr;) {
    std::vector<std::string> left = at->remaining(false);
    if (!left.empty()) {
      std::string joined;
      for (const auto& w : left) joined += (joined.empty() ? "" : " ") + w;
      return failure_text((left.size() > 1 ? "The following arguments were not expected: "
                                           : "The following argument was not expected: ") +
                          joined);
    }
    auto subs = at->get_subcommands();
    at = subs.empty() ? nullptr : subs.front();
  }
  return failure_text("unexpected arguments");
}

// The help subcommand: the holder's help, or that of the named subcommand(s).
ParseOutcome help_request(CLI::App* help, std::vector<std::string> path, const std::vector<std::string>& names) {
  CLI::App* target = help->get_parent();
  path.pop_back();
  for (const std::string& name : names) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : target->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == name && name != "help") next = sub;
    }
    if (next == nullptr) return usage_error("error: unrecognized subcommand '" + name + "'\n");
    target = next;
    path.push_back(name);
  }
  ParseOutcome o;
  o.kind = ParseOutcome::Kind::Help;
  o.message = help_of(target, path);
  return o;
}

std::optional<std::string> profile_of(CLI::App* app) {
  CLI::Option* o = app->get_option_no_throw("--profile");
  if (o == nullptr) return std::nullopt;
  if (o->count() == 0) return variable(kProfileVariable);
  return o->results().empty() ? std::string() : o->results().front();
}

std::optional<Command> fill(const std::vector<std::string>& path, CLI::App* at, Values& v) {
  using namespace command;
  v.profile = profile_of(at);
  const std::string& top = path.size() > 1 ? path[1] : std::string();
  const std::string sub = path.size() > 2 ? path[2] : std::string();
  ProfileArgs p{v.profile};
  if (top == "version") return Version{};
  if (top == "login") {
    CLI::Option* platform = at->get_option_no_throw("--platform");
    if (platform != nullptr && platform->count() == 0) v.platform = variable(kPlatformVariable);
    return Login{LoginArgs{p, v.platform}};
  }
  if (top == "logout") return Logout{p};
  if (top == "whoami") return Whoami{p};
  if (top == "registry" && sub == "login") return RegistryLogin{p};
  if (top == "registry" && sub == "credential-helper") return RegistryCredentialHelper{{v.positional}};
  if (top == "profile" && sub == "list") return ProfileList{};
  if (top == "profile" && sub == "use") return ProfileUse{v.positional};
  if (top == "profile" && sub == "remove") return ProfileRemove{v.positional};
  if (top == "org" && sub == "list") return OrgList{p};
  if (top == "org" && sub == "switch") return OrgSwitch{v.positional, p};
  if (top == "token") return Token{TokenArgs{p, v.json}};
  if (top == "eval" && sub == "submit") return EvalSubmit{EvalSubmitArgs{v.positional, v.preview, v.wait, p, v.json}};
  if (top == "eval" && sub == "list") return EvalList{EvalListArgs{v.status, v.tags, v.q, v.limit, p, v.json}};
  if (top == "eval" && sub == "get") return EvalGet{EvalIdArgs{v.positional, p}};
  if (top == "eval" && sub == "wait") return EvalWait{EvalIdArgs{v.positional, p}};
  if (top == "eval" && sub == "cancel") return EvalCancel{EvalIdArgs{v.positional, p}};
  if (top == "viewtest") return Viewtest{ViewtestArgs{v.http, v.both, v.fps, v.frames, v.no_frames}};
  return std::nullopt;
}

}  // namespace

ParseOutcome parse_command_line(std::span<const std::string> words) {
  for (const std::string& w : words) {
    if (!korvex_base::is_utf8(w)) return usage_error("error: invalid UTF-8 was detected in one or more arguments\n");
  }
  // "--profile=" gives the option the empty text, where the parser would
  // take the next word as its value; past "--" every word is a positional.
  std::vector<std::string> split;
  split.reserve(words.size() + 1);
  bool positionals = false;
  for (const std::string& w : words) {
    if (w == "--") positionals = true;
    bool empty_value = false;
    for (std::string_view option : kTextOptions) {
      empty_value = empty_value || (w.size() == option.size() + 1 && w.starts_with(option) && w.back() == '=');
    }
    if (!positionals && empty_value) {
      split.push_back(w.substr(0, w.size() - 1));
      split.emplace_back();
    } else {
      split.push_back(w);
    }
  }
  Values v;
  CLI::App root("Korvex - infrastructure for evaluating models against Gymnasium environments", "korvex");
  std::vector<std::string> path;
  try {
    build_tree(root, v);
    // CLI11 parses a reversed argument vector. Given as a temporary, every
    // word is parsed (unexpected ones are kept as left over) before anything
    // is reported.
    root.parse(std::vector<std::string>(split.rbegin(), split.rend()));
  } catch (const CLI::CallForHelp&) {
    selected(root, path);
    ParseOutcome o;
    o.kind = ParseOutcome::Kind::Help;
    o.message = help_of(selected(root, path), path);
    return o;
  } catch (const CLI::CallForVersion& e) {
    ParseOutcome o;
    o.kind = ParseOutcome::Kind::Version;
    o.message = std::string(e.what()) + "\n";
    return o;
  } catch (const CLI::ExtrasError&) {
    return usage_error(unexpected_words_text(root));
  } catch (const CLI::ParseError& e) {
    return usage_error(failure_text(e));
  } catch (const CLI::Error& e) {
    return usage_error(failure_text(e));
  }
  CLI::App* at = selected(root, path);
  if (at->get_name() == "help") return help_request(at, path, at->remaining());
  if (!at->get_subcommands([](CLI::App*) { return true; }).empty()) {
    // A holder given nothing: its help, as a usage error.
    return usage_error(help_of(at, path));
  }
  auto command = fill(path, at, v);
  if (!command) return usage_error("error: the subcommand '" + path.back() + "' wasn't recognized\n");
  ParseOutcome o;
  o.kind = ParseOutcome::Kind::Parsed;
  o.cli = Cli{std::move(*command)};
  return o;
}

}  // namespace korvex_cli::cli
