// Conversions between the space model and its wire messages.
#include "korvex_grpc/wire/spec.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvex_grpc/wire/internal/fail.hpp"
#include "korvex_spaces/scalar.hpp"
#include "korvex_spaces/types.hpp"
#include "korvex_spaces/validate.hpp"

namespace korvex_grpc::wire {

using korvex_spaces::BoxBounds;
using korvex_spaces::ByteSpan;
using korvex_spaces::Bytes;
using korvex_spaces::DType;

namespace {

// Translates spaces, environment contracts and metadata in both directions. On the way out,
// visitors over the model's variants write straight into messages supplied by the caller, with no
// failure path. On the way in, messages are taken by value and consumed: space_spec_from_proto
// settles dtype and shape, kind_from_proto uses them to read the kind, and containers recurse
// through children_from_proto back into space_spec_from_proto. The first failure stops the
// conversion and is handed up as a ProtocolError. Metadata has its own pair of recursive walks,
// and reading it cannot return an error. Box bounds travel as packed little-endian elements, whose
// byte length is checked against dtype and shape before they are decoded.
template <typename T>
void append_le(Bytes& out, T v) {
  std::uint8_t buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));  // the platform is little-endian
  out.insert(out.end(), buf, buf + sizeof(T));
}

// Truncates toward zero and clamps to T's range; NaN gives 0.
template <typename T>
T clamp_to(double v) {
  // This test has to come first: both range comparisons below are false for NaN, so it would reach
  // the cast, which is undefined for NaN.
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // The maximum of a 64-bit type rounds up to 2^64 or 2^63 as a double, so
  // `v >= hi` also catches every value that would not convert.
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  // For uint8, -3.7 gives 0, 254.9 gives 254 and 300 gives 255. Clamping before the cast matters
  // because converting an out-of-range double to an integer is undefined.
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Both helpers copy by iterator range rather than as a C string, so zero bytes inside the data
// survive. A char of 0xFF becomes the byte 255 and back.
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string to_string_bytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Copies bounds that are already packed elements, without looking at the dtype or checking
// lengths. The length check happens when the message is read back.
template <typename Bounds>
void set_bytes(Bounds* out, const Bytes& low, const Bytes& high) {
  out->set_low(to_string_bytes(low));
  out->set_high(to_string_bytes(high));
}

// Packs double bounds as elements of the dtype, low and high independently. A uniform bound
// arrives as two one-element lists, so it takes the same path as an elementwise one.
template <typename Bounds>
void set_encoded(Bounds* out, DType dtype, const std::vector<double>& low, const std::vector<double>& high) {
  // Used just to size the buffers: three Float32 lows reserve 12 bytes. Unspecified counts as
  // Float64 because encode_float_bound writes 8 bytes for it.
  std::size_t elem = korvex_spaces::element_size(dtype == DType::Unspecified ? DType::Float64 : dtype);
  std::string lo, hi;
  lo.reserve(low.size() * elem);
  hi.reserve(high.size() * elem);
  for (double v : low) {
    Bytes b = encode_float_bound(dtype, v);
    lo.append(b.begin(), b.end());
  }
  for (double v : high) {
    Bytes b = encode_float_bound(dtype, v);
    hi.append(b.begin(), b.end());
  }
  out->set_low(std::move(lo));
  out->set_high(std::move(hi));
}

// Four bound forms share two wire cases, since the plain and the typed variant of a form go into
// the same message. The reader picks the form by dtype, so a Uniform bound on an Int32 box comes
// back as TypedUniform.
void box_to_proto(const korvex_spaces::BoxSpec& box, DType dtype, spaces_pb::BoxSpec* out) {
  // The caller has already selected the box case through mutable_box(), so a box without bounds
  // still reads back as a box, with its bounds unset.
  if (!box.bounds) return;
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, BoxBounds::Unbounded>) {
          out->set_unbounded(b.flag);
        } else if constexpr (std::is_same_v<B, BoxBounds::Uniform>) {
          set_encoded(out->mutable_uniform(), dtype, {b.low}, {b.high});
        } else if constexpr (std::is_same_v<B, BoxBounds::Elementwise>) {
          set_encoded(out->mutable_elementwise(), dtype, b.low, b.high);
        } else if constexpr (std::is_same_v<B, BoxBounds::TypedUniform>) {
          set_bytes(out->mutable_uniform(), b.low, b.high);
        } else {
          set_bytes(out->mutable_elementwise(), b.low, b.high);
        }
      },
      box.bounds->form);
}

