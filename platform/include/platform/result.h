// Result values of the connector's own modules: the output, or an error text. Each layer puts its
// context and ": " in front of the inner text (see with_context).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace platform {

template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

// "context: inner"
inline std::string context_text(std::string_view context, std::string_view inner) {
  std::string out;
  out.reserve(context.size() + 2 + inner.size());
  out.append(context).append(": ").append(inner);
  return out;
}

template <class T>
Result<T> with_context(Result<T> result, std::string_view context) {
  if (!result) return fail(context_text(context, result.error()));
  return result;
}

}  // namespace platform
