// The one error of the command-line client's services: a chain of messages,
// the outermost first, each later one the cause of the one before. Shown as
// the messages joined by ": ".
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace korvex_cli {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // An operating-system error as its display text ("... (os error 2)").
  static Error os(const std::error_code& ec);
  static Error os(int errnum);

  // This error placed under `message`: the returned error shows `message`
  // first and this chain after it.
  Error context(std::string message) &&;

  const std::string& outermost() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

std::string to_string(const Error& e);

}  // namespace korvex_cli
