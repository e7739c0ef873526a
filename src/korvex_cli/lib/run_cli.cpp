/*
 * Takes command words to an exit status. Parser messages are settled first, with 0 or 2; a parsed
 * command then gets the profile store if it needs one, and its body is picked by testing the
 * command variant. An error from the store or the body is written out and gives status 1. With an
 * interrupt, the clock given to the body is wrapped so that sleeps end early, and a raised
 * interrupt overrides whatever the body returned.
 */
#include "korvex_cli/lib/run_cli.hpp"

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "korvex_cli/auth/commands.hpp"
#include "korvex_cli/auth/org_commands.hpp"
#include "korvex_cli/cli/command_tree.hpp"
#include "korvex_cli/config/profile_store.hpp"
#include "korvex_cli/lib/version_command.hpp"
#include "korvex_cli/platform/commands.hpp"
#include "korvex_cli/profile/commands.hpp"
#include "korvex_cli/registry/commands.hpp"
#include "korvex_cli/render/style.hpp"
#include "korvex_cli/viewtest/viewtest.hpp"

namespace korvex_cli::lib {

namespace {

using Status = tl::expected<int, Error>;

// The run's clock, whose sleeps end as soon as the interrupt is raised.
class InterruptibleClock final : public auth::Clock {
 public:
  // Both arguments are held by reference, so they must outlive this clock and the sleeps started
  // on it.
  InterruptibleClock(const auth::Clock& inner, const Interrupt& interrupt) : inner_(inner), interrupt_(interrupt) {}
  time_point now() const override { return inner_.now(); }
  asio::awaitable<void> sleep(duration d) const override {
    using namespace asio::experimental::awaitable_operators;
    // When already raised, return without starting the inner sleep at all.
    if (interrupt_.raised()) co_return;
    // The || resumes when either side completes and cancels the other, so a finished sleep leaves
    // no waiter behind on the interrupt.
    co_await (inner_.sleep(d) || interrupt_.raised_wait());
  }

