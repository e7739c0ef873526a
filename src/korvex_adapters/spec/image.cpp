/*
 * Builds an Image from the members of one leaf object. read_image hands each member in turn to
 * read_field, which picks a reader by key and stores the result through assign, so the first
 * failing value ends the read. Fields whose key is absent keep the defaults of Image; role alone
 * must be present, and unrecognized keys go to extras for the strictness gates. String fields such
 * as dtype, resample and crop_mode are accepted here with any text, so a wrong name is not caught
 * by this read.
 */
#include "korvex_adapters/spec/image.hpp"

#include <fmt/format.h>

#include "korvex_adapters/spec/internal/fields.hpp"
#include "korvex_adapters/spec/internal/record_reading.hpp"
#include "korvex_base/float_text.hpp"
#include "korvex_base/json/record.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;
using internal::assign;

constexpr std::uint32_t kMaxStack = 64;

Read<std::optional<std::uint32_t>> opt_count(const Value& v) { return de_opt<std::uint32_t>(v, de_count); }

// Three JSON shapes select the form: true gives On, false gives Off, and an array is read as an
// explicit range. Null is refused, so leaving normalisation at its default means omitting the key.
Read<Normalize> de_normalize(const Value& v) {
  if (const bool* b = v.as_bool()) return Normalize{*b ? Normalize::Form::On : Normalize::Form::Off, {}};
  if (v.as_array() != nullptr) {
    auto range = de_range(v);
    if (!range) return tl::unexpected(std::move(range.error()));
    return Normalize{Normalize::Form::Range, *range};
  }
  return tl::unexpected(json::invalid_type(json::found_text(v), "a bool or a normalize range [min, max]"));
}

// The first return covers both a read error and null, which stays an empty optional. The bounds
// test is negated so that a NaN would also fail it; 0 is refused and 1 is accepted.
Read<std::optional<double>> de_fraction(const Value& v) {
  auto f = de_opt_number(v);
  if (!f || !*f) return f;
  if (!(**f > 0.0 && **f <= 1.0))
    return tl::unexpected(fmt::format("must be a fraction in (0, 1], got {}", korvex_base::float_text(**f)));
  return f;
}

Read<std::uint32_t> de_stack(const Value& v) {
  auto n = de_count(v);
  if (n && (*n < 1 || *n > kMaxStack)) return tl::unexpected(internal::between_message("stack", kMaxStack, *n));
  return n;
}

// Reads 32 bits wide and narrows only after the range check, since a direct cast would turn 300
// into 44 and let it pass.
Read<std::optional<std::uint8_t>> de_jpeg_quality(const Value& v) {
  auto q = opt_count(v);
  if (!q) return tl::unexpected(std::move(q.error()));
  if (!*q) return std::optional<std::uint8_t>{};
  if (**q < 1 || **q > 100) return tl::unexpected(fmt::format("jpeg_quality must be between 1 and 100, got {}", **q));
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(**q));
}

Read<StackPad> de_stack_pad(const Value& v) {
  auto i = internal::de_unit_variant(v, kStackPadNames);
  if (!i) return tl::unexpected(std::move(i.error()));
  return static_cast<StackPad>(*i);
}

// Sets has_role on sight of the key, before its value is read, because an empty role string could
// not be told from an absent one afterwards.
tl::expected<void, std::string> read_field(const json::Member& m, Image& img, bool& has_role) {
  const std::string& k = m.key;
  const Value& v = m.value;
  if (k == "role") {
    has_role = true;
    return assign(internal::de_string(v), img.role);
  }
  if (k == "height") return assign(opt_count(v), img.height);
  if (k == "width") return assign(opt_count(v), img.width);
  if (k == "layout") return assign(de_image_layout(v), img.layout);
  if (k == "channels") return assign(opt_count(v), img.channels);
  if (k == "dtype") return assign(internal::de_string(v), img.dtype);
  if (k == "normalize") return assign(de_normalize(v), img.normalize);
  if (k == "lead_dims") return assign(de_count(v), img.lead_dims);
  if (k == "upside_down") return assign(internal::de_bool(v), img.upside_down);
  if (k == "resample") return assign(internal::de_string(v), img.resample);
  if (k == "allow_upscale") return assign(internal::de_bool(v), img.allow_upscale);
  if (k == "fit") {
    if (v.is_null()) return {};
    return assign(AcceptSet<FitMode>::read(v).map([](auto s) { return std::optional(std::move(s)); }), img.fit);
  }
  if (k == "optional") return assign(internal::de_bool(v), img.optional);
  if (k == "fill") {
    if (v.is_null()) return {};
    return assign(internal::de_u8(v).map([](std::uint8_t b) { return std::optional(b); }), img.fill);
  }
  if (k == "stack") return assign(de_stack(v), img.stack);
  if (k == "crop") return assign(de_fraction(v), img.crop);
  if (k == "crop_area") return assign(de_fraction(v), img.crop_area);
  if (k == "crop_mode") return assign(internal::de_string(v), img.crop_mode);
  if (k == "jpeg_quality") return assign(de_jpeg_quality(v), img.jpeg_quality);
  if (k == "channel_order") return assign(internal::de_string(v), img.channel_order);
  if (k == "render") return assign(de_opt_count_pair(v), img.render);
  if (k == "offsets") return assign(de_offsets(v), img.offsets);
  if (k == "stack_pad") return assign(de_stack_pad(v), img.stack_pad);
  img.extras.insert_or_assign(k, v);
  return {};
}

}  // namespace

// These lookups index the name arrays by enumerator value, so reordering an enum without its array
// would change the wire text.
std::string_view wire_name(ImageLayout l) { return kImageLayoutNames[static_cast<std::size_t>(l)]; }
std::string_view wire_name(StackPad p) { return kStackPadNames[static_cast<std::size_t>(p)]; }
std::string_view wire_name(Resample r) { return kResampleNames[static_cast<std::size_t>(r)]; }

std::optional<Resample> resample_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kResampleNames.size(); ++i)
    if (kResampleNames[i] == name) return static_cast<Resample>(i);
  return std::nullopt;
}

Read<ImageLayout> de_image_layout(const Value& v) {
  auto i = internal::de_unit_variant(v, kImageLayoutNames);
  if (!i) return tl::unexpected(std::move(i.error()));
  return static_cast<ImageLayout>(*i);
}

// Only the Range form uses the stored bounds; On always means 0 to 1. The final return is reached
// only by a form value outside the three enumerators.
std::optional<Range> Normalize::target() const {
  switch (form) {
    case Form::Off: return std::nullopt;
    case Form::On: return Range{0.0, 1.0};
    case Form::Range: return range;
  }
  return std::nullopt;
}

std::string default_uint8() { return "uint8"; }
std::string default_bilinear() { return "bilinear"; }
std::string default_zoom() { return "zoom"; }
std::string default_rgb() { return "rgb"; }

Read<Image> read_image(const json::Object& entries) {
  Image img;
  bool has_role = false;
  for (const json::Member& m : entries)
    if (auto ok = read_field(m, img, has_role); !ok) return tl::unexpected(std::move(ok.error()));
  // Checked after the loop, so a bad value in any field is reported ahead of a missing role.
  if (!has_role) return tl::unexpected(json::missing_field("role"));
  return img;
}

}  // namespace korvex_adapters::spec