// Expects a fresh `out`: shape, nvec, keys and children are appended, so leftover entries would
// stay in front of the new ones.
void spec_into_proto(const korvex_spaces::SpaceSpec& spec, spaces_pb::SpaceSpec* out) {
  out->mutable_shape()->Add(spec.shape.begin(), spec.shape.end());
  // The number is carried over unchanged, so the model's dtype codes must stay equal to those of
  // the wire enum. space_spec_from_proto relies on the same match.
  out->set_dtype(static_cast<spaces_pb::DType>(static_cast<std::int32_t>(spec.dtype)));
  // Shape and dtype are already written here; an absent kind leaves the oneof unset, which
  // kind_from_proto reads back as no kind.
  if (!spec.kind) return;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, korvex_spaces::BoxSpec>) {
          box_to_proto(k, spec.dtype, out->mutable_box());
        } else if constexpr (std::is_same_v<K, korvex_spaces::DiscreteSpec>) {
          auto* d = out->mutable_discrete();
          d->set_n(k.n);
          d->set_start(k.start);
        } else if constexpr (std::is_same_v<K, korvex_spaces::MultiBinarySpec>) {
          // Nothing is filled in, but the call itself selects the oneof case. Without it the space
          // would read back as having no kind.
          out->mutable_multi_binary();
        } else if constexpr (std::is_same_v<K, korvex_spaces::MultiDiscreteSpec>) {
          out->mutable_multi_discrete()->mutable_nvec()->Add(k.nvec.begin(), k.nvec.end());
        } else if constexpr (std::is_same_v<K, korvex_spaces::TextSpec>) {
          auto* t = out->mutable_text();
          t->set_min_length(k.min_length);
          t->set_max_length(k.max_length);
          t->set_charset(k.charset);
        } else if constexpr (std::is_same_v<K, korvex_spaces::DictSpec>) {
          auto* d = out->mutable_dict();
          d->mutable_keys()->Reserve(static_cast<int>(k.keys.size()));
          // Keys and child spaces go out as two separate lists, each in the order the model holds,
          // so pairing by position survives the trip.
          for (const auto& key : k.keys) d->add_keys(key);
          d->mutable_spaces()->Reserve(static_cast<int>(k.spaces.size()));
          // The child is built inside the parent's own list, which avoids making a temporary
          // message per level and copying it in.
          for (const auto& child : k.spaces) spec_into_proto(child, d->add_spaces());
        } else {
          auto* t = out->mutable_tuple();
          t->mutable_spaces()->Reserve(static_cast<int>(k.spaces.size()));
          for (const auto& child : k.spaces) spec_into_proto(child, t->add_spaces());
        }
      },
      spec.kind->value);
}

// Splits packed elements into doubles: 8 bytes of Float32 give two values. A trailing partial
// element would be dropped, but elementwise_from_proto has already required an exact length.
std::vector<double> decode_float_list(const std::string& bytes, DType dtype) {
  std::size_t elem = korvex_spaces::element_size(dtype);
  ByteSpan all = korvex_spaces::as_byte_span(bytes);
  std::vector<double> out;
  out.reserve(all.size() / elem);
  for (std::size_t at = 0; at + elem <= all.size(); at += elem) out.push_back(decode_float_bound(all.subspan(at, elem), dtype));
  return out;
}

