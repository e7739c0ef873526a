// A visitor made of lambdas, one per alternative of the variant it visits.
#pragma once

namespace korvex_adapters::spec::internal {

template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace korvex_adapters::spec::internal
