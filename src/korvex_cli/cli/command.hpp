// The records a parsed `korvex` command line becomes: one variant per
// command the tree declares, each with its arguments, handed to the bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvex_cli::cli {

// The tree's profile_of leaves `profile` unset only when the option was not given and
// KORVEX_PROFILE is unset, or when the command has no --profile at all. An empty string is
// therefore a value the user supplied and must not be treated as absent.
struct ProfileArgs {
  std::optional<std::string> profile;
  friend bool operator==(const ProfileArgs&, const ProfileArgs&) = default;
};

struct LoginArgs {
  ProfileArgs profile;
  std::optional<std::string> platform;
  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};

struct TokenArgs {
  ProfileArgs profile;
  bool json = false;
  friend bool operator==(const TokenArgs&, const TokenArgs&) = default;
};

// The tree takes any word as the operation, so whoever runs the command has to handle unknown
// ones.
struct CredentialHelperArgs {
  std::string operation;
  friend bool operator==(const CredentialHelperArgs&, const CredentialHelperArgs&) = default;
};

// The tree's fill initializes this by position, so member order matters: swapping `preview` and
// `wait` would still compile and silently exchange the two flags.
struct EvalSubmitArgs {
  std::string request;
  bool preview = false;
  bool wait = false;
  ProfileArgs profile;
  bool json = false;
  friend bool operator==(const EvalSubmitArgs&, const EvalSubmitArgs&) = default;
};

struct EvalListArgs {
  std::optional<std::string> status;
  std::vector<std::string> tags;
  std::optional<std::string> q;
  // Parsed command lines get their limit from Values in the tree, so changing 25 here alone would
  // not change what a user gets.
  std::uint32_t limit = 25;
  ProfileArgs profile;
  bool json = false;
  friend bool operator==(const EvalListArgs&, const EvalListArgs&) = default;
};

struct EvalIdArgs {
  std::string id;
  ProfileArgs profile;
  friend bool operator==(const EvalIdArgs&, const EvalIdArgs&) = default;
};

struct ViewtestArgs {
  // Unset when --http is absent; the 16-bit type caps the port at 65535.
  std::optional<std::uint16_t> http;
  bool both = false;
  std::uint32_t fps = 30;
  std::uint32_t frames = 900;
  bool no_frames = false;
  friend bool operator==(const ViewtestArgs&, const ViewtestArgs&) = default;
};

// One type per command path, so a variant index names the command.
namespace command {
struct Version {};
struct Login { LoginArgs args; };
struct Logout { ProfileArgs args; };
struct Whoami { ProfileArgs args; };
// Has the same payload as Logout, Whoami and OrgList; the wrapper type is what keeps them apart in
// the variant.
struct RegistryLogin { ProfileArgs args; };
struct RegistryCredentialHelper { CredentialHelperArgs args; };
struct ProfileList {};
struct ProfileUse { std::string name; };
struct ProfileRemove { std::string name; };
struct OrgList { ProfileArgs args; };
struct OrgSwitch { std::string id; ProfileArgs profile; };
struct Token { TokenArgs args; };
struct EvalSubmit { EvalSubmitArgs args; };
struct EvalList { EvalListArgs args; };
struct EvalGet { EvalIdArgs args; };
struct EvalWait { EvalIdArgs args; };
struct EvalCancel { EvalIdArgs args; };
struct Viewtest { ViewtestArgs args; };
}  // namespace command

using Command =
    std::variant<command::Version, command::Login, command::Logout, command::Whoami, command::RegistryLogin,
                 command::RegistryCredentialHelper, command::ProfileList, command::ProfileUse,
                 command::ProfileRemove, command::OrgList, command::OrgSwitch, command::Token,
                 command::EvalSubmit, command::EvalList, command::EvalGet, command::EvalWait,
                 command::EvalCancel, command::Viewtest>;

// A default-constructed Cli holds command::Version, the first alternative, so it cannot stand for
// "nothing parsed"; ParseOutcome keeps it in an optional for that.
struct Cli {
  Command command;
};

}  // namespace korvex_cli::cli