template <typename Pb>
tl::expected<BoxBounds, ProtocolError> uniform_from_proto(Pb& b, DType dtype) {
  // A uniform bound is one scalar per side, hence the count of 1. The check must precede decoding,
  // because decode_float_bound turns a short range into NaN instead of reporting it.
  if (auto ok = validate_bound_byte_lengths(b.low().size(), b.high().size(), 1, dtype); !ok)
    return tl::unexpected(std::move(ok.error()));
  // Float bounds become doubles, while other dtypes keep their raw bytes. This preserves 64-bit
  // integers that a double would round, such as 2^53 + 1.
  if (korvex_spaces::is_float(dtype))
    return BoxBounds::Uniform{decode_float_bound(korvex_spaces::as_byte_span(b.low()), dtype),
                              decode_float_bound(korvex_spaces::as_byte_span(b.high()), dtype)};
  return BoxBounds::TypedUniform{to_bytes(b.low()), to_bytes(b.high())};
}

// Needs one element per cell of the shape on each side: shape {2, 3} with Float32 means a count of
// 6 and exactly 24 bytes for low and for high.
template <typename Pb>
tl::expected<BoxBounds, ProtocolError> elementwise_from_proto(Pb& b, const korvex_spaces::Shape& shape, DType dtype) {
  if (shape.empty()) return decode_fail("typed elementwise Box bounds require a non-empty shape");
  // Zero and negative extents are refused before numel runs, so shape {2, 0} fails naming
  // shape[1]. The overflow message further down depends on this order.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 1) return decode_fail(fmt::format("typed elementwise Box bounds shape[{}] must be > 0", i));
  }
  // Every extent is positive here, so no count means the product overflowed.
  auto count = korvex_spaces::numel(shape);
  if (!count) return decode_fail("typed elementwise Box bounds shape product overflowed");
  if (auto ok = validate_bound_byte_lengths(b.low().size(), b.high().size(), *count, dtype); !ok)
    return tl::unexpected(std::move(ok.error()));
  if (korvex_spaces::is_float(dtype))
    return BoxBounds::Elementwise{decode_float_list(b.low(), dtype), decode_float_list(b.high(), dtype)};
  return BoxBounds::TypedElementwise{to_bytes(b.low()), to_bytes(b.high())};
}

tl::expected<korvex_spaces::BoxSpec, ProtocolError> box_from_proto(spaces_pb::BoxSpec& box,
                                                                   const korvex_spaces::Shape& shape, DType dtype) {
  korvex_spaces::BoxSpec out;
  switch (box.bounds_case()) {
    // Absent bounds are not an error here; the box is returned with `bounds` empty, mirroring what
    // box_to_proto writes for it.
    case spaces_pb::BoxSpec::BOUNDS_NOT_SET:
      return out;
    case spaces_pb::BoxSpec::kUnbounded:
      out.bounds = BoxBounds::Unbounded{box.unbounded()};
      return out;
    case spaces_pb::BoxSpec::kUniform: {
      auto b = uniform_from_proto(*box.mutable_uniform(), dtype);
      if (!b) return tl::unexpected(std::move(b.error()));
      out.bounds = std::move(*b);
      return out;
    }
    case spaces_pb::BoxSpec::kElementwise: {
      auto b = elementwise_from_proto(*box.mutable_elementwise(), shape, dtype);
      if (!b) return tl::unexpected(std::move(b.error()));
      out.bounds = std::move(*b);
      return out;
    }
  }
  return out;
}

