/*
 * Turns a Value into JSON text by appending to a caller's string. The compact and indented forms
 * each recurse through arrays and objects and share the scalar, number and string writers, so a
 * leaf looks the same in both. Object members pass through members_in, which settles their order
 * before anything is written.
 */
#include "korvex_base/json/writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "korvex_base/float_text.hpp"

namespace korvex_base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Arrays and objects write nothing here; both recursive writers handle them before they call this.
void write_number_or_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += *v.as_bool() ? "true" : "false"; break;
    case Kind::UInt: fmt::format_to(std::back_inserter(out), "{}", std::get<std::uint64_t>(v.data)); break;
    case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", std::get<std::int64_t>(v.data)); break;
    case Kind::Float: write_float(out, std::get<double>(v.data)); break;
    case Kind::String: write_string(out, *v.as_string()); break;
    default: break;
  }
}

// Sorts pointers, so no member is copied and the object keeps its own order; they hold only while
// the object is unchanged. The stable sort leaves repeated keys in held order.
std::vector<const Member*> members_in(const Object& o, KeyOrder order) {
  std::vector<const Member*> ms;
  ms.reserve(o.size());
  for (const Member& m : o) ms.push_back(&m);
  if (order == KeyOrder::Sorted)
    std::stable_sort(ms.begin(), ms.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
  return ms;
}

void indent(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

// The level is that of the line on which the value starts, already indented by the caller.
// Children go one level deeper and the closing bracket returns to this level: at level 0, an array
// holding 1 gives "[", then "  1", then "]" on three lines.
void write_indented(std::string& out, const Value& v, std::size_t level) {
  if (const Array* a = v.as_array()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out.push_back(',');
      indent(out, level + 1);
      write_indented(out, (*a)[i], level + 1);
    }
    indent(out, level);
    out.push_back(']');
  } else if (const Object* o = v.as_object()) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const Member* m : members_in(*o, KeyOrder::Sorted)) {
      if (!first) out.push_back(',');
      first = false;
      indent(out, level + 1);
      write_string(out, m->key);
      out += ": ";
      write_indented(out, m->value, level + 1);
    }
    indent(out, level);
    out.push_back('}');
  } else {
    write_number_or_scalar(out, v);
  }
}

}  // namespace

void write_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Decimal exponents -5..15 are exactly the magnitudes [1e-5, 1e16).
  const double a = std::fabs(v);
  // Zero needs its own test because it lies below 1e-5. The signed v is passed on, not a, so the
  // sign survives.
  if (a == 0 || (a >= 1e-5 && a < 1e16)) {
    out += float_text_point(v);
    return;
  }
  const std::string debug = float_debug_text(v);  // "1e16", "1.5e-7"
  const std::size_t e = debug.find('e');
  // Copies up to and including the "e", then adds the plus sign if there is no minus: "1e16"
  // becomes "1e", "+", "16", while "1.5e-7" comes out unchanged.
  out.append(debug, 0, e + 1);
  if (debug[e + 1] != '-') out.push_back('+');
  out.append(debug, e + 1, std::string::npos);
}

std::string float_json_text(double v) {
  std::string out;
  write_float(out, v);
  return out;
}

void write_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the c < 0x20
    // test. The unsigned copy keeps them out of the escape branch.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_compact(std::string& out, const Value& v, KeyOrder order) {
  if (const Array* a = v.as_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out.push_back(',');
      write_compact(out, (*a)[i], order);
    }
    out.push_back(']');
  } else if (const Object* o = v.as_object()) {
    out.push_back('{');
    bool first = true;
    for (const Member* m : members_in(*o, order)) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, m->key);
      out.push_back(':');
      write_compact(out, m->value, order);
    }
    out.push_back('}');
  } else {
    write_number_or_scalar(out, v);
  }
}

std::string to_compact(const Value& v, KeyOrder order) {
  std::string out;
  write_compact(out, v, order);
  return out;
}

std::string to_indented(const Value& v) {
  std::string out;
  write_indented(out, v, 0);
  return out;
}

}  // namespace korvex_base::json
