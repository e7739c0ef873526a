// The viewer's web page: the latest frame refreshed about 15 times a second,
// the HUD as one line, one button per source and a button that ends the
// current episode. Served for "/".
#pragma once

#include <string_view>

namespace korvex_viewer::http {

std::string_view page_html();

}  // namespace korvex_viewer::http
