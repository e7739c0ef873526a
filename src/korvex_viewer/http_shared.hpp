// The state a viewer shares with its key thread and its page thread: the
// latest encoded frame, the HUD, the selectable sources and the user's
// requests (quit, skip, selected source).
//
// Each mutex guards one field. Where two are held together the order is the
// terminal's last-frame lock, then `sources`, then `hud`; lock_sources_and_hud
// takes the pair in that order. The flags and `selected` are atomics written
// without a lock (the last writer wins), so `selected` may briefly point past
// the end of `sources`: readers treat such an index as no selection.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex_spaces/bytes.hpp"
#include "korvex_viewer/hud.hpp"

namespace korvex_viewer {

struct HttpShared {
  // "image/png" for a PNG viewer, otherwise "image/jpeg".
  explicit HttpShared(bool png);

  // One per viewer, held by the viewer and its display threads.
  static std::shared_ptr<HttpShared> create(bool png) { return std::make_shared<HttpShared>(png); }

  // Both locks in the one order every thread follows.
  std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> lock_sources_and_hud();

  const std::string_view mime;

  std::mutex frame_mu;
  korvex_spaces::Bytes frame;  // latest encoded frame; empty until the first

  std::mutex hud_mu;
  Hud hud;

  std::mutex sources_mu;
  std::vector<std::string> sources;

  std::atomic<std::size_t> selected{0};
  std::atomic<bool> quit{false};  // set once, never cleared
  std::atomic<bool> skip{false};  // cleared by whoever takes it
};

}  // namespace korvex_viewer
