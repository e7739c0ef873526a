// What a key press asks of the viewer: quit (Esc, q, Ctrl+C, Ctrl+D), end the
// episode (n), or move the source selection (arrows, Tab, Space, 1-9). In raw
// mode Ctrl+C sends no signal, which is why it is a quit key.
#pragma once

#include "korvex_viewer/http_shared.hpp"
#include "korvex_viewer/terminal/key_decoder.hpp"

namespace korvex_viewer::terminal {

void apply_key(const Key& key, HttpShared& shared);

}  // namespace korvex_viewer::terminal
