/*
 * Writes a model spec or a set of environment tags as compact JSON, with the member order fixed by
 * the order of the calls here. The two public functions each build one string, and every writer
 * below them appends to that same string: write_node walks the tree, write_leaf picks the writer
 * for a leaf's type, and write_action handles the action side. ObjectOut supplies braces and
 * commas and closes its object when it goes out of scope, so block scopes decide the nesting. Some
 * absent members are written as null and others are left out, and that choice differs from one
 * writer to the next.
 */
#include "korvex_adapters/spec/canonical.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "korvex_adapters/spec/internal/overload.hpp"
#include "korvex_base/json/writer.hpp"

namespace korvex_adapters::spec {
namespace {

namespace json = korvex_base::json;

using internal::Overload;

// Appends one object's members, commas placed between them.
class ObjectOut {
 public:
  // Keeps a reference to the caller's string, which must outlive this object. A nested object has
  // to be finished before the outer one writes its next key, since both append to the same end.
  explicit ObjectOut(std::string& out) : out_(out) { out_.push_back('{'); }
  // A copy would add a second closing brace when destroyed.
  ObjectOut(const ObjectOut&) = delete;
  ObjectOut& operator=(const ObjectOut&) = delete;

  // Writes the key; the caller writes the value next.
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::write_string(out_, k);
    out_.push_back(':');
    return out_;
  }