// Consumes the list: children are moved from even when a later one fails. Each converted child has
// passed the full checks of space_spec_from_proto before the parent is assembled, and the first
// bad child ends the loop with its error.
tl::expected<std::vector<korvex_spaces::SpaceSpec>, ProtocolError> children_from_proto(
    google::protobuf::RepeatedPtrField<spaces_pb::SpaceSpec>& children) {
  std::vector<korvex_spaces::SpaceSpec> out;
  out.reserve(static_cast<std::size_t>(children.size()));
  for (auto& child : children) {
    auto c = space_spec_from_proto(std::move(child));
    if (!c) return tl::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

// Moves strings and children out of `message`, so the caller must have taken what it needs from it
// beforehand. Shape and dtype matter just for a box, whose bounds cannot be sized or decoded
// without them.
tl::expected<std::optional<korvex_spaces::SpaceKind>, ProtocolError> kind_from_proto(
    spaces_pb::SpaceSpec& message, const korvex_spaces::Shape& shape, DType dtype) {
  using Kind = std::optional<korvex_spaces::SpaceKind>;
  switch (message.spec_case()) {
    case spaces_pb::SpaceSpec::SPEC_NOT_SET:
      return Kind{};
    case spaces_pb::SpaceSpec::kBox: {
      auto box = box_from_proto(*message.mutable_box(), shape, dtype);
      if (!box) return tl::unexpected(std::move(box.error()));
      return Kind{std::move(*box)};
    }
    case spaces_pb::SpaceSpec::kDiscrete:
      return Kind{korvex_spaces::DiscreteSpec{message.discrete().n(), message.discrete().start()}};
    case spaces_pb::SpaceSpec::kMultiBinary:
      return Kind{korvex_spaces::MultiBinarySpec{}};
    case spaces_pb::SpaceSpec::kMultiDiscrete: {
      const auto& nvec = message.multi_discrete().nvec();
      return Kind{korvex_spaces::MultiDiscreteSpec{{nvec.begin(), nvec.end()}}};
    }
    case spaces_pb::SpaceSpec::kText: {
      auto* t = message.mutable_text();
      return Kind{korvex_spaces::TextSpec{t->min_length(), t->max_length(), std::move(*t->mutable_charset())}};
    }
    case spaces_pb::SpaceSpec::kDict: {
      auto* d = message.mutable_dict();
      // Children are converted before the keys are touched, so a bad child returns before a
      // DictSpec is built.
      auto spaces = children_from_proto(*d->mutable_spaces());
      if (!spaces) return tl::unexpected(std::move(spaces.error()));
      korvex_spaces::DictSpec dict;
      dict.keys.reserve(static_cast<std::size_t>(d->keys_size()));
      for (auto& key : *d->mutable_keys()) dict.keys.push_back(std::move(key));
      dict.spaces = std::move(*spaces);
      return Kind{std::move(dict)};
    }
    case spaces_pb::SpaceSpec::kTuple: {
      auto spaces = children_from_proto(*message.mutable_tuple()->mutable_spaces());
      if (!spaces) return tl::unexpected(std::move(spaces.error()));
      return Kind{korvex_spaces::TupleSpec{std::move(*spaces)}};
    }
  }
  return Kind{};
}

// Declared ahead because values and maps contain one another and the two writers call each other.
void meta_value_into_proto(const korvex_spaces::MetaValue& value, spaces_pb::MetaValue* out);

void meta_map_into_proto(const korvex_spaces::MetaMap& map, spaces_pb::MetaMap* out) {
  auto* entries = out->mutable_entries();
  // Indexing creates the entry and yields a reference to fill in place. The entry exists even when
  // the value is null, so a key with a null value is not lost.
  for (const auto& [key, value] : map) meta_value_into_proto(value, &(*entries)[key]);
}

void meta_value_into_proto(const korvex_spaces::MetaValue& value, spaces_pb::MetaValue* out) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, korvex_spaces::MetaValue::Null>) {
          // Null has no case of its own on the wire: an unset kind stands for it, and
          // meta_value_from_proto maps that back to null.
          out->clear_kind();
        } else if constexpr (std::is_same_v<V, bool>) {
          out->set_bool_(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out->set_integer(v);
        } else if constexpr (std::is_same_v<V, double>) {
          out->set_number(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out->set_text(v);
        } else if constexpr (std::is_same_v<V, Bytes>) {
          out->set_bytes(to_string_bytes(v));
        } else if constexpr (std::is_same_v<V, korvex_spaces::MetaList>) {
          auto* items = out->mutable_list()->mutable_items();
          items->Reserve(static_cast<int>(v.size()));
          // Add() appends an element before its value is written, so a null item still takes its
          // place and later items keep their positions.
          for (const auto& item : v) meta_value_into_proto(item, items->Add());
        } else {
          meta_map_into_proto(v, out->mutable_map());
        }
      },
      value.value);
}

}  // namespace

