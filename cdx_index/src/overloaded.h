// Overloaded: a visitor made of lambdas, one per alternative of a std::variant.
#pragma once

namespace cdx_index {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace cdx_index
