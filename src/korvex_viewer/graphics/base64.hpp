// Standard base64 (RFC 4648: "+", "/", "=" padding, no line breaks) for the
// terminal image protocols' payloads.
#pragma once

#include <string>

#include "korvex_spaces/bytes.hpp"

namespace korvex_viewer::graphics {

std::string base64(korvex_spaces::ByteSpan bytes);

}  // namespace korvex_viewer::graphics