// Writes the spec as it stands. validate_space runs on the reading side, so an invalid spec is not
// reported here.
spaces_pb::SpaceSpec space_spec_to_proto(const korvex_spaces::SpaceSpec& spec) {
  spaces_pb::SpaceSpec out;
  spec_into_proto(spec, &out);
  return out;
}

// The order is fixed by dependencies: dtype and shape must be known before the kind can be read,
// and validation needs all three together. Callers that move their message in give up its
// contents, whether or not the conversion succeeds.
tl::expected<korvex_spaces::SpaceSpec, ProtocolError> space_spec_from_proto(spaces_pb::SpaceSpec message) {
  // Kept as a plain number so that an enum value the model does not know can be shown in the error
  // text.
  auto code = static_cast<std::int32_t>(message.dtype());
  auto dtype = korvex_spaces::dtype_from_code(code);
  if (!dtype) return decode_fail(fmt::format("unknown proto dtype value: {}", code));
  korvex_spaces::Shape shape(message.shape().begin(), message.shape().end());
  auto kind = kind_from_proto(message, shape, *dtype);
  if (!kind) return tl::unexpected(std::move(kind.error()));
  korvex_spaces::SpaceSpec spec;
  spec.shape = std::move(shape);
  spec.dtype = *dtype;
  spec.kind = std::move(*kind);
  // Runs once per level, so nested spaces have been validated by their own call by the time the
  // parent is. A violation is reported as a decode failure.
  if (auto ok = korvex_spaces::validate_space(spec); !ok) return decode_fail(korvex_spaces::to_string(ok.error()));
  return spec;
}

// Produces exactly one element in the dtype's own width. 300.7 becomes 300 for Int16, the bytes 2C
// 01, but 255 for Uint8, the single byte FF. Infinities clamp to the ends of an integer range.
Bytes encode_float_bound(DType dtype, double value) {
  Bytes out;
  // Eight bytes is the widest element, so appending never reallocates.
  out.reserve(8);
  switch (dtype) {
    // Any nonzero value counts as true, so 0.5 gives 1.
    case DType::Bool: out.push_back(value != 0.0 ? 1 : 0); break;  // NaN != 0
    case DType::Uint8: append_le(out, clamp_to<std::uint8_t>(value)); break;
    case DType::Uint16: append_le(out, clamp_to<std::uint16_t>(value)); break;
    case DType::Uint32: append_le(out, clamp_to<std::uint32_t>(value)); break;
    case DType::Uint64: append_le(out, clamp_to<std::uint64_t>(value)); break;
    case DType::Int8: append_le(out, clamp_to<std::int8_t>(value)); break;
    case DType::Int16: append_le(out, clamp_to<std::int16_t>(value)); break;
    case DType::Int32: append_le(out, clamp_to<std::int32_t>(value)); break;
    case DType::Int64: append_le(out, clamp_to<std::int64_t>(value)); break;
    case DType::Float16: append_le(out, korvex_spaces::f64_to_f16_bits(value)); break;
    // Narrowing rounds, so a bound of 0.1 sent as Float32 reads back as roughly 0.100000001 rather
    // than the same double.
    case DType::Float32: append_le(out, static_cast<float>(value)); break;
    case DType::Float64:
    case DType::Unspecified: append_le(out, value); break;
  }
  return out;
}

