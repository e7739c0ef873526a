// The non-fatal notes of adapter resolution: a message and how much the user
// should care. A note's text form is its message alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvex_adapters {

// Info: a benign hint. Caution: the model sees data the adapter substituted
// or fabricated, or that could not be verified.
enum class Severity { Info = 0, Caution = 1 };

// "info", "caution".
std::string_view to_string(Severity s);

struct Advisory {
  std::string message;
  Severity severity = Severity::Info;

  static Advisory info(std::string message) { return {std::move(message), Severity::Info}; }
  static Advisory caution(std::string message) { return {std::move(message), Severity::Caution}; }

  friend bool operator==(const Advisory&, const Advisory&) = default;
};

// By message bytes, ascending; notes with equal messages keep their order.
void sort_by_message(std::vector<Advisory>& notes);

}  // namespace korvex_adapters
