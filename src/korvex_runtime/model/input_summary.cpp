/*
 * Renders model inputs as short text giving kinds, shapes and lengths but no element values, and
 * attaches such text to errors. Nested lists and maps are described by recursion, while a set of
 * lanes is represented by its first lane and a count.
 */
#include "korvex_runtime/model/input_summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex_spaces/dtype.hpp"

namespace korvex_runtime::model {

using korvex_adapters::apply::Value;

std::string value_summary(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Tensor: {
      const auto& t = *value.as_tensor();
      return fmt::format("{}[{}]", korvex_spaces::display_name(t.dtype()), fmt::join(t.shape(), ", "));
    }
    case Value::Kind::Text:
      return fmt::format("text(len={})", value.as_text()->size());
    case Value::Kind::Bytes:
      return fmt::format("bytes(len={})", value.as_bytes()->size());
    case Value::Kind::Number:
      return "number";
    case Value::Kind::List: {
      const auto& items = *value.as_list();
      // Handled apart because front() on an empty list is undefined.
      if (items.empty()) return "list(len=0)";
      // Later items are not looked at, so a mixed list shows only its first item's form, as in
      // "list(len=2, first=number)".
      return fmt::format("list(len={}, first={})", items.size(), value_summary(items.front()));
    }
    case Value::Kind::Map: {
      std::string out = "{";
      // Keeps the separator between entries only; an empty map comes out as "{}".
      bool first = true;
      for (const auto& [key, entry] : *value.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += ": ";
        out += value_summary(entry);
      }
      out += "}";
      return out;
    }
  }
  // Reached only when the kind matches no case above, and gives an empty string.
  return {};
}

std::string input_summary(const std::vector<Value>& lane_inputs) {
  if (lane_inputs.empty()) return "adapter-assembled model input: (no lanes)";
  return fmt::format("adapter-assembled model input (per lane): {}; lanes: {}", value_summary(lane_inputs.front()),
                     lane_inputs.size());
}

Error annotate_predict_error(Error error, const std::string& summary) {
  // The error is rebuilt from its old message and flag, so "boom" with the summary "number"
  // becomes two lines, "boom" then "number".
  if (const auto* model = error.model()) {
    return Error::model({fmt::format("{}\n{}", model->message, summary), model->is_recoverable});
  }
  if (error.kind() == Error::Kind::Internal) return Error::internal(fmt::format("{}\n{}", error.message(), summary));
  return error;
}

}  // namespace korvex_runtime::model