double decode_float_bound(ByteSpan bytes, DType dtype) {
  // Every dtype but the two narrow floats reads as f64; a range too short
  // for its element (which the length check rules out) reads as NaN.
  DType as = dtype == DType::Float16 || dtype == DType::Float32 ? dtype : DType::Float64;
  // decode_one receives a bare pointer and cannot see how many bytes follow, so the length has to
  // be tested here. It is compared with the width of `as`, not of `dtype`: an Int32 dtype would
  // need 8 bytes.
  if (bytes.size() < korvex_spaces::element_size(as)) return std::numeric_limits<double>::quiet_NaN();
  return korvex_spaces::decode_one(bytes.data(), as).as_float();
}

// Requires low and high to hold exactly `count` elements. With a count of 3 and Int16, 6 bytes are
// expected per side; a high of 4 bytes fails with both numbers in the text.
tl::expected<void, ProtocolError> validate_bound_byte_lengths(std::size_t low_len, std::size_t high_len,
                                                              std::size_t count, DType dtype) {
  // Tested before the element size is used, since without a concrete dtype there is no width to
  // measure the bytes against.
  if (dtype == DType::Unspecified) return decode_fail("Box bounds require a concrete dtype");
  std::size_t expected = 0;
  // A wrapped product could match a wrong length. With a 64-bit size, 2^61 elements of 8 bytes
  // would wrap to 0 and empty bounds would pass.
  if (__builtin_mul_overflow(count, korvex_spaces::element_size(dtype), &expected))
    return decode_fail("Box bounds byte length overflowed");
  auto check = [&](const char* which, std::size_t len) -> tl::expected<void, ProtocolError> {
    if (len == expected) return {};
    return decode_fail(fmt::format("Box bounds `{}` carries {} bytes; expected {} ({} {} scalar(s))", which, len,
                                   expected, count, korvex_spaces::debug_name(dtype)));
  };
  // When both sides are wrong, the error names low.
  if (auto ok = check("low", low_len); !ok) return ok;
  return check("high", high_len);
}

// Carries id, spaces and metadata; num_envs, render_mode and autoreset_mode are added by
// env_contract_to_proto. The mutable accessors sit behind the checks because calling one marks its
// field as present, and the reader would then see an empty space instead of none.
core_pb::EnvSpec env_spec_to_proto(const korvex_spaces::EnvContract& contract) {
  core_pb::EnvSpec out;
  out.set_id(contract.id);
  if (contract.action_space) spec_into_proto(*contract.action_space, out.mutable_action_space());
  if (contract.observation_space) spec_into_proto(*contract.observation_space, out.mutable_observation_space());
  if (contract.metadata) meta_map_into_proto(*contract.metadata, out.mutable_metadata());
  return out;
}

// Fills just the part of the contract that an EnvSpec carries. env_contract_from_proto builds on
// this result and sets the remaining fields afterwards.
tl::expected<korvex_spaces::EnvContract, ProtocolError> env_spec_from_proto(core_pb::EnvSpec message) {
  korvex_spaces::EnvContract out;
  if (message.has_action_space()) {
    auto s = space_spec_from_proto(std::move(*message.mutable_action_space()));
    if (!s) return tl::unexpected(std::move(s.error()));
    out.action_space = std::move(*s);
  }
  if (message.has_observation_space()) {
    auto s = space_spec_from_proto(std::move(*message.mutable_observation_space()));
    if (!s) return tl::unexpected(std::move(s.error()));
    out.observation_space = std::move(*s);
  }
  if (message.has_metadata()) out.metadata = meta_map_from_proto(std::move(*message.mutable_metadata()));
  out.id = std::move(*message.mutable_id());
  // The mode is not read from this message, so disabled is the default until
  // env_contract_from_proto overwrites it.
  out.autoreset_mode = korvex_spaces::AutoresetMode::DISABLED;
  return out;
}

