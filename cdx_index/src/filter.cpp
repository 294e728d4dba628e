#include "cdx_index/filter.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "comparison.h"
#include "overloaded.h"
#include "text.h"

namespace cdx_index {
namespace {

// Outside quotes ASCII capitals become small letters; a quoted stretch (to the same quote character
// or the end) is copied unchanged.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = text.find(c, i + 1);
      const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
      out.append(text.substr(i, end - i));
      i = end - 1;
    } else {
      out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

// Removes every occurrence of `word`; whether there was one.
bool remove_all(std::string& text, std::string_view word) {
  bool found = false;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    text.erase(at, word.size());
    found = true;
  }
  return found;
}

std::string_view trim_double_quotes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of('"') - first + 1);
}

// One ".and." piece as a condition: the first operator rule that makes one.
ForCondition parse_condition(std::string_view piece) {
  struct Rule {
    std::string_view spelling;
    ComparisonOperator op;
    bool text_fallback;  // a value that is no number makes a text comparison
  };
  static constexpr Rule kRules[] = {
      {">=", ComparisonOperator::GreaterOrEqual, false},
      {"<=", ComparisonOperator::LessOrEqual, false},
      {"<>", ComparisonOperator::NotEqual, true},
      {">", ComparisonOperator::Greater, false},
      {"<", ComparisonOperator::Less, false},
      {"#", ComparisonOperator::NotEqual, true},
      {"=", ComparisonOperator::Equal, true},
  };
  for (const Rule& rule : kRules) {
    const std::size_t at = piece.find(rule.spelling);
    if (at == std::string_view::npos) continue;
    std::string field = text::to_upper(text::trim(piece.substr(0, at)));
    const std::string_view value = text::trim(piece.substr(at + rule.spelling.size()));
    if (auto number = text::parse_double(value)) {
      return ForCondition{ForCondition::NumberComparison{std::move(field), rule.op, *number}};
    }
    if (rule.text_fallback) {
      return ForCondition{ForCondition::TextComparison{std::move(field), rule.op,
                                                       std::string(trim_double_quotes(value))}};
    }
  }
  return ForCondition{ForCondition::Unparsed{}};
}

using V = dbf::FieldValue;

// The number a comparison reads from a field, or nothing for kinds it does not read.
std::optional<double> comparison_number(const dbf::FieldValue& value) {
  return std::visit(
      Overloaded{
          [](const V::Numeric& v) -> std::optional<double> { return v.value.value_or(0.0); },
          [](const V::Float& v) -> std::optional<double> {
            return static_cast<double>(v.value.value_or(0.0f));
          },
          [](const V::Integer& v) -> std::optional<double> { return v.value; },
          [](const V::Double& v) -> std::optional<double> { return v.value; },
          [](const auto&) -> std::optional<double> { return std::nullopt; },
      },
      value.kind);
}

// The text a comparison reads from a field.
std::string comparison_text(const dbf::FieldValue& value) {
  auto whole = [](double v) { return fmt::format("{}", text::saturating_i64(v)); };
  return std::visit(
      Overloaded{
          [](const V::Character& v) { return v.text.value_or(std::string()); },
          [&](const V::Numeric& v) { return v.value ? whole(*v.value) : std::string(); },
          [&](const V::Float& v) { return v.value ? whole(*v.value) : std::string(); },
          [&](const V::Double& v) { return whole(v.value); },
          [](const V::Integer& v) { return fmt::format("{}", v.value); },
          [](const V::Logical& v) -> std::string {
            if (!v.value) return {};
            return *v.value ? "T" : "F";
          },
          [](const auto&) { return std::string(); },
      },
      value.kind);
}

bool holds(const ForCondition::NumberComparison& c, const EvalRecord& record) {
  const auto it = record.find(c.field);
  if (it == record.end()) return false;
  const std::optional<double> a = comparison_number(it->second);
  if (!a) return false;
  // Unlike the "iif" comparison, a difference of exactly 2^-52 is not "not equal" here.
  return compare_with(
      *a, c.op, c.value, [](double x, double y) { return std::abs(x - y) < kNumberEpsilon; },
      [](double x, double y) { return std::abs(x - y) > kNumberEpsilon; });
}

bool holds(const ForCondition::TextComparison& c, const EvalRecord& record) {
  const auto it = record.find(c.field);
  if (it == record.end()) return false;
  const std::string field_text = comparison_text(it->second);
  return compare_texts(text::trim(field_text), c.op, text::trim(c.text));
}

bool holds(const ForCondition::Unparsed&, const EvalRecord&) {
  return true;
}

}  // namespace

ForFilter parse_for_filter(std::string_view text) {
  ForFilter filter;
  std::string normalised = normalise(text::trim(text));
  // Both spellings of the negation exclude deleted records; only a lone "deleted()" keeps just
  // them.
  const bool negated_word = remove_all(normalised, ".not.deleted()");
  const bool negated_sign = remove_all(normalised, "!deleted()");
  if (negated_word || negated_sign) {
    filter.excludes_deleted = true;
  } else if (remove_all(normalised, "deleted()")) {
    filter.only_deleted = true;
  }
  std::string_view rest = normalised;
  static constexpr std::string_view kAnd = ".and.";
  while (true) {
    const std::size_t at = rest.find(kAnd);
    const std::string_view piece = text::trim(rest.substr(0, at));
    if (!piece.empty()) filter.conditions.push_back(parse_condition(piece));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kAnd.size());
  }
  return filter;
}

bool for_filter_passes(const ForFilter& filter, const EvalRecord& record, bool deleted) {
  if (deleted && filter.excludes_deleted) return false;
  if (!deleted && filter.only_deleted) return false;
  for (const ForCondition& condition : filter.conditions) {
    const bool held =
        std::visit([&record](const auto& c) { return holds(c, record); }, condition.kind);
    if (!held) return false;
  }
  return true;
}

}  // namespace cdx_index
