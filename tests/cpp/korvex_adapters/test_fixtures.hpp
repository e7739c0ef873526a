// Fixtures for the resolution tests: environment spaces built as space specs
// and seen through their adapter views, and documents read from JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "korvex_adapters/space_view.hpp"
#include "korvex_adapters/spec/document.hpp"
#include "korvex_spaces/types.hpp"

namespace korvex_adapters::testing {

namespace ks = korvex_spaces;

// One lower and one upper bound serve the whole box; use box_elementwise where elements differ.
inline ks::SpaceSpec box(ks::Shape shape, double lo, double hi, ks::DType dtype = ks::DType::Float32) {
  return ks::SpaceSpec(std::move(shape), dtype, ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::Uniform{lo, hi})});
}

// Each list gives one bound per element, in the same order, so a shape of {6} goes with six lower
// and six upper bounds.
inline ks::SpaceSpec box_elementwise(ks::Shape shape, std::vector<double> lo, std::vector<double> hi) {
  return ks::SpaceSpec(std::move(shape), ks::DType::Float32,
                       ks::BoxSpec{ks::BoxBounds(ks::BoxBounds::Elementwise{std::move(lo), std::move(hi)})});
}

// The bounds are left at their default, with neither a uniform pair nor elementwise lists.
inline ks::SpaceSpec unbounded(ks::Shape shape, ks::DType dtype = ks::DType::Float32) {
  return ks::SpaceSpec(std::move(shape), dtype, ks::BoxSpec{ks::BoxBounds()});
}

// An 8-bit camera of h x w x c, bounds 0 to 255.
inline ks::SpaceSpec camera(std::int64_t h, std::int64_t w, std::int64_t c = 3) {
  return box({h, w, c}, 0, 255, ks::DType::Uint8);
}

inline ks::SpaceSpec text_space() { return ks::SpaceSpec({}, ks::DType::Unspecified, ks::TextSpec{0, 64, ""}); }
inline ks::SpaceSpec discrete(std::int64_t n) { return ks::SpaceSpec({}, ks::DType::Int64, ks::DiscreteSpec{n, 0}); }

// Splits the pairs into the parallel key and space lists of a DictSpec, in the order given. A
// repeated key is added twice, not merged. The entries are taken by value so that their spaces can
// be moved out.
inline ks::SpaceSpec dict(std::vector<std::pair<std::string, ks::SpaceSpec>> entries) {
  ks::DictSpec d;
  for (auto& [k, s] : entries) {
    d.keys.push_back(k);
    d.spaces.push_back(std::move(s));
  }
  return ks::SpaceSpec({}, ks::DType::Unspecified, std::move(d));
}

inline ks::SpaceSpec tuple(std::vector<ks::SpaceSpec> items) {
  return ks::SpaceSpec({}, ks::DType::Unspecified, ks::TupleSpec{std::move(items)});
}

inline SpaceView view(const ks::SpaceSpec& s) { return SpaceView::from(s); }

// {"observation": obs, "action": {"components": components}}.
inline spec::EnvTags env_tags(const std::string& obs, const std::string& components = "[]",
                              const std::string& clip = "") {
  // The arguments are pasted in as raw JSON text, so they must already be valid JSON. With an
  // empty clip the member is left out, not written as null, which gives {"components":[]} by
  // default.
  const std::string action = "{\"components\":" + components + (clip.empty() ? "" : ",\"clip\":" + clip) + "}";
  auto doc = spec::read_env_tags("{\"observation\":" + obs + ",\"action\":" + action + "}");
  // An ASSERT would return without a value, which does not compile in a function that returns a
  // document. EXPECT records the failure, and the test goes on with a default document.
  EXPECT_TRUE(doc) << obs << components << ": " << (doc ? "" : to_string(doc.error()));
  return doc ? *doc : spec::EnvTags{};
}

// Works as env_tags does, including the default document after a failed read, but names the two
// halves "input" and "output".
inline spec::ModelSpec model_spec(const std::string& input, const std::string& components = "[]",
                                  const std::string& clip = "") {
  const std::string output = "{\"components\":" + components + (clip.empty() ? "" : ",\"clip\":" + clip) + "}";
  auto doc = spec::read_model_spec("{\"input\":" + input + ",\"output\":" + output + "}");
  EXPECT_TRUE(doc) << input << components << ": " << (doc ? "" : to_string(doc.error()));
  return doc ? *doc : spec::ModelSpec{};
}

// "ok" or the error text.
template <typename Result>
std::string outcome_of(const Result& r) {
  if (r) return "ok";
  // Errors are either plain strings or types with a to_string. The choice is made at compile time,
  // so the to_string call is not compiled for a string error, which needs no such overload.
  if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, std::string>)
    return r.error();
  else
    return to_string(r.error());
}

}  // namespace korvex_adapters::testing
