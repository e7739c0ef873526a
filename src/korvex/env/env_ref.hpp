// The adapters and lanes hold an environment either by value or through an
// owning pointer; this reaches the environment itself in both cases.
#pragma once

#include <type_traits>

namespace korvex::env {

template <typename E>
decltype(auto) env_ref(E& holder) {
  if constexpr (requires { holder.operator->(); } || std::is_pointer_v<E>) {
    return *holder;
  } else {
    return (holder);
  }
}

}  // namespace korvex::env
