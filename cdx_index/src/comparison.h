// The comparisons of key-expression conditions and FOR filters, shared by both. Pure functions.
#pragma once

#include <cmath>
#include <limits>
#include <string_view>

#include "cdx_index/expression.h"

namespace cdx_index {

// Two numbers count as equal when they differ by less than the precision of a double (2^-52).
inline constexpr double kNumberEpsilon = std::numeric_limits<double>::epsilon();

// a op b by the order of T, with the given equality tests.
template <class T, class Equal, class NotEqual>
bool compare_with(const T& a, ComparisonOperator op, const T& b, Equal equal, NotEqual not_equal) {
  switch (op) {
    case ComparisonOperator::Less:
      return a < b;
    case ComparisonOperator::Greater:
      return a > b;
    case ComparisonOperator::LessOrEqual:
      return a <= b;
    case ComparisonOperator::GreaterOrEqual:
      return a >= b;
    case ComparisonOperator::Equal:
      return equal(a, b);
    case ComparisonOperator::NotEqual:
      return not_equal(a, b);
  }
  return false;
}

// a op b; Equal within kNumberEpsilon, NotEqual from kNumberEpsilon on (neither holds for NaN).
inline bool compare_numbers(double a, ComparisonOperator op, double b) {
  return compare_with(
      a, op, b, [](double x, double y) { return std::abs(x - y) < kNumberEpsilon; },
      [](double x, double y) { return std::abs(x - y) >= kNumberEpsilon; });
}

// a op b over bytes, a proper prefix ordering first.
inline bool compare_texts(std::string_view a, ComparisonOperator op, std::string_view b) {
  return compare_with(
      a, op, b, [](std::string_view x, std::string_view y) { return x == y; },
      [](std::string_view x, std::string_view y) { return x != y; });
}

}  // namespace cdx_index
