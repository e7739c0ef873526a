// Construction and the paired lock of the viewer's shared state.
#include "korvex_viewer/http_shared.hpp"

namespace korvex_viewer {

HttpShared::HttpShared(bool png) : mime(png ? "image/png" : "image/jpeg") {}

std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> HttpShared::lock_sources_and_hud() {
  std::unique_lock<std::mutex> sources_lock(sources_mu);
  std::unique_lock<std::mutex> hud_lock(hud_mu);
  return {std::move(sources_lock), std::move(hud_lock)};
}

}  // namespace korvex_viewer