core_pb::EnvContract env_contract_to_proto(const korvex_spaces::EnvContract& contract) {
  core_pb::EnvContract out;
  *out.mutable_spec() = env_spec_to_proto(contract);
  out.set_num_envs(contract.num_envs);
  out.set_render_mode(contract.render_mode);
  // Cast by number, as with dtype, so both enums must keep the same codes.
  out.set_autoreset_mode(static_cast<core_pb::AutoresetMode>(static_cast<std::int32_t>(contract.autoreset_mode)));
  return out;
}

// The autoreset mode is checked before anything is moved out of the message, so when both the mode
// and a space are bad, the mode's error is the one returned.
tl::expected<korvex_spaces::EnvContract, ProtocolError> env_contract_from_proto(core_pb::EnvContract message) {
  auto code = static_cast<std::int32_t>(message.autoreset_mode());
  auto mode = korvex_spaces::autoreset_mode_from_code(code);
  if (!mode) return decode_fail(korvex_spaces::to_string(mode.error()));
  // A missing spec is read as an empty one, giving a contract with an empty id and no spaces or
  // metadata rather than a failure.
  auto out = env_spec_from_proto(message.has_spec() ? std::move(*message.mutable_spec()) : core_pb::EnvSpec{});
  if (!out) return out;
  out->render_mode = std::move(*message.mutable_render_mode());
  out->num_envs = message.num_envs();
  // Must come after env_spec_from_proto, which sets its own default. An unspecified mode becomes
  // disabled, so the returned contract does not carry UNSPECIFIED.
  out->autoreset_mode =
      *mode == korvex_spaces::AutoresetMode::UNSPECIFIED ? korvex_spaces::AutoresetMode::DISABLED : *mode;
  return out;
}

spaces_pb::MetaValue meta_value_to_proto(const korvex_spaces::MetaValue& value) {
  spaces_pb::MetaValue out;
  meta_value_into_proto(value, &out);
  return out;
}

// Rebuilds the value recursively, through itself for lists and through meta_map_from_proto for
// maps. Text is moved out of the message, while bytes are copied because a string cannot hand its
// storage to a byte vector.
korvex_spaces::MetaValue meta_value_from_proto(spaces_pb::MetaValue message) {
  using korvex_spaces::MetaValue;
  switch (message.kind_case()) {
    case spaces_pb::MetaValue::KIND_NOT_SET: return MetaValue::null();
    case spaces_pb::MetaValue::kInteger: return MetaValue::integer(message.integer());
    case spaces_pb::MetaValue::kNumber: return MetaValue::number(message.number());
    case spaces_pb::MetaValue::kText: return MetaValue::text(std::move(*message.mutable_text()));
    case spaces_pb::MetaValue::kBool: return MetaValue::boolean(message.bool_());
    case spaces_pb::MetaValue::kBytes: return MetaValue::bytes(to_bytes(message.bytes()));
    case spaces_pb::MetaValue::kList: {
      korvex_spaces::MetaList items;
      auto* src = message.mutable_list()->mutable_items();
      items.reserve(static_cast<std::size_t>(src->size()));
      for (auto& item : *src) items.push_back(meta_value_from_proto(std::move(item)));
      return MetaValue::list(std::move(items));
    }
    case spaces_pb::MetaValue::kMap: return MetaValue::map(meta_map_from_proto(std::move(*message.mutable_map())));
  }
  // Reached for a kind outside the cases above, which is read as null like an unset one.
  return MetaValue::null();
}

spaces_pb::MetaMap meta_map_to_proto(const korvex_spaces::MetaMap& map) {
  spaces_pb::MetaMap out;
  meta_map_into_proto(map, &out);
  return out;
}

korvex_spaces::MetaMap meta_map_from_proto(spaces_pb::MetaMap message) {
  korvex_spaces::MetaMap out;
  // The key is const inside the map and is therefore copied, while the value is moved. Keys of a
  // protobuf map are unique, so emplace does not meet a duplicate.
  for (auto& [key, value] : *message.mutable_entries()) out.emplace(key, meta_value_from_proto(std::move(value)));
  return out;
}

}  // namespace korvex_grpc::wire