  // key(k) is evaluated as an argument, so the comma, key and colon are in place before the value
  // is appended. The other one-line writers rely on the same order.
  void text(std::string_view k, std::string_view v) { json::write_string(key(k), v); }
  void flag(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void number(std::string_view k, double v) { json::write_float(key(k), v); }
  void integer(std::string_view k, std::int64_t v) { fmt::format_to(std::back_inserter(key(k)), "{}", v); }
  void null(std::string_view k) { key(k) += "null"; }

  // The entries come in their container's own order; Sorted concerns the keys of objects inside
  // each value. Callers run this last, so kept entries follow the known members.
  void kept(const Extras& entries) {
    for (const auto& [k, v] : entries) json::write_compact(key(k), v, json::KeyOrder::Sorted);
  }

  // The closing brace exists only once the scope has ended, so the string is not complete JSON
  // before that.
  ~ObjectOut() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// "[a,b,...]", each item written by `write_item`.
template <typename Items, typename WriteItem>
void write_array(std::string& out, const Items& items, WriteItem write_item) {
  // With no items the result is "[]".
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write_item(out, item);
  }
  out.push_back(']');
}

void write_integer(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void write_range(std::string& out, const Range& r) {
  out.push_back('[');
  json::write_float(out, r.min);
  out.push_back(',');
  json::write_float(out, r.max);
  out.push_back(']');
}

template <typename T>
void write_accept_set(std::string& out, const AcceptSet<T>& set) {
  const std::vector<std::string> names = set.wire_names();
  // A single name is written bare, so a list of one name read from the input comes out as a plain
  // string. accept_set_texts reads both spellings to the same result.
  if (names.size() == 1) {
    json::write_string(out, names.front());
    return;
  }
  write_array(out, names, [](std::string& o, const std::string& name) { json::write_string(o, name); });
}

template <typename Int>
void write_integers(std::string& out, const std::vector<Int>& values) {
  write_array(out, values, [](std::string& o, Int v) { write_integer(o, v); });
}

void write_custom_encoding(std::string& out, const CustomEncoding& c) {
  ObjectOut o(out);
  o.text("base", wire_name(c.base));
  // The default name is left out even if the input spelled it out, as only the resulting text is
  // compared.
  if (c.name != default_name()) o.text("name", c.name);
  if (c.from_base) o.text("from_base", *c.from_base);
  if (c.to_base) o.text("to_base", *c.to_base);
}

void write_rotation_literal(std::string& out, const RotationLiteral& lit) {
  ObjectOut o(out);
  o.text("encoding", wire_name(lit.encoding()));
  write_array(o.key("value"), lit.value(), [](std::string& out, double v) { json::write_float(out, v); });
}

// An absent range is written as null and the key stays. write_part does not use this function
// because it leaves the key out instead.
void write_opt_range(ObjectOut& o, std::string_view k, const std::optional<Range>& r) {
  if (r)
    write_range(o.key(k), *r);
  else
    o.null(k);
}

void write_opt_env_encoding(ObjectOut& o, const std::optional<AcceptSet<RotationEncoding>>& e) {
  if (e)
    write_accept_set(o.key("encoding"), *e);
  else
    o.null("encoding");
}

void write_image(std::string& out, const Image& img) {
  ObjectOut o(out);
  o.text("type", "image");
  o.text("role", img.role);
  // Height and width keep their keys with null when absent, while channels below is dropped
  // altogether.
  if (img.height) o.integer("height", *img.height); else o.null("height");
  if (img.width) o.integer("width", *img.width); else o.null("width");
  o.text("layout", wire_name(img.layout));
  if (img.channels) o.integer("channels", *img.channels);
  o.text("dtype", img.dtype);
  // One key takes three shapes: false, true or a [min,max] pair. The stored range is used only for
  // the Range form.
  switch (img.normalize.form) {
    case Normalize::Form::Off: o.flag("normalize", false); break;
    case Normalize::Form::On: o.flag("normalize", true); break;
    case Normalize::Form::Range: write_range(o.key("normalize"), img.normalize.range); break;
  }
  o.integer("lead_dims", img.lead_dims);
  o.flag("upside_down", img.upside_down);
  o.text("resample", img.resample);
  if (img.allow_upscale) o.flag("allow_upscale", true);
  if (img.fit) write_accept_set(o.key("fit"), *img.fit);
  if (img.optional) o.flag("optional", true);
  if (img.fill) o.integer("fill", static_cast<unsigned>(*img.fill));
  // A stack of 1 is left out; a stack of 4 gives "stack":4.
  if (img.stack != 1) o.integer("stack", img.stack);
  if (img.crop) o.number("crop", *img.crop);
  if (img.crop_area) o.number("crop_area", *img.crop_area);
  if (img.crop_mode != default_zoom()) o.text("crop_mode", img.crop_mode);
  if (img.jpeg_quality) o.integer("jpeg_quality", static_cast<unsigned>(*img.jpeg_quality));
  if (img.channel_order != default_rgb()) o.text("channel_order", img.channel_order);
  if (img.render) {
    std::string& r = o.key("render");
    // `r` is the whole output string, positioned just after the colon. Height goes first, so
    // height 480 and width 640 give [480,640].
    fmt::format_to(std::back_inserter(r), "[{},{}]", img.render->height, img.render->width);
  }
  if (img.offsets) write_integers(o.key("offsets"), *img.offsets);
  // Only Black is written; the absence of the key stands for any other value. The container of a
  // state is treated the same way with List.
  if (img.stack_pad == StackPad::Black) o.text("stack_pad", wire_name(StackPad::Black));
  o.kept(img.extras);
}

// A part with nothing but its role is written as the role alone.
bool role_only(const ConcatPart& p) {
  // Each member that write_part can write has to be tested here. One that is missing from this
  // test would be lost from the output whenever it was the only one set beside the role.
  return p.role && !p.encoding && !p.dim && !p.index && !p.range && !p.post_rotate && !p.scale && !p.offset &&
         !p.frame && !p.optional && p.fill == 0.0 && p.extras.empty();
}

void write_part(std::string& out, const ConcatPart& p) {
  // A part with role "x/a" and nothing else becomes the string "x/a"; with a dim of 3 it becomes
  // {"role":"x/a","dim":3}.
  if (role_only(p)) {
    json::write_string(out, *p.role);
    return;
  }
  ObjectOut o(out);
  if (p.role) o.text("role", *p.role);
  if (p.encoding)
    std::visit(Overload{
                   [&](const AcceptSet<RotationEncoding>& set) { write_accept_set(o.key("encoding"), set); },
                   [&](const CustomEncoding& c) { write_custom_encoding(o.key("encoding"), c); },
               },
               *p.encoding);
  if (p.dim) o.integer("dim", *p.dim);
  if (p.index) o.integer("index", *p.index);
  if (p.range) write_range(o.key("range"), *p.range);
  // Here optional comes before fill, whereas write_actuator puts fill first, so the two sequences
  // cannot be shared as they stand.
  if (p.optional) o.flag("optional", true);
  if (p.fill != 0.0) o.number("fill", p.fill);
  if (p.post_rotate) write_rotation_literal(o.key("post_rotate"), *p.post_rotate);
  if (p.scale) o.number("scale", *p.scale);
  if (p.offset) o.number("offset", *p.offset);
  if (p.frame) o.text("frame", *p.frame);
  o.kept(p.extras);
}

void write_state(std::string& out, const State& s) {
  ObjectOut o(out);
  o.text("type", "state");
  write_array(o.key("components"), s.components, write_part);
  if (s.pad_to) o.integer("pad_to", *s.pad_to);
  o.text("dtype", s.dtype);
  if (s.reshape) write_integers(o.key("reshape"), *s.reshape);
  if (s.container == StateContainer::List) o.text("container", wire_name(StateContainer::List));
  o.kept(s.extras);
}

void write_text(std::string& out, const Text& t) {
  ObjectOut o(out);
  o.text("type", "text");
  o.text("role", t.role);
  o.text("container", wire_name(t.container));
  // An absent fill is written as null here, not dropped as it is for an image.
  if (t.fill) o.text("fill", *t.fill); else o.null("fill");
  o.kept(t.extras);
}

void write_custom(std::string& out, const Custom& c) {
  ObjectOut o(out);
  o.text("type", "custom");
  o.text("transform", c.transform);
  // The parameters sit beside type and transform in the same object, not under a key of their own.
  o.kept(c.parameters);
}

void write_image_tag(std::string& out, const ImageTag& tag) {
  ObjectOut o(out);
  o.text("type", "image");
  o.text("role", tag.role);
  o.text("layout", wire_name(tag.layout));
  // Written even when false, as in write_image.
  o.flag("upside_down", tag.upside_down);
  o.kept(tag.extras);
}

void write_state_tag(std::string& out, const StateTag& tag) {
  ObjectOut o(out);
  o.text("type", "state");
  o.text("role", tag.role);
  // Absent encoding and range become null, but an absent frame is left out.
  write_opt_env_encoding(o, tag.encoding);
  write_opt_range(o, "range", tag.range);
  if (tag.frame) o.text("frame", *tag.frame);
  o.kept(tag.extras);
}

void write_field(std::string& out, const Field& f) {
  ObjectOut o(out);
  // A field without a role says so with null, whereas a concat part or an actuator without one has
  // no role key.
  if (f.role) o.text("role", *f.role); else o.null("role");
  o.integer("dim", f.dim);
  write_opt_env_encoding(o, f.encoding);
  write_opt_range(o, "range", f.range);
  if (f.frame) o.text("frame", *f.frame);
  o.kept(f.extras);
}

void write_split(std::string& out, const SplitLayout& split) {
  ObjectOut o(out);
  o.text("type", "split");
  write_array(o.key("fields"), split.fields, write_field);
}

void write_text_tag(std::string& out, const TextTag& tag) {
  ObjectOut o(out);
  o.text("type", "text");
  o.text("role", tag.role);
  o.kept(tag.extras);
}

void write_leaf(std::string& out, const ModelLeaf& leaf) {
  // An unknown leaf is written from the JSON kept in it, with sorted keys, so the key order of the
  // input is not preserved.
  std::visit(Overload{
                 [&](const Image& l) { write_image(out, l); },
                 [&](const State& l) { write_state(out, l); },
                 [&](const Text& l) { write_text(out, l); },
                 [&](const Custom& l) { write_custom(out, l); },
                 [&](const UnknownInputLeaf& l) { json::write_compact(out, l.raw, json::KeyOrder::Sorted); },
             },
             leaf);
}

void write_leaf(std::string& out, const ObsLeaf& leaf) {
  std::visit(Overload{
                 [&](const ImageTag& l) { write_image_tag(out, l); },
                 [&](const StateTag& l) { write_state_tag(out, l); },
                 [&](const SplitLayout& l) { write_split(out, l); },
                 [&](const TextTag& l) { write_text_tag(out, l); },
                 [&](const UnknownObsLeaf& l) { json::write_compact(out, l.raw, json::KeyOrder::Sorted); },
             },
             leaf);
}

template <typename Leaf>
void write_node(std::string& out, const Node<Leaf>& node) {
  if (const Leaf* leaf = node.leaf()) {
    write_leaf(out, *leaf);
  } else if (const auto* dict = node.dict()) {
    ObjectOut o(out);
    // Children are written in stored order, not sorted. Each recursive call closes its own object
    // before the next key is added to this one.
    for (const auto& child : *dict) write_node(o.key(child.key), child.node);
  } else {
    // Relies on a node that is neither a leaf nor a dict being a tuple, as the pointer is
    // dereferenced without a test.
    write_array(out, *node.tuple(), [](std::string& o, const Node<Leaf>& element) { write_node(o, element); });
  }
}

// The writes follow the order of kActuatorFields, but nothing ties the two together, so a new
// field has to be placed by hand in both.
void write_actuator(std::string& out, const Actuator& a) {
  ObjectOut o(out);
  if (a.role) o.text("role", *a.role);
  o.integer("dim", a.dim);
  if (!a.encoding)
    o.null("encoding");
  else
    std::visit(Overload{
                   [&](RotationEncoding e) { o.text("encoding", wire_name(e)); },
                   [&](const CustomEncoding& c) { write_custom_encoding(o.key("encoding"), c); },
               },
               *a.encoding);
  write_opt_range(o, "range", a.range);
  // Written even when false, unlike invert, clip and optional, which appear only when true.
  o.flag("binary", a.binary);
  if (a.scale) o.number("scale", *a.scale);
  if (a.invert) o.flag("invert", true);
  if (a.threshold) o.number("threshold", *a.threshold);
  if (a.clip) o.flag("clip", true);
  if (a.fill != 0.0) o.number("fill", a.fill);
  if (a.optional) o.flag("optional", true);
  if (a.frame) o.text("frame", *a.frame);
  if (a.reference) o.text("reference", *a.reference);
  o.kept(a.extras);
}

void write_action(std::string& out, const Action& action) {
  ObjectOut o(out);
  // Components go first although Action declares clip first. An action with no actuators and no
  // clip gives {"components":[],"clip":null}.
  write_array(o.key("components"), action.components, write_actuator);
  write_opt_range(o, "clip", action.clip);
}

}  // namespace

std::string write_model_spec(const ModelSpec& spec) {
  std::string out;
  {
    // The inner block destroys the ObjectOut before the return, so the final brace is in the
    // string when it is handed back.
    ObjectOut o(out);
    write_node(o.key("input"), spec.input);
    write_action(o.key("output"), spec.output);
  }
  return out;
}

std::string write_env_tags(const EnvTags& tags) {
  std::string out;
  {
    // Needs the same inner block as write_model_spec to get its closing brace in time.
    ObjectOut o(out);
    write_node(o.key("observation"), tags.observation);
    write_action(o.key("action"), tags.action);
  }
  return out;
}

}  // namespace korvex_adapters::spec
