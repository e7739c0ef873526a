// The step every leaf reader repeats: a field's read result stored into the
// record, or its message passed on.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace korvex_adapters::spec::internal {

template <typename T, typename U>
tl::expected<void, std::string> assign(tl::expected<T, std::string> read, U& into) {
  if (!read) return tl::unexpected(std::move(read.error()));
  into = std::move(*read);
  return {};
}

}  // namespace korvex_adapters::spec::internal
