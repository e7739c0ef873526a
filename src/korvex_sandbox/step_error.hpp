// The failure of one step inside the sandbox (parsing, resolving, running a
// program): a message with the chain of causes behind it, shown either as the
// outermost message alone or as the full text with every cause.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace korvex_sandbox {

class StepError {
 public:
  struct Link {
    std::string message;
    // Set when this link is an operating-system error (a failed spawn, open or read).
    std::optional<std::error_code> io;
  };

  static StepError msg(std::string message);
  static StepError os(std::error_code ec);
  // `message` with `cause` (and the causes behind it) as its chain.
  static StepError with_cause(std::string message, StepError cause);

  // The message of the error itself, without its causes.
  const std::string& outermost() const { return chain_.front().message; }
  // The message, then ": " and each cause's message from the nearest to the deepest.
  std::string full_text() const;
  // The error itself first, then each cause.
  const std::vector<Link>& chain() const { return chain_; }

 private:
  explicit StepError(Link link) { chain_.push_back(std::move(link)); }
  std::vector<Link> chain_;
};

}  // namespace korvex_sandbox
