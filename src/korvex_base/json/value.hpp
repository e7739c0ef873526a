// A parsed JSON value that keeps what the text said: integers stay integers
// (unsigned, or signed when negative), every other number is a double, and
// object members keep the order in which the document wrote them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvex_base::json {

struct Member;
struct Value;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };

struct Value {
  // Int holds negative integers only; the reader never puts a non-negative
  // integer there, so equal numbers have one representation.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(std::uint64_t u) : data(u) {}
  Value(std::int64_t i);  // non-negative values are stored as UInt
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(double f) : data(f) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const { return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float; }

  const bool* as_bool() const { return std::get_if<bool>(&data); }
  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const Array* as_array() const { return std::get_if<Array>(&data); }
  const Object* as_object() const { return std::get_if<Object>(&data); }
  // Any number converted to the nearest double; none for other kinds.
  bool to_double(double& out) const;

  // The member named `key`, or null when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

}  // namespace korvex_base::json
