// Overloaded: a visitor made of lambdas, one per alternative of a std::variant.
#pragma once

namespace cdx_index {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 14 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace cdx_index
