// The single-feature leaves of an environment's observation tags: a camera
// (`ImageTag`), a numeric state feature (`StateTag`) and a text feature
// (`TextTag`), each carrying one role.
#pragma once

#include <optional>
#include <string>

#include "korvex_adapters/spec/accept_set.hpp"
#include "korvex_adapters/spec/extras.hpp"
#include "korvex_adapters/spec/image.hpp"
#include "korvex_adapters/spec/numbers.hpp"
#include "korvex_adapters/spec/rotation_encoding.hpp"
#include "korvex_base/json/value.hpp"

namespace korvex_adapters::spec {

struct ImageTag {
  std::string role;
  ImageLayout layout = ImageLayout::Hwc;
  bool upside_down = false;
  Extras extras;

  friend bool operator==(const ImageTag&, const ImageTag&) = default;
};

struct StateTag {
  std::string role;
  std::optional<AcceptSet<RotationEncoding>> encoding;
  std::optional<Range> range;
  std::optional<std::string> frame;
  Extras extras;

  friend bool operator==(const StateTag&, const StateTag&) = default;
};

struct TextTag {
  std::string role;
  Extras extras;

  friend bool operator==(const TextTag&, const TextTag&) = default;
};

// An environment-side encoding: an accept set of rotation encodings, or null
// for none. A custom-encoding object is refused.
Read<std::optional<AcceptSet<RotationEncoding>>> de_env_encoding(const Value& v);

// Each from the keys of one leaf object ("type" removed), in byte order.
Read<ImageTag> read_image_tag(const korvex_base::json::Object& entries);
Read<StateTag> read_state_tag(const korvex_base::json::Object& entries);
Read<TextTag> read_text_tag(const korvex_base::json::Object& entries);

}  // namespace korvex_adapters::spec