 private:
  const auth::Clock& inner_;
  const Interrupt& interrupt_;
};

// For bodies that just succeed or fail: success becomes exit status 0. Bodies such as whoami and
// submit skip this and hand back a status of their own.
Status as_status(tl::expected<void, Error> done) {
  if (!done) return tl::unexpected(std::move(done.error()));
  return 0;
}

// The body of the parsed command; `store` is loaded for every command but
// version and viewtest.
asio::awaitable<Status> run_body(const cli::Command& command, config::ProfileStore* store, Writer& out,
                                 Writer& err, const render::Style& out_style, const auth::Clock& clock,
                                 const Interrupt* interrupt) {
  using namespace cli::command;
  if (std::holds_alternative<Version>(command)) co_return as_status(version(out, out_style));
  if (const auto* c = std::get_if<Login>(&command)) {
    // The store is dereferenced without a test here and in later branches; run leaves it null just
    // for Version and Viewtest, whose branches do not touch it.
    co_return as_status(co_await auth::login(*store, c->args, out, out_style, clock, interrupt));
  }
  if (const auto* c = std::get_if<Logout>(&command)) co_return as_status(auth::logout(*store, c->args, out, out_style));
  if (const auto* c = std::get_if<Whoami>(&command)) {
    co_return co_await auth::whoami(*store, c->args, out, out_style, interrupt);
  }
  if (const auto* c = std::get_if<RegistryLogin>(&command)) {
    co_return as_status(registry::registry_login(*store, c->args.profile, out, out_style, interrupt));
  }
  if (const auto* c = std::get_if<RegistryCredentialHelper>(&command)) {
    co_return registry::credential_helper(*store, c->args.operation, out, STDIN_FILENO);
  }
  if (const auto* c = std::get_if<OrgList>(&command)) {
    co_return as_status(auth::org_list(*store, c->args, out, out_style, interrupt));
  }
  if (const auto* c = std::get_if<OrgSwitch>(&command)) {
    co_return as_status(auth::org_switch(*store, c->id, c->profile, out, out_style, interrupt));
  }
  if (std::holds_alternative<ProfileList>(command)) co_return as_status(profile::profile_list(*store, out, out_style));
  if (const auto* c = std::get_if<ProfileUse>(&command)) {
    co_return as_status(profile::profile_use(*store, c->name, out, out_style));
  }
  if (const auto* c = std::get_if<ProfileRemove>(&command)) {
    co_return as_status(profile::profile_remove(*store, c->name, out, out_style));
  }
  if (const auto* c = std::get_if<Token>(&command)) {
    co_return as_status(profile::token(*store, c->args, out, interrupt));
  }
  if (const auto* c = std::get_if<EvalSubmit>(&command)) {
    co_return co_await platform::submit(*store, c->args, out, out_style, clock, interrupt);
  }
  if (const auto* c = std::get_if<EvalList>(&command)) {
    co_return platform::list(*store, c->args, out, out_style, interrupt);
  }
  if (const auto* c = std::get_if<EvalGet>(&command)) co_return platform::get(*store, c->args, out, interrupt);
  if (const auto* c = std::get_if<EvalWait>(&command)) {
    co_return co_await platform::wait(*store, c->args, out, out_style, clock, interrupt);
  }
  if (const auto* c = std::get_if<EvalCancel>(&command)) {
    co_return platform::cancel(*store, c->args, out, out_style, interrupt);
  }
  if (const auto* c = std::get_if<Viewtest>(&command)) co_return as_status(viewtest::run(c->args, err));
  // Reached by an alternative with no branch above; run turns it into a written error and status
  // 1.
  co_return tl::unexpected(Error("this command is not available in this build"));
}

asio::awaitable<tl::expected<int, Error>> run(std::vector<std::string> args, Writer& out, Writer& err,
                                              bool out_is_terminal, bool err_is_terminal, const auth::Clock& clock,
                                              const Interrupt* interrupt) {
  // Kept apart because each stream may or may not be a terminal: with stdout piped and stderr on a
  // screen, the two styles differ.
  const render::Style out_style = render::Style::for_terminal(out_is_terminal);
  const render::Style err_style = render::Style::for_terminal(err_is_terminal);

  cli::ParseOutcome parsed = cli::parse_command_line(args);
  switch (parsed.kind) {
    case cli::ParseOutcome::Kind::Help:
    case cli::ParseOutcome::Kind::Version:
      if (auto w = out.write_all(parsed.message); !w) co_return tl::unexpected(std::move(w.error()));
      co_return 0;
    case cli::ParseOutcome::Kind::UsageError:
      if (auto w = err.write_all(parsed.message); !w) co_return tl::unexpected(std::move(w.error()));
      co_return 2;
    case cli::ParseOutcome::Kind::Parsed: break;
  }
  // Refers into parsed, which stays in this coroutine's frame until the body is done; parsed.cli
  // is read only for the Parsed kind.
  const cli::Command& command = parsed.cli->command;

  std::optional<config::ProfileStore> store;
  // Has to agree with run_body: a command excluded here gets a null store, so its branch must not
  // use one. The exclusion also lets these two run when the store cannot be loaded.
  bool needs_store = !std::holds_alternative<cli::command::Version>(command) &&
                     !std::holds_alternative<cli::command::Viewtest>(command);
  if (needs_store) {
    auto loaded = config::ProfileStore::load();
    if (!loaded) {
      // A store that cannot be loaded counts as the command's failure and gives status 1; the
      // unexpected result is left for an error that cannot be written.
      if (auto w = render::write_error(err, err_style, loaded.error()); !w) co_return tl::unexpected(std::move(w.error()));
      co_return 1;
    }
    store.emplace(std::move(*loaded));
  }

  // The pointer leads into this frame's store, so it stays valid while the body is suspended.
  Status status = co_await run_body(command, store ? &*store : nullptr, out, err, out_style, clock, interrupt);
  // Whatever the body came to after an interrupt (most likely an "interrupted"
  // request), the user asked it to stop: nothing more is printed.
  if (interrupt != nullptr && interrupt->raised()) co_return kInterruptedStatus;
  if (status) co_return *status;
  if (auto w = render::write_error(err, err_style, status.error()); !w) co_return tl::unexpected(std::move(w.error()));
  co_return 1;
}

}  // namespace

asio::awaitable<tl::expected<int, Error>> run_cli(std::vector<std::string> args, Writer& out, Writer& err,
                                                  bool out_is_terminal, bool err_is_terminal) {
  co_return co_await run_cli(std::move(args), out, err, out_is_terminal, err_is_terminal, auth::system_clock());
}

// The coroutine starts when it is awaited, not when it is called, so out, err and clock must live
// until it completes; args is held by value. The null interrupt turns off the status 130 check in
// run.
asio::awaitable<tl::expected<int, Error>> run_cli(std::vector<std::string> args, Writer& out, Writer& err,
                                                  bool out_is_terminal, bool err_is_terminal,
                                                  const auth::Clock& clock) {
  co_return co_await run(std::move(args), out, err, out_is_terminal, err_is_terminal, clock, nullptr);
}

asio::awaitable<tl::expected<int, Error>> run_cli(std::vector<std::string> args, Writer& out, Writer& err,
                                                  bool out_is_terminal, bool err_is_terminal,
                                                  const auth::Clock& clock, const Interrupt& interrupt) {
  // The wrapper lives in this frame; awaiting run here, instead of handing its awaitable back,
  // keeps it alive until the run ends.
  const InterruptibleClock interruptible(clock, interrupt);
  co_return co_await run(std::move(args), out, err, out_is_terminal, err_is_terminal, interruptible, &interrupt);
}

}  // namespace korvex_cli::lib
