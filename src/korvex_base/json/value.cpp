/*
 * Keeps non-negative signed integers under UInt, so that equal integers compare equal whichever
 * constructor made them, and provides conversion to double and member lookup.
 */
#include "korvex_base/json/value.hpp"

namespace korvex_base::json {

Value::Value(std::int64_t i) {
  if (i >= 0)
    data = static_cast<std::uint64_t>(i);
  else
    data = i;
}

bool Value::to_double(double& out) const {
  switch (kind()) {
    case Kind::UInt: out = static_cast<double>(std::get<std::uint64_t>(data)); return true;
    case Kind::Int: out = static_cast<double>(std::get<std::int64_t>(data)); return true;
    case Kind::Float: out = std::get<double>(data); return true;
    default: return false;
  }
}

// Scans in held order, so the first of several equal keys wins.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (o == nullptr) return nullptr;
  for (const Member& m : *o)
    if (m.key == key) return &m.value;
  return nullptr;
}

}  // namespace korvex_base::json
